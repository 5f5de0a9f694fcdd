#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The counts of an ext2/3/4 superblock (1024 bytes at byte 1024 of the filesystem) that size
// what a reader allocates and walks: groups, their descriptors, their inodes. Read in one place
// and checked against the bytes the filesystem lies in before anything is allocated for them.
struct ExtSuperblock
{
    std::uint64_t blockSize = 0;
    std::uint64_t blockCount = 0;
    std::uint64_t firstDataBlock = 0;
    std::uint64_t blocksPerGroup = 0;
    std::uint64_t inodesPerGroup = 0;
    std::uint64_t inodeCount = 0;
    std::uint64_t inodeSize = 0;
    std::uint64_t descriptorSize = 0; // 32, or the superblock's size with the 64bit feature
    bool metaGroups = false; // meta_bg: descriptors spread over the groups
    std::uint64_t groups = 0;

    // The superblock in bytes (at least 1024 of them); empty when they are no ext superblock.
    static std::optional<ExtSuperblock> parse(const unsigned char* bytes);

    // Where the group descriptors start, in bytes from the filesystem's start: the block after
    // the superblock's.
    std::uint64_t descriptorsAt() const { return (firstDataBlock + 1) * blockSize; }

    // Why the counts cannot be those of a filesystem lying in volumeBytes bytes, as the end of
    // a clause whose subject is the superblock ("counts … blocks of … bytes, more than …");
    // empty when they can. The rules are the format's: a group's
    // inodes fit its one-block bitmap, the descriptors fit the first group, the inodes counted
    // fit the groups, and the blocks fit the volume, as the kernel asks before mounting.
    std::string fault(std::uint64_t volumeBytes) const;
};
