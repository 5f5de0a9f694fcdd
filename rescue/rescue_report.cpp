/*
 * Collects the run log's lines as string lists, one function for each phase of a rescue. Facts
 * come from the Rescue, wording mostly from run_log, and the Rescue's own std::string texts are
 * converted from the local 8-bit encoding. Nothing is kept here between calls: the caller holds
 * the start time and the from counter. endLines reads the map and the stage reports, so it belongs
 * after the worker has ended.
 */
#include "rescue_report.h"

#include "regional_formats.h"
#include "rescue.h"
#include "run_log.h"

namespace rescue_report {

QStringList startLines(
    int blockSize, const std::string& copyPath, double startTime, const RegionalFormats& formats)
{
    return {run_log::bufferSize(blockSize, formats),
        run_log::destinationFile(QString::fromLocal8Bit(copyPath)),
        run_log::startTime(startTime, formats)};
}

QStringList openedLines(const Rescue& rescue, const RegionalFormats& formats)
{
    QStringList lines;
    if (rescue.resumed())
        lines << run_log::resuming(rescue.rescuedAtStart(), rescue.sourceSize(), formats);
    lines << run_log::totalFileSize(rescue.totalBlocks());
    for (const std::string& note : rescue.notes())
        lines << QString::fromLocal8Bit(note);
    return lines;
}

QStringList firstLines(const Rescue& rescue, std::size_t& from)
{
    QStringList lines;
    for (const std::string& line : rescue.firstLinesFrom(from))
        lines << QString::fromLocal8Bit(line);
    // Moves on by what was returned, so the next call gets only newer lines: from 3 with two lines
    // becomes 5.
    from += static_cast<std::size_t>(lines.size());
    return lines;
}

QStringList endLines(const Rescue& rescue, double startTime, int retries, std::int64_t bytesRead,
    const RegionalFormats& formats, const QStringList& more)
{
    QStringList lines {run_log::endTime(nowAsDateTime(), formats)};
    const double endTime = nowAsDateTime();
    // Both times count days, so the rate needs the factor 86400 to get seconds: a quarter of a day
    // is 21600 s.
    lines << run_log::copyTime(startTime, endTime, formats)
          << run_log::averageRate(bytesRead, (endTime - startTime) * 86400.0, formats);
    for (const Rescue::StageReport& report : rescue.stageReports()) {
        // A stage that read nothing gets no line; one that read but rescued nothing still does.
        if (report.reads > 0)
            lines << run_log::stageRescued(
                report.stage, report.pass, retries, rescue.sectorSize(), report.rescued, formats);
    }
    if (const auto filled = rescue.otherSourceFilled())
        lines << run_log::filledFromOtherSource(
            QString::fromLocal8Bit(filled->path), filled->filled, filled->missing);
    for (const std::string& line : rescue.usedSpaceLines())
        lines << QString::fromLocal8Bit(line);
    if (!rescue.sourceSizeChange().empty())
        lines << QString::fromLocal8Bit(rescue.sourceSizeChange());
    lines << run_log::whatWasLost(rescue.map(), formats) << more << run_log::separator()
          << QString();
    return lines;
}

} // namespace rescue_report
