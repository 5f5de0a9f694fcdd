#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

// What a rescue can read from. Anything else is refused by classifySource.
enum class SourceKind {
    RegularFile,
    BlockDevice,
};

// What a path is as a source: a kind the rescue reads, or refused with one sentence for the user
// and the system's reason.
struct SourceClass
{
    // Refused: what the path was found to be, where it matters (a disk this user may not read).
    SourceKind kind = SourceKind::RegularFile;
    std::string refusal; // empty when the path can be rescued as kind
    int error = 0; // of a refusal: an errno value

    bool refused() const { return !refusal.empty(); }
    // A disk this user may not read (EACCES, EPERM): the system's disk service may open it on
    // the user's behalf.
    bool isDiskNotOurs() const
    {
        return refused() && kind == SourceKind::BlockDevice && (error == EACCES || error == EPERM);
    }
    // The kind; raises IoError(error, refusal) for a refused path.
    SourceKind kindOrRaise() const;
};

// Tells what path is before anything is opened for writing. A character device (/dev/zero), a
// named pipe, a socket or a folder are refused with one sentence that says what it is; a block
// device that this user may not read is refused (EACCES) with one sentence that says how to get
// the right; a missing path is refused as openRead would raise. A block device is opened
// read-only and closed again to learn that; nothing else is opened (a named pipe would block).
SourceClass classifySource(const std::string& path);

// blockSize rounded up to whole sectors of sectorSize bytes, at least one sector: the block
// size a device is read in. The caller compares it with blockSize to tell the user it rounded.
std::int64_t roundToSectors(std::int64_t blockSize, std::int64_t sectorSize);

// The name of the image a device is copied to: the kernel's name of the device and ".img"
// (/dev/sdb and /dev/disk/by-id/usb-SanDisk... both give "sdb.img"). For a path that is no
// block device, its file name and ".img".
std::string deviceImageName(const std::string& devicePath);
