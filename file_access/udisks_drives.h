#pragma once

#include "listed_drive.h"

#include <optional>
#include <vector>

// The disks that UDisks2 knows, in the order of listBlockDevices (removable first, then by
// name), each with its partitions; nothing when no UDisks2 answers on the system bus, so that
// the caller lists them from sysfs instead.
//
// Left out, as from sysfs: RAM disks and zram, devices of size 0 (a loop device with no file),
// and the devices built on others (device mapper, which UDisks2 shows beside their disks).
// Kept: a drive with removable media and none in it (a card reader without a card), with
// mediaPresent false. A disk holds the running system when it, a partition or a device
// unlocked from one of them is mounted at a folder of the system or swapped to; UDisks2's
// HintSystem alone does not say that (it is true of every internal disk, used or not).
std::optional<std::vector<ListedDrive>> listUDisksDrives();
