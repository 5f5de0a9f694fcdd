#include "files_behind.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void addOnce(std::vector<FileIdentity>& files, const FileIdentity& file)
{
    if (std::find(files.begin(), files.end(), file) == files.end())
        files.push_back(file);
}

// The backing file a loop device's descriptor names; nothing for any other device (the ioctl
// then fails with ENOTTY or ENXIO).
std::optional<FileIdentity> loopFileOf(int descriptor)
{
    loop_info64 info {};
    if (::ioctl(descriptor, LOOP_GET_STATUS64, &info) < 0)
        return std::nullopt;
    // The kernel encodes the device number as dev_t does (huge_encode_dev).
    return FileIdentity {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
}

// The same, opening the loop device that sysfs names: only when its device file is that very
// device, so that a made-up tree never reaches a real device of another number.
std::optional<FileIdentity> loopFileOf(const SysfsBlockNode& loop)
{
    const int fd = ::open(loop.devicePath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status;
    std::optional<FileIdentity> file;
    if (::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode)
        && DeviceNumber::of(status.st_rdev) == loop.number())
        file = loopFileOf(fd);
    ::close(fd);
    return file;
}

} // namespace

std::optional<FileIdentity> identityOf(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) < 0)
        return std::nullopt;
    return FileIdentity {status.st_dev, status.st_ino};
}

std::vector<FileIdentity> filesBehind(DeviceNumber device, const SystemRoots& roots)
{
    std::vector<FileIdentity> files;
    const auto start = SysfsBlockNode::byNumber(device, roots);
    if (!start)
        return files;
    // The bound guards against a stack that sysfs shows as a loop.
    std::vector<SysfsBlockNode> pending {start->disk()};
    std::vector<SysfsBlockNode> seen;
    while (!pending.empty() && seen.size() < 64) {
        const SysfsBlockNode disk = pending.back().disk();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), disk) != seen.end())
            continue;
        seen.push_back(disk);
        if (const std::string path = disk.attribute("loop/backing_file"); !path.empty()) {
            if (const auto file = identityOf(path))
                addOnce(files, *file);
            if (const auto file = loopFileOf(disk))
                addOnce(files, *file);
        }
        for (const SysfsBlockNode& slave : disk.slaves())
            pending.push_back(slave);
    }
    return files;
}

std::vector<FileIdentity> filesReadThrough(int descriptor, const SystemRoots& roots)
{
    struct stat status;
    if (::fstat(descriptor, &status) < 0)
        return {};
    if (S_ISREG(status.st_mode))
        return {FileIdentity {status.st_dev, status.st_ino}};
    if (!S_ISBLK(status.st_mode))
        return {};
    std::vector<FileIdentity> files;
    if (const auto file = loopFileOf(descriptor))
        files.push_back(*file);
    for (const FileIdentity& file : filesBehind(DeviceNumber::of(status.st_rdev), roots))
        addOnce(files, file);
    return files;
}
