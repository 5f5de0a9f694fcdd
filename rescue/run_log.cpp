#include "run_log.h"

#include "regional_formats.h"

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

QString separator()
{
    return QStringLiteral("-------------------------------");
}

} // namespace run_log
