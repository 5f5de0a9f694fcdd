/*
 * Turns a damage report into lines for the run log, and walks the copy for one only when its map
 * shows bytes that are not finished. A std::exception on the way becomes a line of the log.
 */
#include "damaged_files_log.h"

#include "damage_report.h"
#include "damaged_files.h"
#include "rescue_map.h"

#include <exception>

namespace {

constexpr int namedInLog = 20;

} // namespace

QString damagedFileName(const DamagedFile& file)
{
    return QString::fromStdString(file.path) + (file.listingLost ? QStringLiteral("/") : QString());
}

QStringList damagedFilesLog(const DamageReport& report)
{
    QStringList lines;
    if (!report.foundFilesystem()) {
        if (!report.complete())
            lines << QString::fromStdString(report.failure);
        else
            lines << QStringLiteral("Damaged files: the copy holds no filesystem Ombrix knows.");
        return lines;
    }
    const int count = static_cast<int>(report.files.size());
    lines << QStringLiteral("Damaged files: %1").arg(count);
    // With 25 files, i runs from 0 to 19 and the next line says "and 5 more"; with exactly 20 that
    // line is left out.
    for (int i = 0; i < count && i < namedInLog; ++i)
        lines << damagedFileName(report.files[static_cast<size_t>(i)]);
    if (count > namedInLog)
        lines << QStringLiteral("and %1 more").arg(count - namedInLog);
    for (const std::string& note : report.notes)
        lines << QString::fromStdString(note);
    // A walk can find the filesystem and still not complete: the files it found stay listed, and
    // its failure comes last.
    if (!report.complete())
        lines << QString::fromStdString(report.failure);
    return lines;
}

QStringList damagedFilesLogForCopy(
    const QString& copyPath, const RescueMap& map, std::stop_token stop)
{
    if (map.bytes(BlockState::finished) == map.size())
        return {};
    DamagedFilesOptions options;
    options.timeLimit = std::chrono::seconds(30);
    options.stop = std::move(stop);
    try {
        return damagedFilesLog(
            findDamagedFiles(copyPath.toLocal8Bit().toStdString(), map, options));
    } catch (const std::exception& error) {
        return {QString::fromLocal8Bit(error.what())};
    }
}
