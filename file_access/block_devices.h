#pragma once

#include "system_roots.h"

#include <cstdint>
#include <string>
#include <vector>

// A disk (or one of its partitions) that a rescue could read, as the device picker lists it.
struct BlockDeviceInfo
{
    std::string name; // the kernel's: sdb, mmcblk0, loop3
    std::string path; // /dev/sdb
    std::string model; // as deviceModel reads it; a partition's is its disk's
    std::int64_t size = 0; // bytes
    // A disk made to be unplugged: removable media, or on USB, or an SD card.
    bool removable = false;
    int logicalSectorSize = 512; // bytes
    // Where it, its partitions or a device built on it are mounted, in the kernel's order;
    // "[swap]" when swapped to.
    std::vector<std::string> mountPoints;
    // It holds the running system: it is swapped to, or mounted at / or at a folder of the
    // system (/boot, /usr, /var, /home and below). A stick mounted at /media only shows in
    // mountPoints.
    bool holdsRunningSystem = false;
    // A disk's partitions in order; empty for a partition.
    std::vector<BlockDeviceInfo> partitions;
};

// The disks of the system from sysfs, removable ones first, then by name (sda before sdb,
// nvme0n2 before nvme0n10). Left out: RAM disks and zram, which hold nothing to rescue, and
// devices of size 0 (a loop device with no file, a card reader with no card).
std::vector<BlockDeviceInfo> listBlockDevices(const SystemRoots& roots = {});
