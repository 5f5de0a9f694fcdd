#pragma once

#include "system_roots.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A block device's number, as in st_dev and st_rdev. Major 0 is the kernel's anonymous
// numbers, given to file systems that live on no block device (tmpfs, overlay, FUSE) and to
// btrfs, whose file systems may span several.
struct DeviceNumber
{
    unsigned major = 0;
    unsigned minor = 0;

    static DeviceNumber of(dev_t number);
    bool isAnonymous() const { return major == 0; }
    // "8:17", the spelling of /sys/dev/block and of /proc/self/mountinfo.
    std::string text() const;
    bool operator==(const DeviceNumber&) const = default;
};

// The trimmed first line of a sysfs (or any small text) file; empty when it cannot be read:
// attributes come and go with drivers, and a missing one only means the kernel tells nothing.
std::string readAttribute(const std::filesystem::path& path);

// A block device (a disk or a partition) as sysfs shows it: its folder under /sys/devices.
class SysfsBlockNode
{
public:
    static std::optional<SysfsBlockNode> byNumber(DeviceNumber number, const SystemRoots& roots);
    // name is the kernel's name (sdb, sdb1, mmcblk0p1, loop3, dm-0).
    static std::optional<SysfsBlockNode> byName(const std::string& name, const SystemRoots& roots);

    const std::filesystem::path& folder() const { return folder_; }
    std::string name() const;
    // The device file's path: /dev/ and the name, whose '!' stand for '/' (cciss!c0d0).
    std::string devicePath() const;
    DeviceNumber number() const;
    // attribute("queue/logical_block_size"): read from the node's folder.
    std::string attribute(const std::string& relative) const;
    // Size in bytes (sysfs counts 512-byte units whatever the sector size).
    std::int64_t size() const;

    bool isPartition() const;
    // The partition's number on its disk, 0 for a whole disk.
    int partitionNumber() const;
    // The whole disk: the node itself, or the disk a partition lies on.
    SysfsBlockNode disk() const;
    // The partitions of a disk, in the kernel's order of names.
    std::vector<SysfsBlockNode> partitions() const;
    // The devices this one is built on (device mapper, RAID): the slaves folder.
    std::vector<SysfsBlockNode> slaves() const;

    bool operator==(const SysfsBlockNode& other) const { return folder_ == other.folder_; }

private:
    explicit SysfsBlockNode(std::filesystem::path folder, SystemRoots roots);
    static std::optional<SysfsBlockNode> at(
        const std::filesystem::path& link, const SystemRoots& roots);

    std::filesystem::path folder_;
    SystemRoots roots_;
};
