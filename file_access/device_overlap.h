#pragma once

#include "sysfs_block_node.h"
#include "system_roots.h"

#include <string>

// True when writing into destinationFolder would write to the block device sourceDevice: the
// folder's file system lives on that device, on one of its partitions, or on the disk that it
// is a partition of; also through the layers between (device mapper, RAID, a loop device's
// backing file). False for file systems that live on no block device (tmpfs, overlay, FUSE,
// network) and when sourceDevice is no block device. Raises IoError when either path cannot
// be examined.
bool sameDeviceOrPartition(const std::string& destinationFolder, const std::string& sourceDevice,
    const SystemRoots& roots = {});

// The same question for the file system on block device fileSystemDevice (a number from
// st_dev, or a block device's st_rdev) and the block device sourceDevice.
bool fileSystemOnDevice(
    DeviceNumber fileSystemDevice, DeviceNumber sourceDevice, const SystemRoots& roots = {});
