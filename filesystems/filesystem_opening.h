#pragma once

#include "copy_image.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct TSK_FS_INFO;

// Opening a copy's filesystems with The Sleuth Kit's library, shared by the walks that read
// them: where the filesystems lie, and a filesystem opened, with its boot sector's backup when
// need be.

// The library's last error as one line, and the error cleared.
std::string libraryError();

struct FilesystemCloser
{
    void operator()(TSK_FS_INFO* fs) const;
};
using Filesystem = std::unique_ptr<TSK_FS_INFO, FilesystemCloser>;

// A filesystem opened from the copy. When its boot sector would not open, backupImage is the
// copy with a backup in its place, which the filesystem reads through (it must outlive fs), and
// usedBackup says which backup. fs is empty when neither opened, with the reason; refused says
// that the reason is a filesystem found whose counts its volume cannot hold (an ext superblock
// counting more blocks than the volume has), worth saying even where no filesystem was looked
// for.
struct OpenedFilesystem
{
    std::unique_ptr<CopyImage> backupImage;
    Filesystem fs;
    std::string usedBackup;
    std::string reason;
    bool refused = false;
};

// Which filesystems to look for: any the library knows, or FAT, exFAT, ext2/3/4 and NTFS only.
enum class FilesystemKinds { any, usedSpaceKnown };

// What a copy that the rescue is still making holds at the start of a volume (its first 64 KiB,
// which the library reads at once), and so how far a look at it may read:
// - notRead: the copy does not reach there yet. The start alone is read: the rescue reads it,
//   and the next look goes on from what it holds.
// - blank: its first 4 KiB are zeros, as a read that failed leaves them, or as nothing was ever
//   written there: the backups of what was there are looked for, wherever they lie (a GPT's
//   backup table and NTFS's boot sector at the end, ext's superblock further in).
// - written: only what it names is looked into; backups only within what the copy holds, so
//   that a source with no filesystem is not read out of order.
enum class VolumeStart { notRead, blank, written };
VolumeStart volumeStartOf(const CopyImage& copy, std::int64_t offset);

// Opens the filesystem at offset in the copy, spanning length bytes; reads through a backup go
// to the copy's read observer too. A volume whose start the copy does not hold yet is only
// read there (VolumeStart).
OpenedFilesystem openFilesystem(const CopyImage& copy, std::int64_t offset, std::int64_t length,
    FilesystemKinds kinds = FilesystemKinds::any);

// Where a filesystem may lie: a partition, or the whole copy.
struct CopyVolume
{
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::string name; // "Partition 2" (the second allocated one), empty for the whole copy
};

// Calls visit for each allocated partition of the copy's MBR or GPT table, then for the whole
// copy when no partition held a filesystem (visit returns whether its volume held one): a table
// whose partitions hold nothing readable may be a filesystem's own first sector (a FAT boot
// sector looks like an MBR). Hands onTable each byte range the partition table itself takes, a
// GPT's backup at the end too. A GPT is looked for (its backup at the copy's end when the first
// sectors lost it) only where the start names one or is blank, or the copy holds its end;
// nothing is visited while the copy does not hold its start (VolumeStart).
void visitVolumes(const CopyImage& copy, const std::function<bool(const CopyVolume&)>& visit,
    const std::function<void(std::int64_t offset, std::int64_t length)>& onTable = {});
