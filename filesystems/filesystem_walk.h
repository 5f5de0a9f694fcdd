#pragma once

#include <functional>
#include <string>

class HoleSet;

// Walks every filesystem of the copy at copyPath (the partitions of an MBR or GPT table, or the
// whole copy) and hands each finding to emit as a report line (report_lines.h), as it is found:
// each filesystem read, each file or folder that touches a hole, notes, and the done line at the
// end. A filesystem that will not open is tried again with its boot sector's backup in place.
// Runs in this process: the library may loop for ever or crash on a damaged image, so the
// program calls it in a child process (damaged_files.h). Throws IoError when the copy cannot be
// opened.
void walkCopy(const std::string& copyPath, const HoleSet& holes,
    const std::function<void(const std::string&)>& emit);
