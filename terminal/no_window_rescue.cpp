#include "no_window_rescue.h"

#include "mapfile.h"
#include "no_window_options.h"
#include "probe_filesystems.h"
#include "rate_meter.h"
#include "regional_formats.h"
#include "rescue_report.h"
#include "rescue_thread.h"
#include "status_text.h"
#include "source_device.h"
#include "termination_signals.h"
#include "udisks_opener.h"
#include "io_error.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A terminal's status line is redrawn at most this often.
constexpr auto terminalInterval = std::chrono::milliseconds(250);
// Elsewhere (a log file, a pipe) a progress line comes at most this often.
constexpr auto progressInterval = std::chrono::seconds(30);
// A read that has not returned after this long is shown as the source keeping it waiting.
constexpr auto stallShownAfter = std::chrono::seconds(1);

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

    void show(const RescueSnapshot& now, std::int64_t sourceSize)
    {
        const auto at = Clock::now();
        if (now.stage != stage_) {
            rate_.start(at, now.bytesRead);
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
        rate_.sample(at, now.bytesRead);
        if (at - shownAt_ < (terminal_ ? Clock::duration(terminalInterval) : progressInterval))
            return;
        shownAt_ = at;
        std::optional<Clock::duration> waited;
        if (now.reading && at - now.readStarted >= stallShownAfter)
            waited = at - now.readStarted;
        const QString line = status_text::line(now, sourceSize, retries_, rate_.currentRate(),
            rate_.timeLeft(now.bytesToRead), waited, formats_);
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
    RateMeter rate_;
    RescueStage stage_ = RescueStage::opening;
    int pass_ = 1;
    bool stageStarted_ = false;
    Clock::time_point shownAt_ {};
};

} // namespace

int runNoWindow(const NoWindowOptions& options, std::FILE* out, std::FILE* err)
{
    // A disk this user may not open is asked of the system's disk service, as the window asks.
    Rescue::Settings settings = options.settings;
    settings.lookAtCopy = lookThroughTheWalk();
    try {
        classifySource(settings.sourcePath);
    } catch (const IoError& refusal) {
        struct stat device;
        if ((refusal.code() == EACCES || refusal.code() == EPERM)
            && ::stat(settings.sourcePath.c_str(), &device) == 0 && S_ISBLK(device.st_mode)) {
            const QString path = QString::fromLocal8Bit(settings.sourcePath);
            print(err, UDisksOpener::waitingSentence(path) + QLatin1Char('\n'));
            const UDisksOpener::Outcome outcome = UDisksOpener::openBlocking(path);
            if (outcome.kind != UDisksOpener::Outcome::Kind::Opened) {
                print(err,
                    (outcome.kind == UDisksOpener::Outcome::Kind::Refused
                            ? outcome.sentence
                            : QString::fromLocal8Bit(refusal.what()))
                        + QLatin1Char('\n'));
                return 1;
            }
            settings.sourceDescriptor = outcome.descriptor;
        }
        // Any other refusal is the rescue's own to say as it opens.
    }
    const IgnoredBrokenPipe brokenPipeIgnored;
    StatusOutput status(out, settings.retries);
    const double startTime = nowAsDateTime();
    QStringList log = rescue_report::startLines(
        options.settings.blockSize, options.copy, startTime, status.formats());

    RescueThread worker;
    int signalStatus = 0;
    TerminationSignals endRequests;
    QObject::connect(&endRequests, &TerminationSignals::received, [&](int number) {
        if (signalStatus == 0)
            signalStatus = TerminationSignals::exitStatusFor(number);
        worker.requestStop();
    });
    worker.start(settings);

    bool openedLogged = false;
    QTimer timer;
    timer.setInterval(status.isTerminal() ? terminalInterval : std::chrono::milliseconds(100));
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const RescueSnapshot now = worker.snapshot();
        if (now.opened && !openedLogged) {
            openedLogged = true;
            log << rescue_report::openedLines(*worker.rescue(), status.formats());
        }
        if (now.opened)
            status.show(now, worker.rescue()->sourceSize());
        // No one reads what it says any more: it stops as on SIGTERM, its map saved.
        if (status.closed() && signalStatus == 0) {
            signalStatus = TerminationSignals::exitStatusFor(SIGPIPE);
            worker.requestStop();
        }
        if (!worker.isRunning())
            QCoreApplication::exit(0);
    });
    timer.start();
    QCoreApplication::exec();
    timer.stop();
    worker.join();
    status.close();

    const Rescue& rescue = *worker.rescue();
    if (rescue.snapshot().opened && !openedLogged)
        log << rescue_report::openedLines(rescue, status.formats());
    if (const std::exception_ptr error = worker.error()) {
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
    log << rescue_report::endLines(rescue, startTime, options.settings.retries,
        rescue.snapshot().bytesRead, status.formats());
    status.write(log.join(QLatin1Char('\n')));
    if (status.closed()) {
        print(err,
            QStringLiteral("Nothing reads the output of the rescue any more; its map \"%1\" is "
                           "saved.\n")
                .arg(QString::fromLocal8Bit(rescue.mapPath())));
        if (signalStatus == 0)
            signalStatus = TerminationSignals::exitStatusFor(SIGPIPE);
    }
    return signalStatus;
}
