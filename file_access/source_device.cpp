/*
 * Sorts a path into a source that can be rescued or a refusal, and works out the block size and
 * image name used for a device. classifySource hands a refusal back as a value, with its sentence
 * and errno, and kindOrRaise turns that value into an exception for callers that prefer one. No
 * state is kept between calls.
 */
#include "source_device.h"

#include "interrupted_calls.h"
#include "io_error.h"
#include "sysfs_block_node.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SourceClass refuse(const std::string& path, const char* what, int code)
{
    // The kind is only a filler here: isDiskNotOurs() needs BlockDevice, so a refused folder or
    // pipe does not pass for a disk.
    return {SourceKind::RegularFile,
        "Cannot rescue \"" + path + "\": it is " + what
            + ", not a file or a disk. Choose a file or a disk.",
        code};
}

// The other way to the right to read a device: its group, when the group may read it and is
// not root's ("disk" on Debian).
std::string orJoinTheGroup(const struct stat& status)
{
    if ((status.st_mode & S_IRGRP) == 0 || status.st_gid == 0)
        return {};
    // Null when the group database has no entry for the number; the sentence then shows the number
    // itself.
    const group* entry = ::getgrgid(status.st_gid);
    const std::string name = entry ? entry->gr_name : std::to_string(status.st_gid);
    return ", or join the group \"" + name + "\" and log in again";
}

} // namespace

SourceKind SourceClass::kindOrRaise() const
{
    if (refused())
        throw IoError(error, refusal);
    return kind;
}

SourceClass classifySource(const std::string& path)
{
    // stat follows symbolic links, so a link to a disk is classed as the disk.
    struct stat status;
    if (::stat(path.c_str(), &status) < 0) {
        const int code = errno;
        return {SourceKind::RegularFile, ioErrorSentence("Cannot open", path, " for reading", code),
            code};
    }
    if (S_ISREG(status.st_mode))
        return {SourceKind::RegularFile, {}, 0};
    if (S_ISDIR(status.st_mode))
        return refuse(path, "a folder", EISDIR);
    if (S_ISCHR(status.st_mode))
        return refuse(path, "a character device", ENOTBLK);
    if (S_ISFIFO(status.st_mode))
        return refuse(path, "a named pipe", ENOTBLK);
    if (S_ISSOCK(status.st_mode))
        return refuse(path, "a socket", ENOTBLK);
    if (!S_ISBLK(status.st_mode))
        return refuse(path, "a special file", ENOTBLK);

    // The mode bits alone cannot tell whether this user may read the device, so opening it is the
    // test.
    const int fd = retryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        const int code = errno;
        if (code == EACCES || code == EPERM)
            return {SourceKind::BlockDevice,
                "Cannot read the disk \"" + path + "\" (" + std::strerror(code)
                    + "): run Ombrix as root" + orJoinTheGroup(status) + '.',
                code};
        return {SourceKind::BlockDevice, ioErrorSentence("Cannot open", path, " for reading", code),
            code};
    }
    ::close(fd);
    return {SourceKind::BlockDevice, {}, 0};
}

std::int64_t roundToSectors(std::int64_t blockSize, std::int64_t sectorSize)
{
    if (sectorSize <= 0)
        return blockSize;
    // Also catches a block size of zero or less, which becomes one sector.
    if (blockSize <= sectorSize)
        return sectorSize;
    // 5000 with sectors of 512: 5511 / 512 gives 10, so 5120; 4096 stays 4096.
    return (blockSize + sectorSize - 1) / sectorSize * sectorSize;
}

std::string deviceImageName(const std::string& devicePath)
{
    struct stat status;
    if (::stat(devicePath.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
        if (auto node = SysfsBlockNode::byNumber(DeviceNumber::of(status.st_rdev), SystemRoots {}))
            return node->name() + ".img";
    }
    // Also reached for a block device whose number sysfs does not know.
    return std::filesystem::path(devicePath).filename().string() + ".img";
}
