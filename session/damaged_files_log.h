#pragma once

#include <QString>
#include <QStringList>

#include <stop_token>

class RescueMap;
struct DamageReport;
struct DamagedFile;

// The run log's lines for a copy's damaged files, for the end of a rescue: "Damaged files: N",
// the first 20 paths (a folder whose contents cannot all be known ends in "/"), "and N more"
// when there are more, then the report's notes (a backup boot sector used, a walk that failed);
// or, when the copy holds no filesystem the program knows, one line saying so (the walk's own
// sentence when it failed before it found one).
QStringList damagedFilesLog(const DamageReport& report);

// How a damaged file is named to the user: its path, with "/" after a folder whose contents
// cannot all be known.
QString damagedFileName(const DamagedFile& file);

// The lines for the end of a rescue whose copy is at copyPath and whose map is map: nothing when
// every byte was rescued (the walk is not needed then), else the report's lines as above, the
// walk given at most 30 s, and ended at once by a stop asked for through stop. A report that
// cannot be made at all is its one sentence.
QStringList damagedFilesLogForCopy(
    const QString& copyPath, const RescueMap& map, std::stop_token stop = {});
