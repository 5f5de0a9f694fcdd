#pragma once

#include "sysfs_block_node.h"
#include "system_roots.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A file as the kernel knows it, whatever its path: the device of its file system and its inode.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The file at path, links followed; nothing when there is none or it cannot be examined.
std::optional<FileIdentity> identityOf(const std::string& path);

// The files whose bytes the block device reads and writes: a loop device's backing file (for a
// partition of one, its disk's), and through device mapper and RAID (their slaves) those of
// every loop device beneath. Read from sysfs, which gives a backing file's path as it was when
// the device was attached: a path that now names nothing gives nothing, one that names another
// file gives that file too. Where a loop device can be opened, the kernel's own record of its
// file (LOOP_GET_STATUS64) counts too, and that one is exact. Bounded: stacks are shallow.
std::vector<FileIdentity> filesBehind(DeviceNumber device, const SystemRoots& roots = {});

// The files an open source reads: a regular file itself, or the files behind a block device
// (filesBehind, with the descriptor's own LOOP_GET_STATUS64 first); none for anything else.
std::vector<FileIdentity> filesReadThrough(int descriptor, const SystemRoots& roots = {});
