#pragma once

#include "damaged_file.h"

#include <cstdint>
#include <string>
#include <vector>

// Which files of a copy touch the bytes its map says were not rescued.
struct DamageReport
{
    std::vector<DamagedFile> files; // in the order the walk found them
    // One line per filesystem read ("Partition 1: NTFS"), none when the copy holds no
    // filesystem the program knows.
    std::vector<std::string> filesystems;
    // Sentences on what the report had to work around or leave out: a boot sector taken from its
    // backup, a partition whose filesystem could not be read, folders that could not all be
    // walked.
    std::vector<std::string> notes;
    // Why the report could not be made whole, as a sentence: the copy could not be opened, or
    // the walk failed or ran out of time (the files are then those found until it stopped).
    // Empty when the report is whole.
    std::string failure;
    bool complete() const { return failure.empty(); }
    // How many holes the walk asked for and was handed: none when it found no filesystem and no
    // partition that needed them.
    std::int64_t holesHandedOver = 0;

    bool foundFilesystem() const { return !filesystems.empty(); }
};
