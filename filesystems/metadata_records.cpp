#include "metadata_records.h"

#include <algorithm>
#include <array>

namespace {

// The library numbers FAT and exFAT files by the place of their directory entry: 0 to 2 are
// kept for itself, then every 32-byte entry from the first data sector on.
constexpr TSK_INUM_T fatFirstEntryInode = 3;
constexpr std::int64_t fatEntrySize = 32;

template <size_t N>
bool readAt(TSK_FS_INFO* fs, std::int64_t offset, std::array<unsigned char, N>& out)
{
    return tsk_fs_read(fs, offset, reinterpret_cast<char*>(out.data()), N)
        == static_cast<ssize_t>(N);
}

template <size_t N>
std::uint64_t little(const std::array<unsigned char, N>& bytes, size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(bytes[at + static_cast<size_t>(i)]) << (8 * i);
    return value;
}

} // namespace

MetadataRecords::MetadataRecords(TSK_FS_INFO* fs)
    : base_(fs->offset)
    , blockSize_(fs->block_size)
{
    if (TSK_FS_TYPE_ISEXT(fs->ftype))
        readExt(fs);
    else if (TSK_FS_TYPE_ISNTFS(fs->ftype))
        readNtfs(fs);
    else if (fs->ftype == TSK_FS_TYPE_EXFAT)
        readExfat(fs);
    else if (TSK_FS_TYPE_ISFAT(fs->ftype))
        readFat(fs);
    // The library has just read the same structures to open the filesystem; a read that fails
    // here leaves the records unknown rather than the report unmade.
    tsk_error_reset();
}

void MetadataRecords::readExt(TSK_FS_INFO* fs)
{
    std::array<unsigned char, 1024> super {};
    if (!readAt(fs, 1024, super))
        return;
    inodesPerGroup_ = static_cast<std::uint32_t>(little(super, 40, 4));
    const std::uint32_t revision = static_cast<std::uint32_t>(little(super, 76, 4));
    inodeSize_ = revision == 0 ? 128 : static_cast<std::uint32_t>(little(super, 88, 2));
    const std::uint64_t firstDataBlock = little(super, 20, 4);
    const std::uint64_t blocksPerGroup = little(super, 32, 4);
    const bool is64 = (little(super, 96, 4) & 0x80) != 0;
    const std::uint64_t descriptorSize
        = is64 ? std::max<std::uint64_t>(little(super, 254, 2), 32) : 32;
    if (inodesPerGroup_ == 0 || inodeSize_ == 0 || blocksPerGroup == 0 || descriptorSize > 1024)
        return;
    const std::uint64_t groups
        = (static_cast<std::uint64_t>(fs->block_count) - firstDataBlock + blocksPerGroup - 1)
        / blocksPerGroup;
    // The descriptors follow the superblock's block, one after the other.
    const std::int64_t tableAt = static_cast<std::int64_t>((firstDataBlock + 1) * blockSize_);
    std::vector<char> table(static_cast<size_t>(groups * descriptorSize));
    if (tsk_fs_read(fs, tableAt, table.data(), table.size()) != static_cast<ssize_t>(table.size()))
        return;
    inodeTables_.reserve(groups);
    for (std::uint64_t group = 0; group < groups; ++group) {
        const auto* descriptor
            = reinterpret_cast<const unsigned char*>(table.data() + group * descriptorSize);
        std::uint64_t block = 0;
        for (int i = 0; i < 4; ++i)
            block |= static_cast<std::uint64_t>(descriptor[8 + i]) << (8 * i);
        if (descriptorSize >= 64)
            for (int i = 0; i < 4; ++i)
                block |= static_cast<std::uint64_t>(descriptor[0x28 + i]) << (32 + 8 * i);
        inodeTables_.push_back(block);
    }
    kind_ = Kind::ext;
}

void MetadataRecords::readNtfs(TSK_FS_INFO* fs)
{
    std::array<unsigned char, 512> boot {};
    if (!readAt(fs, 0, boot))
        return;
    const auto clustersPerRecord = static_cast<signed char>(boot[0x40]);
    const std::int64_t clusterSize = static_cast<std::int64_t>(little(boot, 11, 2)) * boot[13];
    if (clustersPerRecord > 0)
        mftRecordSize_ = clustersPerRecord * clusterSize;
    else if (clustersPerRecord > -31)
        mftRecordSize_ = std::int64_t(1) << -clustersPerRecord;
    if (mftRecordSize_ <= 0)
        return;
    TSK_FS_FILE* mft = tsk_fs_file_open_meta(fs, nullptr, 0);
    if (!mft)
        return;
    const TSK_FS_ATTR* data = tsk_fs_file_attr_get_type(mft, TSK_FS_ATTR_TYPE_NTFS_DATA, 0, 0);
    if (data && (data->flags & TSK_FS_ATTR_NONRES)) {
        for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run; run = run->next) {
            if (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE))
                continue;
            mftRuns_.push_back({static_cast<std::int64_t>(run->offset) * blockSize_,
                static_cast<std::int64_t>(run->addr) * blockSize_,
                static_cast<std::int64_t>(run->len) * blockSize_});
        }
        kind_ = Kind::ntfs;
    }
    tsk_fs_file_close(mft);
}

void MetadataRecords::readFat(TSK_FS_INFO* fs)
{
    std::array<unsigned char, 512> boot {};
    // The library takes FAT32's backup at sector 6 when the first is unreadable.
    if (!readAt(fs, 0, boot) || boot[510] != 0x55 || boot[511] != 0xaa
        || little(boot, 11, 2) == 0) {
        if (!readAt(fs, 6 * 512, boot) || little(boot, 11, 2) == 0)
            return;
    }
    sectorSize_ = static_cast<std::int64_t>(little(boot, 11, 2));
    sectorsPerCluster_ = boot[13];
    firstFatSector_ = static_cast<std::int64_t>(little(boot, 14, 2));
    const std::int64_t fats = boot[16];
    const std::int64_t rootEntries = static_cast<std::int64_t>(little(boot, 17, 2));
    std::int64_t sectorsPerFat = static_cast<std::int64_t>(little(boot, 22, 2));
    if (sectorsPerFat == 0)
        sectorsPerFat = static_cast<std::int64_t>(little(boot, 36, 4));
    if (sectorsPerCluster_ == 0)
        return;
    firstDataSector_ = firstFatSector_ + fats * sectorsPerFat;
    firstClusterSector_
        = firstDataSector_ + (rootEntries * fatEntrySize + sectorSize_ - 1) / sectorSize_;
    fatBits_ = fs->ftype == TSK_FS_TYPE_FAT12 ? 12 : fs->ftype == TSK_FS_TYPE_FAT16 ? 16 : 32;
    kind_ = Kind::fat;
}

void MetadataRecords::readExfat(TSK_FS_INFO* fs)
{
    std::array<unsigned char, 512> boot {};
    if (!readAt(fs, 0, boot))
        return;
    const unsigned shift = boot[108];
    if (shift < 9 || shift > 12 || boot[109] > 25)
        return;
    sectorSize_ = std::int64_t(1) << shift;
    sectorsPerCluster_ = std::int64_t(1) << boot[109];
    firstFatSector_ = static_cast<std::int64_t>(little(boot, 80, 4));
    firstDataSector_ = static_cast<std::int64_t>(little(boot, 88, 4));
    firstClusterSector_ = firstDataSector_;
    kind_ = Kind::exfat;
}

void MetadataRecords::addRecord(TSK_INUM_T inum, std::vector<Range>& ranges) const
{
    switch (kind_) {
    case Kind::other:
        return;
    case Kind::ext: {
        if (inum < 1)
            return;
        const std::uint64_t group = (inum - 1) / inodesPerGroup_;
        if (group >= inodeTables_.size())
            return;
        const std::int64_t at = base_ + static_cast<std::int64_t>(inodeTables_[group]) * blockSize_
            + static_cast<std::int64_t>((inum - 1) % inodesPerGroup_) * inodeSize_;
        ranges.emplace_back(at, at + inodeSize_);
        return;
    }
    case Kind::ntfs: {
        const std::int64_t logical = static_cast<std::int64_t>(inum) * mftRecordSize_;
        for (const MftRun& run : mftRuns_) {
            // A record may straddle two runs.
            const std::int64_t from = std::max(logical, run.logical);
            const std::int64_t to = std::min(logical + mftRecordSize_, run.logical + run.length);
            if (from < to)
                ranges.emplace_back(base_ + run.physical + (from - run.logical),
                    base_ + run.physical + (to - run.logical));
        }
        return;
    }
    case Kind::fat:
    case Kind::exfat: {
        if (inum < fatFirstEntryInode)
            return; // the root folder and the library's own: no entry of their own
        const std::int64_t entry = static_cast<std::int64_t>(inum - fatFirstEntryInode);
        const std::int64_t at = base_ + firstDataSector_ * sectorSize_ + entry * fatEntrySize;
        // An exFAT file is a set of entries: the file entry, its stream extension (size and
        // first cluster) and its name; the first three hold what the file cannot do without.
        const std::int64_t length = kind_ == Kind::exfat ? 3 * fatEntrySize : fatEntrySize;
        ranges.emplace_back(at, at + length);
        return;
    }
    }
}

void MetadataRecords::addChain(
    TSK_DADDR_T address, TSK_DADDR_T blockCount, std::vector<Range>& ranges) const
{
    if (kind_ != Kind::fat || blockCount == 0)
        return;
    // The library counts FAT blocks in sectors.
    const std::int64_t firstSector = static_cast<std::int64_t>(address) * blockSize_ / sectorSize_;
    const std::int64_t lastSector
        = (static_cast<std::int64_t>(address + blockCount) * blockSize_ - 1) / sectorSize_;
    if (firstSector < firstClusterSector_)
        return; // FAT12/16's root folder lies before the clusters and has no chain
    const std::int64_t firstCluster = (firstSector - firstClusterSector_) / sectorsPerCluster_ + 2;
    const std::int64_t lastCluster = (lastSector - firstClusterSector_) / sectorsPerCluster_ + 2;
    // Entries of 12 bits straddle bytes: the range covers both.
    const std::int64_t fatStart = base_ + firstFatSector_ * sectorSize_;
    const std::int64_t from = fatStart + firstCluster * fatBits_ / 8;
    const std::int64_t to = fatStart + (lastCluster * fatBits_ + fatBits_ + 7) / 8;
    ranges.emplace_back(from, to);
}

std::int64_t MetadataRecords::clusterBytes() const
{
    return kind_ == Kind::fat ? sectorsPerCluster_ * sectorSize_ : 0;
}

std::int64_t MetadataRecords::chainBytes(std::int64_t count) const
{
    return kind_ == Kind::fat ? (count * fatBits_ + 7) / 8 : 0;
}
