/*
 * Lists the machine's disks with their partitions, and tells which of them the running system
 * uses. Mounts and swap areas are first traced down to the devices beneath them, giving a map from
 * device name to mount points. listBlockDevices then walks the block folder under roots.sys, and
 * describe looks each device up in that map. Partitions take their model, removable flag and
 * sector size from their disk, so the disk has to be filled in before them.
 */
#include "block_devices.h"

#include "device_identity.h"
#include "mount_table.h"
#include "sysfs_block_node.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

using MountPoints = std::map<std::string, std::vector<std::string>>;

// One mount can reach a disk by several ways, such as an array over two of its partitions, and is
// still listed once.
void addMountPoint(MountPoints& found, const std::string& name, const std::string& mountPoint)
{
    auto& points = found[name];
    if (std::find(points.begin(), points.end(), mountPoint) == points.end())
        points.push_back(mountPoint);
}

// Gives mountPoint to the device it is on and to everything below it: the disk of a
// partition, the slaves of a mapped device and their disks.
void markDown(
    MountPoints& found, const SysfsBlockNode& node, const std::string& mountPoint, int depth = 0)
{
    // Bounds the recursion should the slave links ever form a loop. In the usual case it ends by
    // itself: "/" on a mapped device over nvme0n1p2 marks the mapped device, then nvme0n1p2 and
    // nvme0n1, which has no slaves.
    if (depth > 16)
        return;
    addMountPoint(found, node.name(), mountPoint);
    const SysfsBlockNode disk = node.disk();
    addMountPoint(found, disk.name(), mountPoint);
    for (const SysfsBlockNode& slave : disk.slaves())
        markDown(found, slave, mountPoint, depth + 1);
}

MountPoints mountPointsByName(const SystemRoots& roots)
{
    MountPoints found;
    for (const MountEntry& entry : readMountTable(roots)) {
        if (auto node = blockDeviceOfMount(entry, roots))
            markDown(found, *node, entry.mountPoint);
    }
    // Swap has no mount point, so a marker stands in for one; isSystemFolder must know the same
    // text.
    for (const std::string& area : readSwapAreas(roots)) {
        if (auto node = blockDeviceNamed(area, roots))
            markDown(found, *node, "[swap]");
    }
    return found;
}

bool isSystemFolder(const std::string& mountPoint)
{
    if (mountPoint == "/" || mountPoint == "[swap]")
        return true;
    // The slash keeps the match to whole folder names: /home/data is under /home, /homework is
    // not. The root is compared exactly above, since as a prefix it would match any path.
    for (const std::string folder : {"/boot", "/efi", "/usr", "/var", "/home", "/opt", "/srv"}) {
        if (mountPoint == folder || mountPoint.rfind(folder + '/', 0) == 0)
            return true;
    }
    return false;
}

// The path test takes in USB disks whose own removable attribute is not 1, as is common for
// external hard disks.
bool isRemovable(const SysfsBlockNode& disk)
{
    return disk.attribute("removable") == "1"
        || disk.folder().string().find("/usb") != std::string::npos
        || disk.attribute("device/type") == "SD";
}

bool holdsNothingToRescue(const std::string& name)
{
    return name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0;
}

// Names compared with their numbers as numbers: nvme0n2 before nvme0n10.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i]))
            && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
                ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
                ++endB;
            const std::string numberA = a.substr(i, endA - i);
            const std::string numberB = b.substr(j, endB - j);
            // Runs of digits are compared by length and then as text, so no number can overflow:
            // "2" is shorter than "10" and comes first. A leading zero makes a run longer, so "1"
            // comes before "01".
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size();
            if (numberA != numberB)
                return numberA < numberB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one name is used up here, so a name that begins another comes first: sda before
    // sda1. Equal names give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

BlockDeviceInfo describe(
    const SysfsBlockNode& node, const BlockDeviceInfo* disk, const MountPoints& mounts)
{
    BlockDeviceInfo info;
    info.name = node.name();
    info.path = node.devicePath();
    info.size = node.size();
    if (auto found = mounts.find(info.name); found != mounts.end())
        info.mountPoints = found->second;
    info.holdsRunningSystem
        = std::any_of(info.mountPoints.begin(), info.mountPoints.end(), isSystemFolder);
    // Null for a whole disk, whose model, removable flag and sector size the caller fills in
    // afterwards.
    if (disk) {
        info.model = disk->model;
        info.removable = disk->removable;
        info.logicalSectorSize = disk->logicalSectorSize;
    }
    return info;
}

} // namespace

std::vector<BlockDeviceInfo> listBlockDevices(const SystemRoots& roots)
{
    const MountPoints mounts = mountPointsByName(roots);
    std::vector<BlockDeviceInfo> disks;
    std::error_code error;
    // With the error code passed in, a block folder that cannot be opened gives an empty list
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator(fs::path(roots.sys) / "block", error)) {
        const std::string name = entry.path().filename().string();
        if (holdsNothingToRescue(name))
            continue;
        const auto node = SysfsBlockNode::byName(name, roots);
        // A size of 0 drops devices with nothing in them, such as an empty card reader or an
        // unused loop device.
        if (!node || node->size() == 0 || node->attribute("hidden") == "1")
            continue;
        BlockDeviceInfo disk = describe(*node, nullptr, mounts);
        disk.model = deviceModel(*node, roots);
        disk.removable = isRemovable(*node);
        try {
            disk.logicalSectorSize = std::stoi(node->attribute("queue/logical_block_size"));
        } catch (const std::exception&) {
            // std::stoi throws on an empty or non-numeric attribute; the disk is then kept with
            // 512 rather than left out.
            disk.logicalSectorSize = 512;
        }
        for (const SysfsBlockNode& partition : node->partitions())
            disk.partitions.push_back(describe(partition, &disk, mounts));
        disks.push_back(std::move(disk));
    }
    // Removable disks come first, and within each group the names go in natural order.
    std::sort(disks.begin(), disks.end(), [](const BlockDeviceInfo& a, const BlockDeviceInfo& b) {
        if (a.removable != b.removable)
            return a.removable;
        return naturalLess(a.name, b.name);
    });
    return disks;
}
