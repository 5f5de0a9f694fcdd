#include "no_window_rescue.h"

#include "command_line.h"
#include "mapfile.h"
#include "regional_formats.h"
#include "rescue_session.h"
#include "status_text.h"
#include "termination_signals.h"
#include "udisks_opener.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A terminal's status line is redrawn at most this often.
constexpr auto terminalInterval = std::chrono::milliseconds(250);
// Elsewhere (a log file, a pipe) a progress line comes at most this often.
constexpr auto progressInterval = std::chrono::seconds(30);

// Returns false when no one reads to any more (EPIPE): a pipe whose reader has gone.
bool print(std::FILE* to, const QString& text)
{
    if (std::fputs(text.toLocal8Bit().constData(), to) == EOF || std::fflush(to) == EOF)
        return errno != EPIPE;
    return true;
}

// A closed output must not end the program with the rescue unsaved: while this lives, SIGPIPE
// is ignored, and a write to a pipe without a reader fails with EPIPE instead.
class IgnoredBrokenPipe
{
public:
    IgnoredBrokenPipe()
    {
        struct sigaction ignored
        { };
        ignored.sa_handler = SIG_IGN;
        sigemptyset(&ignored.sa_mask);
        ::sigaction(SIGPIPE, &ignored, &before_);
    }
    ~IgnoredBrokenPipe() { ::sigaction(SIGPIPE, &before_, nullptr); }
    IgnoredBrokenPipe(const IgnoredBrokenPipe&) = delete;
    IgnoredBrokenPipe& operator=(const IgnoredBrokenPipe&) = delete;

private:
    struct sigaction before_
    { };
};

// Follows a running rescue on out: its status, and its stages as they start and end.
class StatusOutput
{
public:
    StatusOutput(std::FILE* out, int retries)
        : out_(out)
        , terminal_(::isatty(::fileno(out)) == 1)
        , retries_(retries)
    { }

    bool isTerminal() const { return terminal_; }

    // True once out has been found closed: its reader gone (the end of "| head -1"). Nothing
    // more is written to it. A pipe says so as soon as its reader goes, before any write.
    bool closed()
    {
        if (!closed_) {
            pollfd watched {::fileno(out_), POLLOUT, 0};
            closed_ = ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLERR) != 0;
        }
        return closed_;
    }

    // Writes text to out unless it is closed.
    void write(const QString& text)
    {
        if (!closed_ && !print(out_, text))
            closed_ = true;
    }

    // pace: the session's wording of the rate, or of a read that keeps the source waiting.
    void show(const RescueSnapshot& now, std::int64_t sourceSize, const QString& pace)
    {
        const auto at = Clock::now();
        if (now.stage != stage_) {
            if (!terminal_) {
                if (stageStarted_)
                    write(stageName() + QStringLiteral(": ended\n"));
                stage_ = now.stage;
                pass_ = now.pass;
                stageStarted_ = true;
                if (now.stage != RescueStage::done)
                    write(stageName() + QStringLiteral(": started\n"));
                shownAt_ = at;
                return;
            }
            stage_ = now.stage;
            pass_ = now.pass;
        }
        if (at - shownAt_ < (terminal_ ? Clock::duration(terminalInterval) : progressInterval))
            return;
        shownAt_ = at;
        const QString line = status_text::line(now, sourceSize, retries_, pace, formats_);
        if (terminal_)
            write(QStringLiteral("\r") + line + QStringLiteral("\x1b[K"));
        else
            write(line + QLatin1Char('\n'));
    }

    // Before the run log: the status line makes room, the last stage is said to end.
    void close()
    {
        if (terminal_)
            write(QStringLiteral("\r\x1b[K"));
        else if (stageStarted_ && stage_ != RescueStage::done)
            write(stageName() + QStringLiteral(": ended\n"));
    }

    const RegionalFormats& formats() const { return formats_; }

private:
    QString stageName() const { return status_text::stageName(stage_, pass_, retries_); }

    std::FILE* out_;
    bool terminal_;
    bool closed_ = false;
    int retries_;
    RegionalFormats formats_;
    RescueStage stage_ = RescueStage::opening;
    int pass_ = 1;
    bool stageStarted_ = false;
    Clock::time_point shownAt_ {};
};

} // namespace

int runNoWindow(const NoWindowOptions& options, std::FILE* out, std::FILE* err)
{
    RescueSession session;
    Rescue::Settings settings = options.settings;
    // A disk this user may not open is asked of the system's disk service, as the window asks.
    // Any other refusal is the rescue's own to say as it opens.
    const RescueSession::SourceCheck check = RescueSession::checkSource(settings.sourcePath);
    if (check.kind == RescueSession::SourceCheck::Kind::needsPermission) {
        print(err,
            UDisksOpener::waitingSentence(QString::fromLocal8Bit(settings.sourcePath))
                + QLatin1Char('\n'));
        const RescueSession::Permission answer
            = session.waitForPermission(settings.sourcePath, check.sentence);
        if (answer.descriptor < 0) {
            print(err, answer.refusal + QLatin1Char('\n'));
            return 1;
        }
        settings.sourceDescriptor = answer.descriptor;
    }
    const IgnoredBrokenPipe brokenPipeIgnored;
    StatusOutput status(out, settings.retries);
    session.setFormats(status.formats());

    int signalStatus = 0;
    TerminationSignals endRequests;
    QObject::connect(&endRequests, &TerminationSignals::received, [&](int number) {
        if (signalStatus == 0)
            signalStatus = TerminationSignals::exitStatusFor(number);
        session.stop();
    });
    QStringList log = session.start(settings);
    std::exception_ptr error;
    QTimer timer;
    timer.setInterval(status.isTerminal() ? terminalInterval : std::chrono::milliseconds(100));
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const RescueSession::Update update = session.poll();
        log << update.logLines;
        if (update.snapshot.opened)
            status.show(update.snapshot, session.rescue()->sourceSize(), update.pace);
        // No one reads what it says any more: it stops as on SIGTERM, its map saved.
        if (status.closed() && signalStatus == 0) {
            signalStatus = TerminationSignals::exitStatusFor(SIGPIPE);
            session.stop();
        }
        if (update.ended) {
            error = update.error;
            QCoreApplication::exit(0);
        }
    });
    timer.start();
    QCoreApplication::exec();
    timer.stop();
    status.close();

    if (error) {
        status.write(log.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        try {
            std::rethrow_exception(error);
        } catch (const CopyWithoutMap&) {
            print(err,
                QStringLiteral("\"%1\" exists and has no map, so it is left as it is: give "
                               "--start-over to replace it, or name another copy.\n")
                    .arg(QString::fromLocal8Bit(options.copy)));
            return 2;
        } catch (const MapfileError& refused) {
            print(err, QString::fromLocal8Bit(refused.what()) + QLatin1Char('\n'));
            return 2;
        } catch (const std::exception& failed) {
            print(err, QString::fromLocal8Bit(failed.what()) + QLatin1Char('\n'));
        }
        return 1;
    }
    status.write(log.join(QLatin1Char('\n')));
    if (status.closed()) {
        print(err,
            QStringLiteral("Nothing reads the output of the rescue any more; its map \"%1\" is "
                           "saved.\n")
                .arg(QString::fromLocal8Bit(session.rescue()->mapPath())));
        if (signalStatus == 0)
            signalStatus = TerminationSignals::exitStatusFor(SIGPIPE);
    }
    return signalStatus;
}
