#pragma once

#include <cstdint>
#include <string>

// What a rescue can read from. Anything else is refused by classifySource.
enum class SourceKind {
    RegularFile,
    BlockDevice,
};

// Tells what path is before anything is opened for writing. A character device (/dev/zero), a
// named pipe, a socket or a folder raise IoError with one sentence that says what it is; a
// block device that this user may not read raises IoError (EACCES) with one sentence that
// says how to get the right; a missing path raises as openRead would. A block device is opened
// read-only and closed again to learn that; nothing else is opened (a named pipe would block).
SourceKind classifySource(const std::string& path);

// blockSize rounded up to whole sectors of sectorSize bytes, at least one sector: the block
// size a device is read in. The caller compares it with blockSize to tell the user it rounded.
std::int64_t roundToSectors(std::int64_t blockSize, std::int64_t sectorSize);

// The name of the image a device is copied to: the kernel's name of the device and ".img"
// (/dev/sdb and /dev/disk/by-id/usb-SanDisk... both give "sdb.img"). For a path that is no
// block device, its file name and ".img".
std::string deviceImageName(const std::string& devicePath);
