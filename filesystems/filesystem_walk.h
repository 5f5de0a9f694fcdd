#pragma once

#include <cstdint>
#include <functional>
#include <string>

class HoleSet;

// The holes of the copy, made (read from the program) when the walk first needs them: a copy
// that holds no filesystem, and no partition table, needs none. May throw.
using HolesWhenNeeded = std::function<const HoleSet&()>;

// Walks every filesystem of the copy at copyPath (the partitions of an MBR or GPT table, or the
// whole copy) and hands each finding to emit as a report line (report_lines.h), as it is found:
// each filesystem read, each file or folder that touches a hole, notes, and the done line at the
// end. A filesystem that will not open is tried again with its boot sector's backup in place.
// Runs in this process: the library may loop for ever or crash on a damaged image, so the
// program calls it in a child process (damaged_files.h). Throws IoError when the copy cannot be
// opened. The copy is taken as mapEnd bytes long, the source's length: what lies past the copy
// file's end is a hole.
void walkCopy(const std::string& copyPath, std::int64_t mapEnd, const HolesWhenNeeded& holes,
    const std::function<void(const std::string&)>& emit);
