#pragma once

#include "damaged_file.h"

#include <string>
#include <vector>

// Which files of a copy touch the bytes its map says were not rescued.
struct DamageReport
{
    std::vector<DamagedFile> files; // in the order the walk found them
    // One line per filesystem read ("Partition 1: NTFS"), none when the copy holds no
    // filesystem the program knows.
    std::vector<std::string> filesystems;
    // Sentences on what the report could not do or had to work around: a boot sector taken from
    // its backup, a partition whose filesystem could not be read, a walk that failed or ran out
    // of time (then the files are those found until it stopped).
    std::vector<std::string> notes;
    bool complete = true; // false when the walk failed or ran out of time

    bool foundFilesystem() const { return !filesystems.empty(); }
};
