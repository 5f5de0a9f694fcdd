#pragma once

#include "block_devices.h"

#include <optional>
#include <string>
#include <vector>

// A disk or partition as the device picker shows it: what sysfs tells (BlockDeviceInfo), and
// what only UDisks2 tells (serial number, medium, label and file system).
struct ListedDrive
{
    // Its partitions field is left empty: partitions below holds them, with their details.
    BlockDeviceInfo device;
    std::string serial;
    // Whether a medium is in the drive (a card in the reader); unknown from sysfs.
    std::optional<bool> mediaPresent;
    std::string label; // the file system's label: "STICK"
    std::string fileSystem; // as blkid names it: "vfat", "ext4", "crypto_LUKS"
    std::vector<ListedDrive> partitions;

    // The disk as sysfs gives it, with its partitions.
    static ListedDrive fromSysfs(const BlockDeviceInfo& info);
};
