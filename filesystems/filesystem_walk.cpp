#include "filesystem_walk.h"

#include "damaged_files.h"

#include "copy_image.h"
#include "damaged_file.h"
#include "filesystem_opening.h"
#include "hole_set.h"
#include "metadata_records.h"
#include "report_lines.h"
#include "tsk_handles.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

using Range = HoleSet::Range;
using Emit = std::function<void(const std::string&)>;

// One filesystem's walk: what it has seen, and how to judge a file.
class FilesystemWalk
{
public:
    FilesystemWalk(TSK_FS_INFO* fs, const HoleSet& holes, std::string prefix, const Emit& emit)
        : fs_(fs)
        , holes_(holes)
        , records_(fs)
        , prefix_(std::move(prefix))
        , emit_(emit)
        , ntfs_(TSK_FS_TYPE_ISNTFS(fs->ftype))
    { }

    void run()
    {
        if (File root {tsk_fs_file_open_meta(fs_, nullptr, fs_->root_inum)})
            judge(root.get(), fs_->root_inum, prefix_, true, volumeStructures());
        else {
            std::vector<Range> record = recordOf(fs_->root_inum);
            emitFile({prefix_, 0, holes_.bytesIn(record), true});
        }
        seen_.insert(fs_->root_inum);
        folders_[fs_->root_inum] = prefix_;
        tsk_error_reset();

        const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC
            | TSK_FS_DIR_WALK_FLAG_RECURSE | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
        if (tsk_fs_dir_walk(fs_, fs_->root_inum, flags, &FilesystemWalk::onName, this) != 0)
            emit_(report_lines::noteLine(
                "The folders of " + name() + " could not all be walked: " + libraryError() + "."));

        // Files whose folder was lost are found by their records alone; the program knows
        // where ext and NTFS keep theirs, and reading them is quick. FAT and exFAT keep theirs
        // in the folders themselves: the library would search every cluster for them.
        if (TSK_FS_TYPE_ISEXT(fs_->ftype) || ntfs_) {
            if (tsk_fs_meta_walk(fs_, fs_->first_inum, fs_->last_inum, TSK_FS_META_FLAG_ALLOC,
                    &FilesystemWalk::onRecord, this)
                != 0)
                emit_(report_lines::noteLine("The records of " + name()
                    + " could not all be read: " + libraryError() + "."));
        }
    }

private:
    std::string name() const
    {
        const std::string type = tsk_fs_type_toname(fs_->ftype);
        return prefix_.empty() ? "the " + type + " filesystem" : prefix_ + " (" + type + ")";
    }

    // exFAT's allocation bitmap and up-case table count for the volume, whose line is the
    // root's. Their clusters are found from the root folder's entries and the FAT, not from the
    // library: a bitmap that reads as zeros has it take every entry as unallocated.
    std::vector<Range> volumeStructures() const
    {
        std::vector<Range> ranges;
        records_.addVolumeStructures(ranges);
        return ranges;
    }

    std::vector<Range> recordOf(TSK_INUM_T inum) const
    {
        std::vector<Range> ranges;
        records_.addRecord(inum, ranges);
        return ranges;
    }

    static TSK_WALK_RET_ENUM onName(TSK_FS_FILE* file, const char* path, void* self)
    {
        static_cast<FilesystemWalk*>(self)->takeName(file, path);
        return TSK_WALK_CONT;
    }

    static TSK_WALK_RET_ENUM onRecord(TSK_FS_FILE* file, void* self)
    {
        static_cast<FilesystemWalk*>(self)->takeRecord(file);
        return TSK_WALK_CONT;
    }

    void takeName(TSK_FS_FILE* file, const char* parentPath)
    {
        const TSK_FS_NAME* name = file->name;
        if (!name || TSK_FS_ISDOT(name->name))
            return;
        const TSK_INUM_T inum = name->meta_addr;
        const bool firstTime = seen_.insert(inum).second;
        if (!firstTime || isOwnMetadata(name, parentPath) || isVolumeLabel(name))
            return;
        const bool folder = TSK_FS_IS_DIR_NAME(name->type)
            || (file->meta && TSK_FS_IS_DIR_META(file->meta->type));
        const std::string path = prefix_ + "/" + parentPath + name->name;
        if (folder)
            folders_[inum] = path;
        judge(file, inum, path, folder);
        // A failed read of one file's runs must not read as a failure of the next.
        tsk_error_reset();
    }

    void takeRecord(TSK_FS_FILE* file)
    {
        if (!file->meta)
            return;
        const TSK_INUM_T inum = file->meta->addr;
        if (seen_.count(inum) || isReservedRecord(inum) || file->meta->type == TSK_FS_META_TYPE_VIRT
            || file->meta->type == TSK_FS_META_TYPE_VIRT_DIR)
            return;
        seen_.insert(inum);
        std::string path;
        if (file->meta->name2) {
            const TSK_FS_META_NAME_LIST* known = file->meta->name2;
            const auto folder = folders_.find(known->par_inode);
            path = (folder != folders_.end()
                           ? folder->second
                           : prefix_ + "/(folder " + std::to_string(known->par_inode) + ")")
                + "/" + known->name;
        } else {
            path = prefix_ + "/(record " + std::to_string(inum) + ")";
        }
        judge(file, inum, path, TSK_FS_IS_DIR_META(file->meta->type));
        tsk_error_reset();
    }

    // NTFS's own files ($MFT, $Bitmap, and those under $Extend), exFAT's volume structures and
    // the library's virtual files ($FAT1, $MBR, $OrphanFiles): not the user's files.
    bool isOwnMetadata(const TSK_FS_NAME* name, const char* parentPath) const
    {
        if (name->type == TSK_FS_NAME_TYPE_VIRT || name->type == TSK_FS_NAME_TYPE_VIRT_DIR)
            return true;
        if (*parentPath == '\0' && records_.isVolumeEntry(name->meta_addr))
            return true; // counted with the root
        if (!ntfs_)
            return false;
        const std::string_view parent = parentPath;
        return (parent.empty() && name->name[0] == '$') || parent.starts_with("$Extend/");
    }

    // The library lists a FAT volume's label, a directory entry of its root, as a file named
    // "LABEL       (Volume Label Entry)": it is no file of the user's. A user's file of that
    // name has a long name, and so a short one beside it; the label has none.
    bool isVolumeLabel(const TSK_FS_NAME* name) const
    {
        constexpr std::string_view labelSuffix = " (Volume Label Entry)";
        return TSK_FS_TYPE_ISFAT(fs_->ftype) && std::string_view(name->name).ends_with(labelSuffix)
            && (!name->shrt_name || name->shrt_name[0] == '\0');
    }

    bool isReservedRecord(TSK_INUM_T inum) const
    {
        // ext keeps inodes 1 to 10 for itself; NTFS, records 0 to 23.
        return ntfs_ ? inum < 24 : inum < 11;
    }

    void judge(TSK_FS_FILE* file, TSK_INUM_T inum, const std::string& path, bool folder,
        std::vector<Range> ranges = {})
    {
        records_.addRecord(inum, ranges);
        bool unreadable = !file->meta;
        std::int64_t lostChain = 0;
        if (file->meta) {
            const int count = tsk_fs_file_attr_getsize(file);
            // The library counts no attributes when it cannot read the runs (its chain, extent
            // tree or attribute list is damaged); it says so in the state alone.
            unreadable = file->meta->attr_state != TSK_FS_META_ATTR_STUDIED;
            const bool chained = records_.usesChain(inum);
            for (int i = 0; i < count; ++i) {
                const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get_idx(file, i);
                addRuns(attribute, chained, ranges);
                if (chained)
                    lostChain += lostChainBytes(attribute);
            }
            records_.addLayout(file, ranges);
        }
        const std::int64_t bytes = holes_.bytesIn(ranges) + lostChain;
        if (bytes == 0 && !unreadable)
            return;
        const std::int64_t size = file->meta ? std::max<std::int64_t>(file->meta->size, 0) : 0;
        emitFile({path, size, bytes, folder});
    }

    // Adds the bytes an attribute's runs hold, up to its size (the last block's slack is no
    // part of the file), and when chained the FAT entries that link them.
    void addRuns(const TSK_FS_ATTR* attribute, bool chained, std::vector<Range>& ranges) const
    {
        if (!attribute || !(attribute->flags & TSK_FS_ATTR_NONRES))
            return; // resident data lies in the record, counted already
        // The library's runs of ext4's extent tree give each block's length in bytes, not in
        // blocks; the program walks the tree itself (MetadataRecords::addLayout).
        if (attribute->type == TSK_FS_ATTR_TYPE_UNIX_EXTENT)
            return;
        // ext2/3's indirect blocks are listed without a size of their own.
        const bool clip = attribute->type != TSK_FS_ATTR_TYPE_UNIX_INDIR;
        forEachStoredRun(fs_, attribute, clip,
            [&](std::int64_t at, std::int64_t length, const TSK_FS_ATTR_RUN& run) {
                ranges.emplace_back(at, at + length);
                if (chained)
                    records_.addChain(run.addr, run.len, ranges);
            });
    }

    // FAT: the bytes of the chain entries past a chain cut short by a hole in the FAT. The
    // library ends a chain at a lost (zeroed) entry, so the runs cover fewer clusters than the
    // file's size spans; the entries of the clusters it does not reach are lost with it.
    std::int64_t lostChainBytes(const TSK_FS_ATTR* attribute) const
    {
        const std::int64_t clusterBytes = records_.clusterBytes();
        if (clusterBytes <= 0 || !attribute || !(attribute->flags & TSK_FS_ATTR_NONRES)
            || attribute->size <= 0)
            return 0;
        std::int64_t covered = 0;
        const TSK_FS_ATTR_RUN* last = nullptr;
        for (const TSK_FS_ATTR_RUN* run = attribute->nrd.run; run; run = run->next) {
            if (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE))
                continue;
            covered += static_cast<std::int64_t>(run->len) * fs_->block_size;
            last = run;
        }
        const std::int64_t spanned = (attribute->size + clusterBytes - 1) / clusterBytes;
        const std::int64_t reached = (covered + clusterBytes - 1) / clusterBytes;
        if (!last || reached >= spanned)
            return 0;
        // A chain that ends on a rescued entry ends where the filesystem ended it.
        std::vector<Range> lastEntry;
        records_.addChain(last->addr + last->len - 1, 1, lastEntry);
        if (holes_.bytesIn(lastEntry) == 0)
            return 0;
        return records_.chainBytes(spanned - reached);
    }

    void emitFile(const DamagedFile& file) { emit_(report_lines::fileLine(file)); }

    TSK_FS_INFO* fs_;
    const HoleSet& holes_;
    MetadataRecords records_;
    std::string prefix_;
    const Emit& emit_;
    bool ntfs_;
    std::unordered_set<TSK_INUM_T> seen_;
    std::unordered_map<TSK_INUM_T, std::string> folders_; // paths of the folders walked
};

// Walks the filesystem at offset; prefix names its partition. Returns whether one was found.
// A partition whose filesystem cannot be read, and which touches holes, goes to lost as a file
// line of its own: none of its files can be named.
bool walkFilesystem(const CopyImage& copy, std::int64_t offset, std::int64_t length,
    const std::string& prefix, const HolesWhenNeeded& holes, const Emit& emit,
    std::vector<std::string>& lost)
{
    const OpenedFilesystem opened = openFilesystem(copy, offset, length);
    const std::string where = prefix.empty() ? "The copy" : prefix;
    if (!opened.fs) {
        if (!prefix.empty() || opened.refused)
            emit(report_lines::noteLine(
                where + " holds no filesystem Ombrix can read: " + opened.reason + "."));
        if (!prefix.empty()) {
            if (const std::int64_t bytes = holes().bytesIn(offset, offset + length); bytes > 0)
                lost.push_back(report_lines::fileLine({prefix, length, bytes, true}));
        }
        return false;
    }
    const std::string type = tsk_fs_type_toname(opened.fs->ftype);
    emit(report_lines::filesystemLine(prefix.empty() ? type : prefix + ": " + type));
    if (!opened.usedBackup.empty())
        emit(report_lines::noteLine(where + ": its boot sector was unreadable; " + opened.usedBackup
            + " was used instead."));
    FilesystemWalk(opened.fs.get(), holes(), prefix, emit).run();
    return true;
}

} // namespace

void walkCopy(const std::string& copyPath, std::int64_t mapEnd, const HolesWhenNeeded& holes,
    const Emit& emit)
{
    // A copy of a rescue that was stopped is shorter than the source: what lies past it is a hole.
    const CopyImage copy(copyPath, {}, mapEnd);
    std::vector<std::string> lostPartitions;
    bool wholeCopyRead = false;
    visitVolumes(copy, [&](const CopyVolume& volume) {
        const bool found = walkFilesystem(
            copy, volume.offset, volume.length, volume.name, holes, emit, lostPartitions);
        if (volume.name.empty())
            wholeCopyRead = found;
        return found;
    });
    // A filesystem over the whole copy means the partition table was none (a FAT boot sector
    // reads as one): its partitions were never there to be lost.
    if (!wholeCopyRead) {
        for (const std::string& line : lostPartitions)
            emit(line);
    }
    emit(report_lines::doneLine());
}

void walkForDamagedFiles(const std::string& copyPath, std::int64_t mapEnd,
    const HolesWhenNeeded& holes, const EmitLine& emit)
{
    try {
        walkCopy(copyPath, mapEnd, holes, emit);
    } catch (const std::exception& error) {
        emit(report_lines::failureLine(error.what()) + report_lines::doneLine());
    }
}
