#include "filesystem_opening.h"

#include "boot_backups.h"
#include "ext_superblock.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstring>
#include <optional>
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

std::uint64_t little(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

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

} // namespace

OpenedFilesystem openFilesystem(
    const CopyImage& copy, std::int64_t offset, std::int64_t length, FilesystemKinds kinds)
{
    OpenedFilesystem opened;
    std::string reason;
    if (TSK_FS_INFO* fs = openOfKind(copy.image(), offset, length, kinds, reason, opened.refused)) {
        opened.fs.reset(fs);
        return opened;
    }
    opened.reason = libraryError();
    if (!reason.empty())
        opened.reason = reason;
    for (BootBackup& backup : findBootBackups(copy, offset, length)) {
        auto patched = std::make_unique<CopyImage>(copy.path(), std::move(backup.patches));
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
    std::unique_ptr<TSK_VS_INFO, VolumesCloser> volumes(
        tsk_vs_open(copy.image(), 0, TSK_VS_TYPE_DETECT));
    tsk_error_reset();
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
