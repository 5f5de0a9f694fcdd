#include "run_log.h"

#include "regional_formats.h"

#include <QStringList>

#include <algorithm>

namespace run_log {

QString bufferSize(int blockSize, const RegionalFormats& formats)
{
    return QStringLiteral("Buffer size:") + QString::number(blockSize) + QStringLiteral(" bytes (")
        + formats.fixed(blockSize / 1024.0, 4, 2) + QStringLiteral(" kb.)");
}

QString destinationFile(const QString& path)
{
    return QStringLiteral("Destination file:") + path;
}

QString startTime(double startTime, const RegionalFormats& formats)
{
    return QStringLiteral("Start time:") + formats.dateTime(startTime);
}

QString totalFileSize(std::int64_t totalBlocks)
{
    return QStringLiteral("Total file size=") + QString::number(totalBlocks)
        + QStringLiteral(" blocks");
}

QString endTime(double now, const RegionalFormats& formats)
{
    return QStringLiteral("End time:") + formats.dateTime(now);
}

QString copyTime(double startTime, double now, const RegionalFormats& formats)
{
    const double minutes = (now - startTime) * 24 * 60;
    return QStringLiteral("Total COPY TIME=") + formats.fixed(minutes, 5, 2)
        + QStringLiteral(" min.");
}

namespace {

QString megabytes(double bytes, const RegionalFormats& formats)
{
    return formats.fixed(bytes / 1e6, 1, 1).trimmed();
}

} // namespace

QString averageRate(std::int64_t bytes, double seconds, const RegionalFormats& formats)
{
    // A copy quicker than the clock can tell still gets a figure, not a division by zero.
    const double rate = bytes / std::max(seconds, 1e-3);
    return QStringLiteral("Average rate: ") + megabytes(rate, formats) + QStringLiteral(" MB/s");
}

QString rateAndTimeLeft(std::optional<double> bytesPerSecond,
    std::optional<std::chrono::seconds> timeLeft, const RegionalFormats& formats)
{
    QStringList parts;
    if (bytesPerSecond)
        parts << megabytes(*bytesPerSecond, formats) + QStringLiteral(" MB/s");
    if (timeLeft)
        parts << duration(*timeLeft) + QStringLiteral(" left");
    return parts.join(QStringLiteral(", "));
}

QString waitingForSource(std::chrono::steady_clock::duration waited, std::int64_t position,
    const RegionalFormats& formats)
{
    return QStringLiteral("waiting for the source: ")
        + duration(std::chrono::duration_cast<std::chrono::seconds>(waited))
        + QStringLiteral(" at ") + megabytes(static_cast<double>(position), formats)
        + QStringLiteral(" MB");
}

QString duration(std::chrono::seconds length)
{
    const auto total = std::max<std::int64_t>(length.count(), 0);
    const auto hours = total / 3600;
    const auto minutes = total / 60 % 60;
    const auto seconds = total % 60;
    if (total < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    const QString minutesAndSeconds
        = QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return minutesAndSeconds;
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

QString separator()
{
    return QStringLiteral("-------------------------------");
}

} // namespace run_log
