#include "window_copy.h"

#include "timed_process.h"

#include "spin_edit.h"
#include "tform1.h"
#include "user_sink.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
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

} // namespace

QStringList windowCopyArguments(const WindowCopyRequest& request)
{
    return {windowCopyFlag, request.sourcePath, request.destinationFolder,
        QString::number(request.blockSize)};
}

std::optional<WindowCopyRequest> parseWindowCopyArguments(const QStringList& arguments)
{
    if (arguments.size() != 3)
        return std::nullopt;
    bool ok = false;
    WindowCopyRequest request {arguments[0], arguments[1], arguments[2].toInt(&ok)};
    if (!ok || request.blockSize <= 0)
        return std::nullopt;
    return request;
}

int runWindowCopy(const WindowCopyRequest& request)
{
    TimingSink sink;
    TForm1 form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "The window was never exposed.\n");
        return 1;
    }
    const bool kilobytes = request.blockSize % 1024 == 0;
    form.edFileName->setText(request.sourcePath);
    form.edDestFile->setText(request.destinationFolder);
    form.seBuf->setValue(kilobytes ? request.blockSize / 1024 : request.blockSize);
    form.cbkb->setChecked(kilobytes);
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

    const auto click = Clock::now();
    QTest::mouseClick(form.btStart, Qt::LeftButton);
    // The copy runs on its worker; the window shows it until the end.
    while (form.isCopying())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto returned = Clock::now();

    const QString copyPath = QString::fromLocal8Bit(
        BlockCopy::destinationPath(request.destinationFolder.toLocal8Bit().toStdString(),
            request.sourcePath.toLocal8Bit().toStdString()));
    WindowCopyResult result;
    result.copyNanoseconds = nanosecondsBetween(click, sink.beeps > 0 ? sink.beepTime : returned);
    result.fsyncNanoseconds = fsyncNanoseconds(copyPath);
    result.readErrors = form.shownSnapshot().failedBlocks;
    result.peakKibBeforeClick = peakBeforeClick;
    result.peakKib = peakResidentKib();
    result.reportedErrors = sink.errors;
    result.beeps = sink.beeps;
    std::printf("window-copy copy_ns=%lld fsync_ns=%lld read_errors=%lld peak_before_kib=%lld "
                "peak_kib=%lld reported_errors=%d beeps=%d\n",
        static_cast<long long>(result.copyNanoseconds),
        static_cast<long long>(result.fsyncNanoseconds), static_cast<long long>(result.readErrors),
        static_cast<long long>(result.peakKibBeforeClick), static_cast<long long>(result.peakKib),
        result.reportedErrors, result.beeps);
    std::fflush(stdout);
    return result.beeps == 1 && result.reportedErrors == 0 ? 0 : 1;
}

std::optional<WindowCopyResult> parseWindowCopyResult(const QByteArray& output)
{
    static const QRegularExpression line(QStringLiteral(
        "window-copy copy_ns=(-?\\d+) fsync_ns=(-?\\d+) read_errors=(\\d+) "
        "peak_before_kib=(-?\\d+) peak_kib=(-?\\d+) reported_errors=(\\d+) beeps=(\\d+)"));
    const auto match = line.match(QString::fromLatin1(output));
    if (!match.hasMatch())
        return std::nullopt;
    WindowCopyResult result;
    result.copyNanoseconds = match.captured(1).toLongLong();
    result.fsyncNanoseconds = match.captured(2).toLongLong();
    result.readErrors = match.captured(3).toLongLong();
    result.peakKibBeforeClick = match.captured(4).toLongLong();
    result.peakKib = match.captured(5).toLongLong();
    result.reportedErrors = match.captured(6).toInt();
    result.beeps = match.captured(7).toInt();
    return result;
}
