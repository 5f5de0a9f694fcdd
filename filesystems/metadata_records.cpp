#include "metadata_records.h"

#include "ext_superblock.h"
#include "little_endian.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {

// The library numbers FAT and exFAT files by the place of their directory entry: 0 to 2 are
// kept for itself, then every 32-byte entry from the first data sector on.
constexpr TSK_INUM_T fatFirstEntryInode = 3;
constexpr std::int64_t fatEntrySize = 32;
constexpr unsigned char exfatStreamEntry = 0xc0; // in use, stream extension
constexpr unsigned char exfatNoFatChain = 0x02;

// ext4 keeps the root of a file's extent tree in the inode's 60 bytes of block pointers.
constexpr std::size_t extentRootBytes = 60;
constexpr std::size_t extentEntryBytes = 12; // and the header's size
constexpr std::uint64_t extentMagic = 0xf30a;
constexpr unsigned extentMaximumDepth = 5; // as the kernel allows

template <size_t N>
bool readAt(TSK_FS_INFO* fs, std::int64_t offset, std::array<unsigned char, N>& out)
{
    return tsk_fs_read(fs, offset, reinterpret_cast<char*>(out.data()), N)
        == static_cast<ssize_t>(N);
}

template <size_t N>
std::uint64_t little(const std::array<unsigned char, N>& bytes, size_t at, int width)
{
    return ::little(bytes.data() + at, width);
}

} // namespace

MetadataRecords::MetadataRecords(TSK_FS_INFO* fs)
    : fs_(fs)
    , base_(fs->offset)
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
    std::array<unsigned char, 1024> bytes {};
    if (!readAt(fs, 1024, bytes))
        return;
    // The filesystem opened with these counts checked against its volume; they are read again
    // here, and checked against the copy, before the descriptors are allocated for.
    const std::optional<ExtSuperblock> super = ExtSuperblock::parse(bytes.data());
    if (!super || fs->img_info->size < fs->offset
        || !super->fault(static_cast<std::uint64_t>(fs->img_info->size - fs->offset)).empty())
        return;
    inodesPerGroup_ = static_cast<std::uint32_t>(super->inodesPerGroup);
    inodeSize_ = static_cast<std::uint32_t>(super->inodeSize);
    const std::uint64_t descriptorSize = super->descriptorSize;
    const std::uint64_t groups = super->groups;
    // The descriptors follow the superblock's block, one after the other.
    const std::int64_t tableAt = static_cast<std::int64_t>(super->descriptorsAt());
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
    if (shift < 9 || shift > 12 || shift + boot[109] > 25) // clusters of 32 MiB at most
        return;
    sectorSize_ = std::int64_t(1) << shift;
    sectorsPerCluster_ = std::int64_t(1) << boot[109];
    firstFatSector_ = static_cast<std::int64_t>(little(boot, 80, 4));
    firstDataSector_ = static_cast<std::int64_t>(little(boot, 88, 4));
    firstClusterSector_ = firstDataSector_;
    fatBits_ = 32;
    kind_ = Kind::exfat;
    exfatClusters_ = little(boot, 92, 4);
    findExfatStructures(little(boot, 96, 4));
}

std::int64_t MetadataRecords::exfatClusterAt(std::uint64_t cluster) const
{
    return (firstClusterSector_ + static_cast<std::int64_t>(cluster - 2) * sectorsPerCluster_)
        * sectorSize_;
}

// The bitmap's (0x81) and up-case table's (0x82) entries are among the first a formatter writes
// in the root folder: they are looked for in its first cluster, before the entry that ends it.
void MetadataRecords::findExfatStructures(std::uint64_t rootCluster)
{
    if (rootCluster < 2 || rootCluster >= exfatClusters_ + 2)
        return;
    std::array<unsigned char, 32> entry {};
    const std::int64_t first = exfatClusterAt(rootCluster);
    const std::int64_t end = first + sectorsPerCluster_ * sectorSize_;
    for (std::int64_t at = first; at < end && exfatStructures_.size() < 2; at += fatEntrySize) {
        if (!readAt(fs_, at, entry) || entry[0] == 0)
            break;
        if (entry[0] == 0x81 || entry[0] == 0x82)
            exfatStructures_.push_back({little(entry, 20, 4), little(entry, 24, 8)});
    }
}

void MetadataRecords::addVolumeStructures(std::vector<Range>& ranges) const
{
    const std::int64_t clusterBytes = sectorsPerCluster_ * sectorSize_;
    const std::int64_t fatStart = base_ + firstFatSector_ * sectorSize_;
    for (const Structure& structure : exfatStructures_) {
        std::uint64_t cluster = structure.firstCluster;
        // A chain no longer than the heap: a looping FAT cannot keep the walk.
        const std::uint64_t clusters = std::min(exfatClusters_,
            (structure.bytes + static_cast<std::uint64_t>(clusterBytes) - 1)
                / static_cast<std::uint64_t>(clusterBytes));
        for (std::uint64_t i = 0; i < clusters && cluster >= 2 && cluster < exfatClusters_ + 2;
             ++i) {
            const std::int64_t at = base_ + exfatClusterAt(cluster);
            const std::int64_t length = std::min<std::int64_t>(
                clusterBytes, static_cast<std::int64_t>(structure.bytes - i * clusterBytes));
            ranges.emplace_back(at, at + length);
            const std::int64_t entry = fatStart + static_cast<std::int64_t>(cluster) * 4;
            ranges.emplace_back(entry, entry + 4);
            std::array<unsigned char, 4> next {};
            if (!readAt(fs_, entry - base_, next)) {
                tsk_error_reset();
                break;
            }
            cluster = little(next, 0, 4);
        }
    }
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

void MetadataRecords::addLayout(const TSK_FS_FILE* file, std::vector<Range>& ranges) const
{
    const TSK_FS_META* meta = file->meta;
    if (kind_ != Kind::ext || !meta || meta->content_type != TSK_FS_META_CONTENT_TYPE_EXT4_EXTENTS
        || !meta->content_ptr || meta->content_len < extentRootBytes)
        return;
    // Every node holds at least one extent or index entry, so a tree has no more nodes than the
    // file has blocks: a crafted tree cannot make the walk read more than that.
    std::int64_t nodesLeft = std::max<std::int64_t>(meta->size, 0) / blockSize_ + 1;
    addExtentNodes(static_cast<const unsigned char*>(meta->content_ptr), extentRootBytes,
        extentMaximumDepth, nodesLeft, ranges);
}

// An extent tree's node: a 12-byte header (magic, entries, room, depth), then 12-byte entries.
// A node of depth d > 0 holds index entries that name the blocks of its children, nodes of depth
// d - 1; a node of depth 0 holds the extents themselves.
void MetadataRecords::addExtentNodes(const unsigned char* node, std::size_t nodeBytes,
    unsigned maximumDepth, std::int64_t& nodesLeft, std::vector<Range>& ranges) const
{
    const auto field = [node](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(node[at + static_cast<std::size_t>(i)]) << (8 * i);
        return value;
    };
    const std::uint64_t depth = field(6, 2);
    // Depth falls by one at each level, which keeps a crafted tree from looping.
    if (field(0, 2) != extentMagic || depth == 0 || depth > maximumDepth)
        return;
    const std::size_t entries
        = std::min<std::size_t>(field(2, 2), (nodeBytes - extentEntryBytes) / extentEntryBytes);
    std::vector<unsigned char> child(depth > 1 ? static_cast<std::size_t>(blockSize_) : 0);
    for (std::size_t i = 0; i < entries && nodesLeft > 0; ++i) {
        const std::size_t at = extentEntryBytes * (i + 1);
        const std::uint64_t block = field(at + 4, 4) | field(at + 8, 2) << 32;
        if (block >= fs_->block_count)
            continue;
        --nodesLeft;
        const std::int64_t from = base_ + static_cast<std::int64_t>(block) * blockSize_;
        ranges.emplace_back(from, from + blockSize_);
        // Leaves (depth 0) hold extents only: they need not be read.
        if (depth > 1
            && tsk_fs_read_block(fs_, block, reinterpret_cast<char*>(child.data()), child.size())
                == static_cast<ssize_t>(child.size()))
            addExtentNodes(
                child.data(), child.size(), static_cast<unsigned>(depth - 1), nodesLeft, ranges);
        tsk_error_reset();
    }
}

std::array<unsigned char, 2> MetadataRecords::entryStart(TSK_INUM_T inum, int next) const
{
    std::array<unsigned char, 2> start {};
    if (inum < fatFirstEntryInode)
        return start;
    const std::int64_t at = firstDataSector_ * sectorSize_
        + static_cast<std::int64_t>(inum - fatFirstEntryInode + next) * fatEntrySize;
    if (!readAt(fs_, at, start))
        start = {};
    tsk_error_reset();
    return start;
}

bool MetadataRecords::usesChain(TSK_INUM_T inum) const
{
    if (kind_ == Kind::fat)
        return true;
    if (kind_ != Kind::exfat)
        return false;
    if (inum < fatFirstEntryInode)
        return true; // the root folder
    // The stream extension entry follows the file entry; its flags' second bit is NoFatChain.
    // The volume's own entries stand alone and are followed by other kinds.
    const std::array<unsigned char, 2> stream = entryStart(inum, 1);
    return stream[0] != exfatStreamEntry || (stream[1] & exfatNoFatChain) == 0;
}

bool MetadataRecords::isVolumeEntry(TSK_INUM_T inum) const
{
    if (kind_ != Kind::exfat)
        return false;
    switch (entryStart(inum, 0)[0]) {
    case 0x81: // allocation bitmap
    case 0x82: // up-case table
    case 0x83: // volume label
    case 0xa0: // volume GUID
    case 0xa1: // TexFAT padding
        return true;
    default:
        return false;
    }
}

void MetadataRecords::addChain(
    TSK_DADDR_T address, TSK_DADDR_T blockCount, std::vector<Range>& ranges) const
{
    if ((kind_ != Kind::fat && kind_ != Kind::exfat) || blockCount == 0)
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
