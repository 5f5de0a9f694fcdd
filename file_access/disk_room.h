#pragma once

#include <cstdint>
#include <string>

class FileRecord;

// Makes sure the disk of the open file copy has room for it to grow to length bytes and, beside
// that, for spare bytes more (the map's new file while it replaces the old). The room for the
// copy is set aside at once without changing its length, so that no later write can find the
// disk full; where the file system cannot set room aside, its free space is compared instead.
// Refuses with IoError, one sentence that gives the room needed and the room free: ENOSPC for
// a disk too small, EFBIG for a file system whose files cannot be that long (FAT: 4 GiB - 1).
void reserveRoom(FileRecord& copy, std::int64_t length, std::int64_t spare);

// The longest file that a file system of the statfs type fsType holds, or -1 for no limit
// this program knows of.
std::int64_t largestFileOn(long fsType);

// A byte count in the largest binary unit that keeps it at 1 or more, with one decimal:
// "3.5 GiB", "512 bytes".
std::string byteCountText(std::int64_t bytes);
