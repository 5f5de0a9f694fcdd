#include "filesystem_opening.h"

#include "boot_backups.h"
#include "ext_superblock.h"
#include "little_endian.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

struct VolumesCloser
{
    void operator()(TSK_VS_INFO* volumes) const { tsk_vs_close(volumes); }
};

} // namespace

std::string libraryError()
{
    const char* text = tsk_error_get();
    std::string reason = text && *text ? text : "the library gave no reason";
    tsk_error_reset();
    // The library's messages may run over several lines.
    for (char& c : reason)
        if (c == '\n')
            c = ' ';
    while (!reason.empty() && reason.back() == ' ')
        reason.pop_back();
    return reason;
}

void FilesystemCloser::operator()(TSK_FS_INFO* fs) const
{
    tsk_fs_close(fs);
}

namespace {

// The vector's overload below would hide the shared one from the code in here.
using ::little;

// To open exFAT, the library looks for the allocation bitmap's entry by reading the cluster heap
// sector after sector from the root folder on, to the heap's end if it finds none. In a copy
// whose root folder is not rescued yet, its cluster still zeros, that is every cluster of the
// heap: the look would have the rescue read the free space first. The bitmap's entry is among
// the first a formatter writes in the root folder, so it is looked for there alone: in the root
// folder's first cluster, before the entry that ends the folder (type 0).
// Empty when the volume at offset is not exFAT or names its bitmap there; else why it is not
// opened as exFAT. The reads go through image, so the look reports them: the rescue reads the
// root folder's first sectors, and the next look finds the bitmap.
std::string exfatWithoutBitmap(TSK_IMG_INFO* image, std::int64_t offset)
{
    unsigned char boot[512];
    if (tsk_img_read(image, offset, reinterpret_cast<char*>(boot), sizeof boot) != sizeof boot
        || std::memcmp(boot + 3, "EXFAT   ", 8) != 0) {
        tsk_error_reset();
        return {};
    }
    const unsigned sectorShift = boot[108];
    const unsigned clusterShift = boot[109];
    if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25)
        return {}; // the library says what is wrong
    const std::uint64_t sectorSize = std::uint64_t(1) << sectorShift;
    const std::uint64_t heap = little(boot + 88, 4);
    const std::uint64_t clusters = little(boot + 92, 4);
    const std::uint64_t root = little(boot + 96, 4);
    if (root < 2 || root >= clusters + 2)
        return {};
    const auto sectorOf = [&](std::uint64_t cluster) {
        return heap + ((cluster - 2) << clusterShift);
    };
    const std::uint64_t heapEnd = sectorOf(clusters + 2); // one past its last sector
    const std::uint64_t first = sectorOf(root);
    const std::uint64_t end = std::min(first + (std::uint64_t(1) << clusterShift), heapEnd);
    const std::string where = "the exFAT root folder at byte "
        + std::to_string(offset + static_cast<std::int64_t>(first * sectorSize));
    std::vector<unsigned char> sector(sectorSize);
    for (std::uint64_t at = first; at < end; ++at) {
        if (tsk_img_read(image, offset + static_cast<TSK_OFF_T>(at * sectorSize),
                reinterpret_cast<char*>(sector.data()), sector.size())
            != static_cast<ssize_t>(sector.size())) {
            tsk_error_reset();
            return where + " could not be read";
        }
        for (std::size_t entry = 0; entry < sector.size(); entry += 32) {
            const unsigned char* e = sector.data() + entry;
            if (e[0] == 0x00)
                return where + " ends before it names its allocation bitmap";
            if (e[0] != 0x81)
                continue;
            // As the library takes it: within the heap, a bit for every cluster.
            const std::uint64_t bitmapCluster = little(e + 20, 4);
            const std::uint64_t bytes = little(e + 24, 8);
            if (bitmapCluster >= 2 && bitmapCluster < clusters + 2 && bytes >= (clusters + 7) / 8
                && sectorOf(bitmapCluster) + bytes / sectorSize + (bytes % sectorSize != 0)
                    <= heapEnd)
                return {};
        }
    }
    return where + " names no allocation bitmap in its first cluster";
}

// Empty when the volume at offset, length bytes long, holds no ext superblock or one whose
// counts a filesystem of that size can have; else why it is not opened as ext. The library
// sizes its walks by these counts, and the program allocates for the group descriptors.
std::string extBeyondItsVolume(TSK_IMG_INFO* image, std::int64_t offset, std::int64_t length)
{
    unsigned char bytes[1024];
    if (tsk_img_read(image, offset + 1024, reinterpret_cast<char*>(bytes), sizeof bytes)
        != sizeof bytes) {
        tsk_error_reset();
        return {};
    }
    const std::optional<ExtSuperblock> super = ExtSuperblock::parse(bytes);
    if (!super)
        return {};
    const std::string fault
        = super->fault(static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)));
    return fault.empty() ? fault : "its ext superblock " + fault;
}

// The filesystem at offset of image, of any kind the library knows, or only of the kinds whose
// used space the program reads first. Asking for each of these alone spares the reads of every
// other kind's detection, which on a copy still blank would rescue scattered free space. When
// none opens, reason says why if the library's last error would not; refused says that a
// filesystem was found but its counts are past what its volume can hold.
TSK_FS_INFO* openOfKind(TSK_IMG_INFO* image, std::int64_t offset, std::int64_t length,
    FilesystemKinds kinds, std::string& reason, bool& refused)
{
    const std::string noExt = extBeyondItsVolume(image, offset, length);
    // What opens is taken unless it is ext; when nothing opens, the superblock's fault says more
    // than the library's "cannot determine the type".
    const auto refuseExt = [&](TSK_FS_INFO* fs) -> TSK_FS_INFO* {
        if (noExt.empty() || (fs && !TSK_FS_TYPE_ISEXT(fs->ftype)))
            return fs;
        if (fs)
            tsk_fs_close(fs);
        reason = noExt;
        refused = true;
        return nullptr;
    };
    if (kinds == FilesystemKinds::any)
        return refuseExt(tsk_fs_open_img(image, offset, TSK_FS_TYPE_DETECT));
    const std::string noExfat = exfatWithoutBitmap(image, offset);
    for (const TSK_FS_TYPE_ENUM kind :
        {TSK_FS_TYPE_NTFS, TSK_FS_TYPE_FAT_DETECT, TSK_FS_TYPE_EXFAT, TSK_FS_TYPE_EXT_DETECT}) {
        // FAT's detection tries exFAT too.
        if (!noExfat.empty() && (kind == TSK_FS_TYPE_FAT_DETECT || kind == TSK_FS_TYPE_EXFAT))
            continue;
        if (kind == TSK_FS_TYPE_EXT_DETECT && !noExt.empty()) {
            reason = noExt;
            refused = true;
            return nullptr;
        }
        if (TSK_FS_INFO* fs = tsk_fs_open_img(image, offset, kind)) {
            tsk_error_reset();
            return fs;
        }
    }
    reason = noExfat;
    return nullptr;
}

// The library reads an image 64 KiB at a time: the start of a volume, as the look reads it.
constexpr std::int64_t startLength = 64 * 1024;
// A lost first sector of 4 KiB or less leaves this much of the start zeros in the copy.
constexpr std::int64_t blankLength = 4096;

// Reads the start of the volume at offset through the copy, for the rescue to read it too.
void readStart(const CopyImage& copy, std::int64_t offset)
{
    const std::int64_t length = std::clamp<std::int64_t>(copy.size() - offset, 0, startLength);
    std::vector<char> bytes(static_cast<std::size_t>(length));
    copy.read(offset, bytes.data(), length);
}

// Whether the copy's first sectors name a GPT: a protective MBR's partition of type 0xEE, or a
// GPT header at the second sector of any size the library tries.
bool namesGpt(const CopyImage& copy)
{
    std::vector<char> start(static_cast<std::size_t>(std::min(copy.size(), startLength)));
    if (copy.read(0, start.data(), static_cast<std::int64_t>(start.size()))
        != static_cast<std::int64_t>(start.size()))
        return false;
    const auto at = [&](std::size_t offset) { return static_cast<unsigned char>(start[offset]); };
    if (start.size() >= 512 && at(510) == 0x55 && at(511) == 0xaa)
        for (std::size_t entry = 446; entry < 510; entry += 16)
            if (at(entry + 4) == 0xee)
                return true;
    for (std::size_t sector = 512; sector <= 8192; sector *= 2)
        if (sector + 8 <= start.size() && std::memcmp(start.data() + sector, "EFI PART", 8) == 0)
            return true;
    return false;
}

std::uint64_t little(const std::vector<char>& bytes, std::size_t at, int count)
{
    return little(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
}

// A GPT keeps a backup of its header and its table at the disk's end, which the library does
// not name: the table's header at the second sector names where it lies. Empty when the header
// is not there, or names a table larger than any GPT's.
std::pair<std::int64_t, std::int64_t> gptBackup(const CopyImage& copy, std::int64_t sectorSize)
{
    std::vector<char> header(92);
    if (copy.read(sectorSize, header.data(), 92) != 92
        || std::memcmp(header.data(), "EFI PART", 8) != 0)
        return {0, 0};
    const std::uint64_t backupSector = little(header, 32, 8);
    const std::uint64_t entries = little(header, 80, 4);
    const std::uint64_t entrySize = little(header, 84, 4);
    const std::uint64_t tableBytes = entries * entrySize;
    const auto sectors = static_cast<std::uint64_t>(copy.size() / sectorSize);
    if (tableBytes > (1 << 20) || backupSector >= sectors)
        return {0, 0};
    const std::uint64_t tableSectors
        = (tableBytes + static_cast<std::uint64_t>(sectorSize) - 1) / sectorSize;
    const std::uint64_t first = backupSector > tableSectors ? backupSector - tableSectors : 0;
    return {static_cast<std::int64_t>(first) * sectorSize,
        static_cast<std::int64_t>(backupSector + 1 - first) * sectorSize};
}

} // namespace

VolumeStart volumeStartOf(const CopyImage& copy, std::int64_t offset)
{
    if (copy.held() < std::min(offset + startLength, copy.size()))
        return VolumeStart::notRead;
    const std::int64_t length = std::clamp<std::int64_t>(copy.size() - offset, 0, blankLength);
    std::vector<char> start(static_cast<std::size_t>(length));
    if (copy.read(offset, start.data(), length) != length)
        return VolumeStart::written; // the library will say what is wrong
    return std::all_of(start.begin(), start.end(), [](char c) { return c == 0; })
        ? VolumeStart::blank
        : VolumeStart::written;
}

OpenedFilesystem openFilesystem(
    const CopyImage& copy, std::int64_t offset, std::int64_t length, FilesystemKinds kinds)
{
    OpenedFilesystem opened;
    const VolumeStart start = volumeStartOf(copy, offset);
    if (start == VolumeStart::notRead) {
        readStart(copy, offset);
        opened.reason = "its first sectors are not rescued yet";
        return opened;
    }
    std::string reason;
    if (TSK_FS_INFO* fs = openOfKind(copy.image(), offset, length, kinds, reason, opened.refused)) {
        opened.fs.reset(fs);
        return opened;
    }
    opened.reason = libraryError();
    if (!reason.empty())
        opened.reason = reason;
    const std::int64_t readUpTo = start == VolumeStart::blank ? copy.size() : copy.held();
    for (BootBackup& backup : findBootBackups(copy, offset, length, readUpTo)) {
        auto patched
            = std::make_unique<CopyImage>(copy.path(), std::move(backup.patches), copy.size());
        patched->observeReads(copy.readObserver());
        bool refused = false;
        if (TSK_FS_INFO* fs
            = openOfKind(patched->image(), offset, length, kinds, reason, refused)) {
            opened.backupImage = std::move(patched);
            opened.fs.reset(fs);
            opened.usedBackup = backup.description;
            opened.refused = false;
            return opened;
        }
        tsk_error_reset();
    }
    return opened;
}

void visitVolumes(const CopyImage& copy, const std::function<bool(const CopyVolume&)>& visit,
    const std::function<void(std::int64_t offset, std::int64_t length)>& onTable)
{
    const VolumeStart start = volumeStartOf(copy, 0);
    if (start == VolumeStart::notRead) {
        readStart(copy, 0);
        return;
    }
    // The library looks for a GPT's backup table at the copy's end when the start holds none.
    // Where the start names no GPT and is not blank, that would read what the rescue has not got
    // to yet: the library's search goes no further than the copy holds.
    std::optional<CopyImage> heldPart;
    TSK_IMG_INFO* image = copy.image();
    if (copy.held() < copy.size() && start == VolumeStart::written && !namesGpt(copy)) {
        heldPart.emplace(copy.path(), std::vector<CopyImage::Patch> {}, copy.size());
        heldPart->observeReads(copy.readObserver());
        heldPart->limitReads(copy.held());
        image = heldPart->image();
    }
    std::unique_ptr<TSK_VS_INFO, VolumesCloser> volumes(tsk_vs_open(image, 0, TSK_VS_TYPE_DETECT));
    tsk_error_reset();
    if (volumes && volumes->vstype == TSK_VS_TYPE_GPT && !volumes->is_backup && onTable) {
        const auto [offset, length] = gptBackup(copy, volumes->block_size);
        if (length > 0)
            onTable(offset, length);
    }
    bool partitionWithFilesystem = false;
    if (volumes) {
        int number = 0;
        for (TSK_PNUM_T i = 0; i < volumes->part_count; ++i) {
            const TSK_VS_PART_INFO* part = tsk_vs_part_get(volumes.get(), i);
            if (!part)
                continue;
            const std::int64_t offset
                = static_cast<std::int64_t>(part->start) * volumes->block_size;
            const std::int64_t length = static_cast<std::int64_t>(part->len) * volumes->block_size;
            if ((part->flags & TSK_VS_PART_FLAG_META) && onTable)
                onTable(offset, length);
            if (!(part->flags & TSK_VS_PART_FLAG_ALLOC))
                continue;
            ++number;
            if (visit({offset, length, "Partition " + std::to_string(number)}))
                partitionWithFilesystem = true;
        }
    }
    if (!partitionWithFilesystem)
        visit({0, copy.size(), {}});
}
