#pragma once

#include <QString>
#include <QStringList>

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
