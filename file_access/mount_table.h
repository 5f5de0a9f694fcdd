#pragma once

#include "sysfs_block_node.h"
#include "system_roots.h"

#include <optional>
#include <string>
#include <vector>

// One line of /proc/self/mountinfo: a file system mounted somewhere.
struct MountEntry
{
    DeviceNumber device; // st_dev of the files on it
    std::string mountPoint;
    std::string fileSystemType;
    std::string source; // "/dev/sdb1", "tmpfs", "overlay"...
};

// The mounts this process sees, in the kernel's order; empty when mountinfo cannot be read.
std::vector<MountEntry> readMountTable(const SystemRoots& roots);

// The paths of the active swap areas (/proc/swaps): partitions, devices and files.
std::vector<std::string> readSwapAreas(const SystemRoots& roots);

// The block device under a file system: its own number when that is a block device's, else
// (btrfs, fuseblk) the block device named as its source; nothing for tmpfs, overlay, network
// and other file systems that live on no block device.
std::optional<SysfsBlockNode> blockDeviceOfMount(const MountEntry& entry, const SystemRoots& roots);

// The block device named by path ("/dev/sdb1", "/dev/mapper/root"): by the kernel's name after
// "/dev/" when sysfs knows it, else by the device file's number.
std::optional<SysfsBlockNode> blockDeviceNamed(const std::string& path, const SystemRoots& roots);
