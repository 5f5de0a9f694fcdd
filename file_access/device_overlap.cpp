/*
 * Decides whether writing to one file system would end up on a given block device.
 * sameDeviceOrPartition turns two paths into device numbers, and fileSystemOnDevice looks both up
 * in sysfs and follows the layers under the file system until one overlaps the source or none is
 * left. A device that cannot be found there counts as no overlap.
 */
#include "device_overlap.h"

#include "io_error.h"
#include "mount_table.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace {

// The block device under the file system whose files have st_dev number.
std::optional<SysfsBlockNode> fileSystemDevice(DeviceNumber number, const SystemRoots& roots)
{
    // An anonymous number, such as btrfs reports in st_dev, names no block device; the mount table
    // then leads from the number to the device that was mounted.
    if (!number.isAnonymous())
        return SysfsBlockNode::byNumber(number, roots);
    for (const MountEntry& entry : readMountTable(roots)) {
        if (entry.device == number) {
            if (auto node = blockDeviceOfMount(entry, roots))
                return node;
        }
    }
    return std::nullopt;
}

bool overlaps(const SysfsBlockNode& holder, const SysfsBlockNode& source)
{
    // True for the same device, or for a disk and its own partition in either direction. Two
    // partitions of one disk do not overlap: for sdb1 and sdb2, each one's disk is sdb, which
    // equals neither.
    return holder == source || holder.disk() == source || source.disk() == holder;
}

} // namespace

bool fileSystemOnDevice(
    DeviceNumber fileSystemDevice, DeviceNumber sourceDevice, const SystemRoots& roots)
{
    if (fileSystemDevice == sourceDevice && !sourceDevice.isAnonymous())
        return true;
    const auto source = SysfsBlockNode::byNumber(sourceDevice, roots);
    const auto start = ::fileSystemDevice(fileSystemDevice, roots);
    if (!source || !start)
        return false;

    // Walk down from the file system's device to everything it writes to. Stacks are shallow;
    // the bound only guards against a loop device whose file lies on itself.
    std::vector<SysfsBlockNode> pending {*start};
    // A device reached by two ways is examined once, and a loop of devices ends here too.
    std::vector<SysfsBlockNode> seen;
    while (!pending.empty() && seen.size() < 64) {
        const SysfsBlockNode node = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), node) != seen.end())
            continue;
        seen.push_back(node);
        if (overlaps(node, *source))
            return true;
        // Layers are looked up on the whole disk, so a file system on a partition of a RAID or
        // loop device is followed as well.
        for (const SysfsBlockNode& slave : node.disk().slaves())
            pending.push_back(slave);
        // For a loop device the walk goes on at the file system that holds its file: with the file
        // on sdb1 and source sdb, sdb1 is pushed and overlaps on the next round. A file that
        // cannot be examined ends this branch only.
        if (std::string file = node.disk().attribute("loop/backing_file"); !file.empty()) {
            struct stat status;
            if (::stat(file.c_str(), &status) == 0) {
                if (auto under = ::fileSystemDevice(DeviceNumber::of(status.st_dev), roots))
                    pending.push_back(*under);
            }
        }
    }
    return false;
}

bool sameDeviceOrPartition(
    const std::string& destinationFolder, const std::string& sourceDevice, const SystemRoots& roots)
{
    struct stat folder;
    if (::stat(destinationFolder.c_str(), &folder) < 0)
        raiseIoError("Cannot examine the folder", destinationFolder, "", errno);
    struct stat source;
    if (::stat(sourceDevice.c_str(), &source) < 0)
        raiseIoError("Cannot examine", sourceDevice, "", errno);
    if (!S_ISBLK(source.st_mode))
        return false;
    return fileSystemOnDevice(
        DeviceNumber::of(folder.st_dev), DeviceNumber::of(source.st_rdev), roots);
}
