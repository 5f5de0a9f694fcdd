/*
 * Checks, before a copy grows, that its disk can take it, and words the refusal when it cannot.
 * reserveRoom first tests the file system's limit on file length, then asks the file to set the
 * room aside, and falls back to comparing free space where that is unsupported. Sizes in the
 * refusal for lack of room go through byteCountText.
 */
#include "disk_room.h"

#include "file_record.h"
#include "io_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace {

constexpr long msdosMagic = 0x4d44; // FAT12, FAT16 and FAT32 (vfat, msdos)

std::int64_t freeBytes(const FileRecord& copy)
{
    struct statvfs status;
    if (::fstatvfs(copy.descriptor(), &status) < 0)
        raiseIoError("Cannot read the free space beside", copy.path(), "", errno);
    // f_bavail leaves out the blocks kept for root, and it counts in units of f_frsize, not
    // f_bsize.
    return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
}

[[noreturn]] void refuseForRoom(const FileRecord& copy, std::int64_t needed, std::int64_t free)
{
    throw IoError(ENOSPC,
        "Cannot rescue into \"" + copy.path() + "\": the copy needs " + byteCountText(needed)
            + " more on its disk, and " + byteCountText(free)
            + " are free there. Free some room, or choose a folder on another disk.");
}

} // namespace

// Callers must test for a negative result before comparing, since -1 means no known limit. The
// 64-bit 1 is needed because a shift by 32 does not fit an int.
std::int64_t largestFileOn(long fsType)
{
    if (fsType == msdosMagic)
        return (std::int64_t {1} << 32) - 1;
    return -1;
}

// 3758096384 bytes become 3670016 KiB, then 3584 MiB, then "3.5 GiB". 1023 stays "1023 bytes" and
// 1024 gives "1.0 KiB".
std::string byteCountText(std::int64_t bytes)
{
    static constexpr std::array<const char*, 6> units {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    std::array<char, 32> text {};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, units[unit]);
    return text.data();
}

void reserveRoom(FileRecord& copy, std::int64_t length, std::int64_t spare)
{
    struct statfs fileSystem;
    if (::fstatfs(copy.descriptor(), &fileSystem) < 0)
        raiseIoError("Cannot read the file system of", copy.path(), "", errno);
    const std::int64_t largest = largestFileOn(static_cast<long>(fileSystem.f_type));
    if (largest >= 0 && length > largest)
        throw IoError(EFBIG,
            "Cannot rescue into \"" + copy.path() + "\": its disk has a FAT file system, whose "
                + "files hold at most " + std::to_string(largest) + " bytes (4 GiB less one "
                + "byte), and the copy needs " + std::to_string(length)
                + ". Choose a folder on a disk with another file system.");

    // Taken before the reservation, which can add blocks even when it fails and would make the
    // copy seem to hold more than it did.
    const std::int64_t held = copy.allocatedBytes();
    // Room set aside past the copy's end is given back by cutting it at its own length.
    const auto giveBack = [&] { copy.truncate(copy.size()); };
    const int code = copy.reserve(length).error;
    if (code == 0) {
        // The copy's own room is already gone from the free count here, so only the spare bytes
        // are compared.
        const std::int64_t free = freeBytes(copy);
        if (free < spare) {
            giveBack();
            refuseForRoom(copy, spare, free);
        }
        return;
    }
    if (code == ENOSPC)
        giveBack(); // a failed reservation may have kept part of the room
    if (code != EOPNOTSUPP && code != ENOSPC)
        raiseIoError("Cannot set aside room for", copy.path(), "", code);
    // The room the copy still needs is its length less what it already holds: a sparse copy
    // (zeros never written) holds less than its length.
    const std::int64_t needed = std::max<std::int64_t>(length - held, 0) + spare;
    const std::int64_t free = freeBytes(copy);
    // ENOSPC refuses whatever the free count says. With EOPNOTSUPP this comparison is the whole
    // check, and no room is set aside.
    if (code == ENOSPC || free < needed)
        refuseForRoom(copy, needed, free);
}
