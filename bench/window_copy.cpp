#include "window_copy.h"

#include "timed_process.h"

#include "rescue.h"
#include "spin_edit.h"
#include "tform1.h"
#include "user_sink.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the desktop's beep and error report: the beep marks the end of the copy.
class TimingSink : public UserSink
{
public:
    TimingSink() { UserSink::install(this); }
    ~TimingSink() override { UserSink::install(nullptr); }
    TimingSink(const TimingSink&) = delete;
    TimingSink& operator=(const TimingSink&) = delete;

    void reportError(QWidget*, const QString& message) override
    {
        ++errors;
        std::fprintf(stderr, "window error: %s\n", qPrintable(message));
    }
    void beep() override
    {
        if (beeps++ == 0)
            beepTime = Clock::now();
    }
    std::optional<QString> chooseFile(QWidget*, const QString&) override { return std::nullopt; }

    int errors = 0;
    int beeps = 0;
    Clock::time_point beepTime {};
};

// The process's peak resident memory so far, in KiB, from /proc/self/status.
std::int64_t peakResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression line(
        QStringLiteral("^VmHWM:\\s*(\\d+) kB"), QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

std::int64_t nanosecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::nanoseconds(to - from).count();
}

std::int64_t nanosecondsOf(const timeval& time)
{
    return std::int64_t {time.tv_sec} * 1'000'000'000 + std::int64_t {time.tv_usec} * 1000;
}

// CPU time so far: the process's user and system time (its ended threads included) and the
// calling thread's.
struct CpuTimes
{
    std::int64_t user = 0;
    std::int64_t system = 0;
    std::int64_t thread = 0;
};

CpuTimes cpuTimesNow()
{
    CpuTimes times;
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        times.user = nanosecondsOf(usage.ru_utime);
        times.system = nanosecondsOf(usage.ru_stime);
    }
    timespec thread {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread) == 0)
        times.thread = std::int64_t {thread.tv_sec} * 1'000'000'000 + thread.tv_nsec;
    return times;
}

} // namespace

QStringList windowCopyArguments(const WindowCopyRequest& request)
{
    return {windowCopyFlag, request.sourcePath, request.destinationFolder,
        QString::number(request.blockSize),
        request.hideMap ? QStringLiteral("no-map") : QStringLiteral("map")};
}

std::optional<WindowCopyRequest> parseWindowCopyArguments(const QStringList& arguments)
{
    if (arguments.size() != 4
        || (arguments[3] != QLatin1String("map") && arguments[3] != QLatin1String("no-map")))
        return std::nullopt;
    bool ok = false;
    WindowCopyRequest request {arguments[0], arguments[1], arguments[2].toInt(&ok),
        arguments[3] == QLatin1String("no-map")};
    if (!ok || request.blockSize <= 0)
        return std::nullopt;
    return request;
}

int runWindowCopy(const WindowCopyRequest& request)
{
    TimingSink sink;
    TForm1 form;
    if (request.hideMap) {
        // The map view, its legend and its button go; the log takes their room. The window still
        // asks the engine for pictures of the map, so what is left out is the painting alone.
        auto* mapArea = form.findChild<QWidget*>(QStringLiteral("mapArea"));
        if (!mapArea) {
            std::fprintf(stderr, "The window has no map area to hide.\n");
            return 1;
        }
        mapArea->hide();
    }
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "The window was never exposed.\n");
        return 1;
    }
    const bool kilobytes = request.blockSize % 1024 == 0;
    controls(form).edFileName->setText(request.sourcePath);
    controls(form).edDestFile->setText(request.destinationFolder);
    controls(form).seBuf->setValue(kilobytes ? request.blockSize / 1024 : request.blockSize);
    controls(form).cbkb->setChecked(kilobytes);
    // One pass, as the peers make it (ddrescue -n -N, dd): no trimming, scraping or retries,
    // no skipping past failing areas.
    controls(form).cbTrim->setChecked(false);
    controls(form).seRetries->setValue(0);
    controls(form).cbSkip->setChecked(false);
    // A copy whose map lies beside it goes on from the map; the driver leaves one there only
    // for a resumed source.
    controls(form).cbResume->setChecked(true);
    // Let the window settle (first paints, the platform's own start-up events) untimed.
    QTest::qWait(200);
    const std::int64_t peakBeforeClick = peakResidentKib();
    // The driver clears the old copy only now, so the click comes as soon after that as a
    // peer's start comes after it.
    std::printf("%s\n", windowReadyLine);
    std::fflush(stdout);
    char go[16];
    if (!std::fgets(go, sizeof go, stdin))
        return 1;

    const CpuTimes cpuAtClick = cpuTimesNow();
    const auto click = Clock::now();
    QTest::mouseClick(controls(form).btStart, Qt::LeftButton);
    // The copy runs on its worker; the window shows it until the end.
    while (form.isCopying())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto returned = Clock::now();
    const CpuTimes cpuAtEnd = cpuTimesNow();

    const QString copyPath = QString::fromLocal8Bit(
        Rescue::copyPathFor(request.destinationFolder.toLocal8Bit().toStdString(),
            request.sourcePath.toLocal8Bit().toStdString()));
    WindowCopyResult result;
    result.copyNanoseconds = nanosecondsBetween(click, sink.beeps > 0 ? sink.beepTime : returned);
    const FsyncTime fsync = fsyncTimed(copyPath);
    result.fsyncNanoseconds = fsync.nanoseconds;
    result.fsyncCpuNanoseconds = fsync.cpuNanoseconds;
    result.readErrors = form.shownSnapshot().failedBlocks;
    result.peakKibBeforeClick = peakBeforeClick;
    result.peakKib = peakResidentKib();
    result.userNanoseconds = cpuAtEnd.user - cpuAtClick.user;
    result.systemNanoseconds = cpuAtEnd.system - cpuAtClick.system;
    result.windowThreadNanoseconds = cpuAtEnd.thread - cpuAtClick.thread;
    result.reportedErrors = sink.errors;
    result.beeps = sink.beeps;
    std::printf("window-copy copy_ns=%lld fsync_ns=%lld fsync_cpu_ns=%lld read_errors=%lld "
                "peak_before_kib=%lld "
                "peak_kib=%lld user_ns=%lld system_ns=%lld window_thread_ns=%lld "
                "reported_errors=%d beeps=%d\n",
        static_cast<long long>(result.copyNanoseconds),
        static_cast<long long>(result.fsyncNanoseconds),
        static_cast<long long>(result.fsyncCpuNanoseconds),
        static_cast<long long>(result.readErrors),
        static_cast<long long>(result.peakKibBeforeClick), static_cast<long long>(result.peakKib),
        static_cast<long long>(result.userNanoseconds),
        static_cast<long long>(result.systemNanoseconds),
        static_cast<long long>(result.windowThreadNanoseconds), result.reportedErrors,
        result.beeps);
    std::fflush(stdout);
    return result.beeps == 1 && result.reportedErrors == 0 ? 0 : 1;
}

std::optional<WindowCopyResult> parseWindowCopyResult(const QByteArray& output)
{
    static const QRegularExpression line(QStringLiteral(
        "window-copy copy_ns=(-?\\d+) fsync_ns=(-?\\d+) fsync_cpu_ns=(-?\\d+) read_errors=(\\d+) "
        "peak_before_kib=(-?\\d+) peak_kib=(-?\\d+) user_ns=(-?\\d+) system_ns=(-?\\d+) "
        "window_thread_ns=(-?\\d+) reported_errors=(\\d+) beeps=(\\d+)"));
    const auto match = line.match(QString::fromLatin1(output));
    if (!match.hasMatch())
        return std::nullopt;
    WindowCopyResult result;
    result.copyNanoseconds = match.captured(1).toLongLong();
    result.fsyncNanoseconds = match.captured(2).toLongLong();
    result.fsyncCpuNanoseconds = match.captured(3).toLongLong();
    result.readErrors = match.captured(4).toLongLong();
    result.peakKibBeforeClick = match.captured(5).toLongLong();
    result.peakKib = match.captured(6).toLongLong();
    result.userNanoseconds = match.captured(7).toLongLong();
    result.systemNanoseconds = match.captured(8).toLongLong();
    result.windowThreadNanoseconds = match.captured(9).toLongLong();
    result.reportedErrors = match.captured(10).toInt();
    result.beeps = match.captured(11).toInt();
    return result;
}
