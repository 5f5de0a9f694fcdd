#pragma once

#include "system_roots.h"

#include <cstdint>
#include <string>

class SysfsBlockNode;

// What tells one disk from another across plugging it in again, for a map to remember which
// device it belongs to. The kernel's name (sdb) is not part of it: it changes from one
// plugging to the next.
struct DeviceIdentity
{
    // Vendor and model as the disk reports them ("SanDisk Cruzer Blade"); for a partition its
    // disk's; for a loop device the file it shows; empty when nothing tells.
    std::string model;
    // The disk's serial number; empty when nothing tells.
    std::string serial;
    // The partition's number on its disk; 0 for a whole disk.
    int partition = 0;
    // Size in bytes.
    std::int64_t size = 0;

    bool operator==(const DeviceIdentity&) const = default;

    // True when nothing is known: a map that belongs to no device.
    bool isEmpty() const { return *this == DeviceIdentity {}; }

    // One line for a sentence that names the device:
    //   SanDisk Cruzer Blade, serial 4C530001230415117093, partition 1, 15669919744 bytes
    std::string text() const;
};

// The text on one line without padding: a control character (a device's NUL padding, a newline)
// becomes a space, and spaces at either end go.
std::string oneLine(std::string text);

// The identity of the block device at devicePath (any spelling: /dev/sdb1,
// /dev/disk/by-id/...), read from sysfs and, where sysfs tells no serial, from udev's
// database. Needs no right to read the device. Raises IoError when devicePath is no block
// device.
DeviceIdentity deviceIdentity(const std::string& devicePath, const SystemRoots& roots = {});

// The identity of the device sysfs shows at node.
DeviceIdentity deviceIdentity(const SysfsBlockNode& node, const SystemRoots& roots = {});

// The model of a disk as deviceIdentity reads it: vendor and model, an SD card's name, a loop
// device's file, a mapped device's name.
std::string deviceModel(const SysfsBlockNode& disk, const SystemRoots& roots = {});
