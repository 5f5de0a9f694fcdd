#pragma once

#include "copy_image.h"

#include <cstdint>
#include <string>
#include <vector>

// A way to open a filesystem whose first sectors were lost: patches that put its own backup
// where the copy holds zeros, and the sentence that tells the user which backup was used.
struct BootBackup
{
    std::vector<CopyImage::Patch> patches;
    std::string description; // "the NTFS boot sector's backup at byte 16776704"
};

// The backups found for a filesystem that starts at offset in the copy and spans length bytes,
// most likely first: NTFS's boot sector at the volume's last sector, exFAT's boot region at
// sector 12, ext's superblock copies in the second block group. Each candidate is checked for
// its filesystem's signature before it is offered; none that ends past readUpTo is read.
// FAT32's backup at sector 6 is not offered: the library takes it itself.
std::vector<BootBackup> findBootBackups(
    const CopyImage& copy, std::int64_t offset, std::int64_t length, std::int64_t readUpTo);
