/*
 * Turns the figures of a rescue into the English lines of its log and into short status texts. The
 * functions hold no state and write nowhere: each returns its text, and numbers that follow the
 * user's region go through the RegionalFormats passed in. Small helpers for megabytes,
 * percentages, byte counts and durations keep the wording alike between lines. The largest piece
 * is the account of what was lost, which joins the map's unrescued ranges into areas and lists the
 * biggest.
 */
#include "run_log.h"

#include "disk_room.h"
#include "regional_formats.h"
#include "rescue_map.h"

#include <QStringList>

#include <algorithm>
#include <optional>

namespace run_log {

QString bufferSize(int blockSize, const RegionalFormats& formats)
{
    // Divides by 1024.0, not 1024, to keep the fraction: 1536 bytes are 1.5 kb.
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
    // The times count days, so a difference of 0.25 gives 0.25 * 24 * 60 = 360 minutes.
    const double minutes = (now - startTime) * 24 * 60;
    return QStringLiteral("Total COPY TIME=") + formats.fixed(minutes, 5, 2)
        + QStringLiteral(" min.");
}

namespace {

QString megabytes(double bytes, const RegionalFormats& formats)
{
    // Decimal megabytes of 1,000,000 bytes, unlike the 1024 of the buffer size line. Trimmed,
    // because the callers put the figure inside a sentence.
    return formats.fixed(bytes / 1e6, 1, 1).trimmed();
}

} // namespace

namespace {

// The share of part in whole as a percentage with two decimals; all of nothing is 100%.
QString percentOf(std::int64_t part, std::int64_t whole, const RegionalFormats& formats)
{
    // Multiplies as a double before dividing, so the fraction survives: 1 of 3 comes out as 33.33,
    // where integer division would give 0.
    const double share = whole > 0 ? 100.0 * static_cast<double>(part) / whole : 100.0;
    return formats.fixed(share, 1, 2) + QLatin1Char('%');
}

QString bytes(std::int64_t count, const RegionalFormats& formats)
{
    return formats.grouped(count)
        + (count == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
}

// The runs of bytes not rescued (neighbouring ranges in any state but rescued, joined): how
// many there are, and the largest of them (at most `most`), largest first (of two of a size,
// the earlier first).
// Walks the map once and keeps no list of its runs: a map may hold millions.
struct AreasNotRescued
{
    std::int64_t count = 0;
    std::vector<MapRange> largest;
};

// Joins ranges into runs while walking the map and hands each finished run to close, which keeps
// the list sorted and short. most must be at least 1, since the last kept run is looked at once
// the list is full.
AreasNotRescued areasNotRescued(const RescueMap& map, std::size_t most)
{
    AreasNotRescued found;
    // Runs never share a position, so this order has no ties and the list comes out the same each
    // time.
    const auto before = [](const MapRange& a, const MapRange& b) {
        return a.size != b.size ? a.size > b.size : a.pos < b.pos;
    };
    // With most 2 and runs of 5, 9 and 7 bytes, the list goes from 5 to 9, 5, then takes 7 in
    // before 5 and drops the 5. The count goes up before the early return, so it includes runs
    // that are not listed.
    const auto close = [&](const MapRange& area) {
        ++found.count;
        if (found.largest.size() == most && !before(area, found.largest.back()))
            return;
        found.largest.insert(
            std::upper_bound(found.largest.begin(), found.largest.end(), area, before), area);
        if (found.largest.size() > most)
            found.largest.pop_back();
    };
    // The run being gathered, empty while the walk is in rescued bytes. Its state stays that of
    // its first range and means nothing for the run as a whole.
    std::optional<MapRange> open;
    map.forEachIn(0, map.size(), [&](const MapRange& range) {
        if (range.state != BlockState::finished) {
            // Ranges in the map are adjacent, so adding the size is enough to extend the run: 512
            // bytes nonTrimmed followed by 512 bytes badSector make one area of 1024.
            if (open)
                open->size += range.size;
            else
                open = range;
            return;
        }
        if (open)
            close(*open);
        open.reset();
    });
    // A run that reaches the end of the map has no rescued range after it to close it.
    if (open)
        close(*open);
    return found;
}

} // namespace

QString stageName(RescueStage stage, int pass, int passes)
{
    // There is no default, so a compiler that checks switches over enums can point out a stage
    // added later. The block pass and the end have no name here and give an empty string, which
    // callers must expect.
    switch (stage) {
    case RescueStage::opening:
        return QStringLiteral("Opening");
    case RescueStage::readingMap:
        return QStringLiteral("Reading the map");
    case RescueStage::readingFilesystem:
        return QStringLiteral("Reading the filesystem");
    case RescueStage::firstFiles:
        return QStringLiteral("Files chosen first");
    case RescueStage::usedSpace:
        return QStringLiteral("Used space");
    case RescueStage::freeSpace:
        return QStringLiteral("Free space");
    case RescueStage::skippedAreas:
        return QStringLiteral("Skipped areas");
    case RescueStage::trimming:
        return QStringLiteral("Trimming");
    case RescueStage::scraping:
        return QStringLiteral("Scraping");
    case RescueStage::retrying:
        return QStringLiteral("Retry %1 of %2").arg(pass).arg(passes);
    case RescueStage::blockPass:
    case RescueStage::done:
        break;
    }
    return QString();
}

QString stageRescued(RescueStage stage, int pass, int passes, std::int64_t sectorSize,
    std::int64_t rescued, const RegionalFormats& formats)
{
    QString name = stageName(stage, pass, passes);
    // Only the trimming line names the sector size.
    if (stage == RescueStage::trimming)
        name += QStringLiteral(" (sectors of %1 bytes)").arg(sectorSize);
    return name + QStringLiteral(": ") + bytes(rescued, formats) + QStringLiteral(" rescued");
}

QString resuming(std::int64_t rescued, std::int64_t size, const RegionalFormats& formats)
{
    return QStringLiteral("Resuming from the map: ") + bytes(rescued, formats)
        + QStringLiteral(" (") + percentOf(rescued, size, formats)
        + QStringLiteral(") already rescued");
}

QString filledFromOtherSource(const QString& path, std::int64_t filled, std::int64_t missing)
{
    // The four texts go into one arg call, which replaces the markers together. Chained calls
    // would also replace a marker such as %2 that happened to stand in the path.
    return QStringLiteral("From %1: %2 of %3 still missing %4 read")
        .arg(path, QString::fromStdString(byteCountText(filled)),
            QString::fromStdString(byteCountText(missing)),
            filled == 1 ? QStringLiteral("was") : QStringLiteral("were"));
}

QStringList whatWasLost(const RescueMap& map, const RegionalFormats& formats)
{
    // Lost means any state but finished, so bytes not tried yet count too. With 900 of 1000 bytes
    // finished, 100 are lost and the share is 90%.
    const std::int64_t rescued = map.bytes(BlockState::finished);
    const std::int64_t lost = map.size() - rescued;
    QStringList lines {QStringLiteral("Rescued: ") + bytes(rescued, formats) + QStringLiteral(" (")
        + percentOf(rescued, map.size(), formats) + QLatin1Char(')')};
    // An empty map ends here as well, with 0 bytes rescued and 100%.
    if (lost == 0) {
        lines << QStringLiteral("Nothing was lost: every byte was rescued.");
        return lines;
    }
    const AreasNotRescued areas = areasNotRescued(map, 10);
    lines << QStringLiteral("Not rescued: ") + bytes(lost, formats) + QStringLiteral(" in ")
            + formats.grouped(static_cast<qint64>(areas.count))
            + (areas.count == 1 ? QStringLiteral(" area") : QStringLiteral(" areas"));
    const std::size_t shown = areas.largest.size();
    // With 25 areas the heading says that the 10 largest follow; with 10 or fewer the list is
    // complete and the heading gives no number. Either way the order is by size, not by position.
    lines << (areas.count > std::int64_t(shown)
            ? QStringLiteral("The %1 largest areas not rescued:").arg(shown)
            : QStringLiteral("Areas not rescued:"));
    for (const MapRange& area : areas.largest) {
        // The second offset is the last byte of the area, not the one after it: 512 bytes from
        // 4096 on are shown as 4096 to 4607.
        lines << QStringLiteral("  bytes ") + formats.grouped(area.pos) + QStringLiteral(" to ")
                + formats.grouped(area.end() - 1) + QStringLiteral(" (") + bytes(area.size, formats)
                + QLatin1Char(')');
    }
    return lines;
}

QString averageRate(std::int64_t bytes, double seconds, const RegionalFormats& formats)
{
    // A copy quicker than the clock can tell still gets a figure, not a division by zero.
    const double rate = bytes / std::max(seconds, 1e-3);
    return QStringLiteral("Average rate: ") + megabytes(rate, formats) + QStringLiteral(" MB/s");
}

QString rateAndTimeLeft(std::optional<double> bytesPerSecond,
    std::optional<std::chrono::seconds> timeLeft, const RegionalFormats& formats)
{
    // Either figure may be missing; join puts the comma only between two parts, and with neither
    // the text is empty.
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
    // The cast to seconds cuts off the fraction, so a wait of 2.9 s shows as 2 s.
    return QStringLiteral("waiting for the source: ")
        + duration(std::chrono::duration_cast<std::chrono::seconds>(waited))
        + QStringLiteral(" at ") + megabytes(static_cast<double>(position), formats)
        + QStringLiteral(" MB");
}

QString sinceGoodRead(std::chrono::steady_clock::duration since)
{
    return QStringLiteral("last good read ")
        + duration(std::chrono::duration_cast<std::chrono::seconds>(since))
        + QStringLiteral(" ago");
}

QString readStillInKernel(std::chrono::steady_clock::duration held)
{
    return QStringLiteral("the source still has a read under way (")
        + duration(std::chrono::duration_cast<std::chrono::seconds>(held)) + QLatin1Char(')');
}

QString duration(std::chrono::seconds length)
{
    // A negative length counts as zero. The form grows with the length: 59 seconds give "59 s", 75
    // give "1:15" and 3675 give "1:01:15".
    const auto total = std::max<std::int64_t>(length.count(), 0);
    const auto hours = total / 3600;
    const auto minutes = total / 60 % 60;
    const auto seconds = total % 60;
    if (total < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    // Seconds are padded to two digits, but minutes are not when they lead.
    const QString minutesAndSeconds
        = QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return minutesAndSeconds;
    // Behind hours the minutes need two digits as well, so the shorter text cannot be reused.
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
