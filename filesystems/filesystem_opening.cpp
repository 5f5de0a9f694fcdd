#include "filesystem_opening.h"

#include "boot_backups.h"

#include <tsk/libtsk.h>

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

// The filesystem at offset of image, of any kind the library knows, or only of the kinds whose
// used space the program reads first. Asking for each of these alone spares the reads of every
// other kind's detection, which on a copy still blank would rescue scattered free space.
TSK_FS_INFO* openOfKind(TSK_IMG_INFO* image, std::int64_t offset, FilesystemKinds kinds)
{
    if (kinds == FilesystemKinds::any)
        return tsk_fs_open_img(image, offset, TSK_FS_TYPE_DETECT);
    for (const TSK_FS_TYPE_ENUM kind :
        {TSK_FS_TYPE_NTFS, TSK_FS_TYPE_FAT_DETECT, TSK_FS_TYPE_EXFAT, TSK_FS_TYPE_EXT_DETECT}) {
        if (TSK_FS_INFO* fs = tsk_fs_open_img(image, offset, kind)) {
            tsk_error_reset();
            return fs;
        }
    }
    return nullptr;
}

} // namespace

OpenedFilesystem openFilesystem(
    const CopyImage& copy, std::int64_t offset, std::int64_t length, FilesystemKinds kinds)
{
    OpenedFilesystem opened;
    if (TSK_FS_INFO* fs = openOfKind(copy.image(), offset, kinds)) {
        opened.fs.reset(fs);
        return opened;
    }
    opened.reason = libraryError();
    for (BootBackup& backup : findBootBackups(copy, offset, length)) {
        auto patched = std::make_unique<CopyImage>(copy.path(), std::move(backup.patches));
        patched->observeReads(copy.readObserver());
        if (TSK_FS_INFO* fs = openOfKind(patched->image(), offset, kinds)) {
            opened.backupImage = std::move(patched);
            opened.fs.reset(fs);
            opened.usedBackup = backup.description;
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
