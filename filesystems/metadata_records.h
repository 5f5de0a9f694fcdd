#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <utility>
#include <vector>

// Where a file's own metadata lies in the copy, for the filesystems whose layout the program
// knows: ext's inode (in the inode table its group descriptor names), NTFS's MFT record (found
// through $MFT's own runs), FAT's and exFAT's directory entry, and for FAT12/16/32 the sectors
// of the first FAT that hold its chain. Read once from the filesystem's boot sector, superblock
// and group descriptors; for other filesystems it adds nothing.
class MetadataRecords
{
public:
    using Range = std::pair<std::int64_t, std::int64_t>; // [begin, end) in the copy

    explicit MetadataRecords(TSK_FS_INFO* fs);

    // Adds the byte ranges of the metadata record of inode inum.
    void addRecord(TSK_INUM_T inum, std::vector<Range>& ranges) const;

    // Adds the byte ranges of the FAT entries that chain the clusters of a run of blockCount
    // filesystem blocks at block address (FAT12/16/32 only).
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
    int fatBits_ = 0; // 12, 16 or 32; 0 for exFAT, whose chains the program does not follow
};
