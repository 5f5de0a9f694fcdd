#pragma once

#include <tsk/libtsk.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// Calls take(at, length, run) for each run of a non-resident attribute whose blocks lie on the
// disk (sparse and filler runs left out), in the attribute's order: at is the run's first byte
// in the copy, length its bytes, up to the attribute's size when clip is set (the last block's
// slack is no part of a file; ext2/3's indirect blocks are listed without a size of their own).
template <typename Take>
void forEachStoredRun(const TSK_FS_INFO* fs, const TSK_FS_ATTR* attribute, bool clip, Take&& take)
{
    const std::int64_t blockSize = fs->block_size;
    clip = clip && attribute->size > 0;
    for (const TSK_FS_ATTR_RUN* run = attribute->nrd.run; run; run = run->next) {
        if (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE))
            continue;
        const std::int64_t logical = static_cast<std::int64_t>(run->offset) * blockSize;
        std::int64_t length = static_cast<std::int64_t>(run->len) * blockSize;
        if (clip)
            length = std::min(length, attribute->size - logical);
        if (length <= 0)
            continue;
        take(fs->offset + static_cast<std::int64_t>(run->addr) * blockSize, length, *run);
    }
}

// Where a file's own metadata lies in the copy, for the filesystems whose layout the program
// knows: ext's inode (in the inode table its group descriptor names) and the blocks of ext4's
// extent tree below the inode, NTFS's MFT record (found through $MFT's own runs), FAT's and
// exFAT's directory entry, and the sectors of the first FAT that hold the file's chain. Read once
// from the filesystem's boot sector, superblock and group descriptors; for other filesystems it
// adds nothing.
class MetadataRecords
{
public:
    using Range = std::pair<std::int64_t, std::int64_t>; // [begin, end) in the copy

    explicit MetadataRecords(TSK_FS_INFO* fs);

    // Adds the byte ranges of the metadata record of inode inum.
    void addRecord(TSK_INUM_T inum, std::vector<Range>& ranges) const;

    // Adds the byte ranges of the blocks that hold where the file's data lies, besides its
    // record: the index and leaf blocks of an ext4 extent tree. A node that cannot be read, or
    // reads as no node (a block the rescue did not get reads as zeros), is added, and what lies
    // below it is not known.
    void addLayout(const TSK_FS_FILE* file, std::vector<Range>& ranges) const;

    // Whether the clusters of the file or folder inum are linked by FAT entries: always on
    // FAT12/16/32; on exFAT unless its stream entry says the clusters follow each other
    // (NoFatChain), and always for the root folder, the allocation bitmap and the up-case table.
    bool usesChain(TSK_INUM_T inum) const;

    // Adds the byte ranges of exFAT's allocation bitmap and up-case table, as the root folder's
    // entries for them and the FAT say, with the FAT entries that chain them.
    void addVolumeStructures(std::vector<Range>& ranges) const;

    // Whether inum is one of exFAT's entries for the volume itself (allocation bitmap, up-case
    // table, volume label, GUID, TexFAT), which the library lists as files of the root folder.
    bool isVolumeEntry(TSK_INUM_T inum) const;

    // Adds the byte ranges of the FAT entries that chain the clusters of a run of blockCount
    // filesystem blocks at block address (FAT12/16/32 and exFAT).
    void addChain(TSK_DADDR_T address, TSK_DADDR_T blockCount, std::vector<Range>& ranges) const;

    // FAT12/16/32: the bytes of one cluster, and of the FAT entries that chain count clusters;
    // 0 for other filesystems.
    std::int64_t clusterBytes() const;
    std::int64_t chainBytes(std::int64_t count) const;

    // The program knows where this filesystem keeps its records.
    bool knowsRecords() const { return kind_ != Kind::other; }

private:
    enum class Kind { other, ext, ntfs, fat, exfat };

    void readExt(TSK_FS_INFO* fs);
    void readNtfs(TSK_FS_INFO* fs);
    void readFat(TSK_FS_INFO* fs);
    void readExfat(TSK_FS_INFO* fs);
    void findExfatStructures(std::uint64_t rootCluster);
    std::int64_t exfatClusterAt(std::uint64_t cluster) const; // from the filesystem's start
    // The first two bytes (type and flags) of the directory entry next entries after inum's
    // (FAT and exFAT); zeros when they cannot be read.
    std::array<unsigned char, 2> entryStart(TSK_INUM_T inum, int next) const;
    void addExtentNodes(const unsigned char* node, std::size_t nodeBytes, unsigned maximumDepth,
        std::int64_t& nodesLeft, std::vector<Range>& ranges) const;

    TSK_FS_INFO* fs_;
    Kind kind_ = Kind::other;
    std::int64_t base_ = 0; // the filesystem's offset in the copy
    std::int64_t blockSize_ = 0;

    // ext
    std::uint32_t inodesPerGroup_ = 0;
    std::uint32_t inodeSize_ = 0;
    std::vector<std::uint64_t> inodeTables_; // the block of each group's inode table

    // NTFS: $MFT's runs as (byte in $MFT, byte in the filesystem, bytes)
    struct MftRun
    {
        std::int64_t logical;
        std::int64_t physical;
        std::int64_t length;
    };
    std::vector<MftRun> mftRuns_;
    std::int64_t mftRecordSize_ = 0;

    // FAT and exFAT: sectors from the filesystem's start
    std::int64_t sectorSize_ = 0;
    std::int64_t firstFatSector_ = 0;
    std::int64_t firstDataSector_ = 0; // where the library numbers directory entries from
    std::int64_t firstClusterSector_ = 0; // cluster 2
    std::int64_t sectorsPerCluster_ = 0;
    int fatBits_ = 0; // 12, 16 or 32 (exFAT's entries are 32 bits)

    // exFAT: the allocation bitmap's and up-case table's first clusters and sizes in bytes
    struct Structure
    {
        std::uint64_t firstCluster;
        std::uint64_t bytes;
    };
    std::vector<Structure> exfatStructures_;
    std::uint64_t exfatClusters_ = 0; // in the cluster heap
};
