#include "filesystem_tree.h"

#include "copy_image.h"
#include "filesystem_opening.h"
#include "report_lines.h"
#include "tsk_handles.h"

#include <algorithm>
#include <exception>

namespace {

// A folder tree deeper than this is a loop or a forgery: no user's files lie so deep.
constexpr int deepestFolder = 256;
// Sentences a filesystem's walk gathers, at most; the rest are counted.
constexpr std::size_t mostNotes = 100;

// A folder as its record or its name in the folder above says: a record lost says nothing.
bool isFolder(const TSK_FS_FILE* file)
{
    return (file->meta && TSK_FS_IS_DIR_META(file->meta->type))
        || (file->name && TSK_FS_IS_DIR_NAME(file->name->type));
}

// Adds [pos, pos + size) after the last range, joined with it when they touch.
void addInOrder(std::vector<ByteRange>& ranges, std::int64_t pos, std::int64_t size)
{
    if (size <= 0)
        return;
    if (!ranges.empty() && ranges.back().end() == pos) {
        ranges.back().size += size;
        return;
    }
    ranges.push_back({pos, size});
}

} // namespace

FilesystemTree::FilesystemTree(TSK_FS_INFO* fs, std::string prefix)
    : fs_(fs)
    , records_(fs)
    , prefix_(std::move(prefix))
{ }

std::string FilesystemTree::rootPath() const
{
    return prefix_.empty() ? "/" : prefix_;
}

void FilesystemTree::note(std::string sentence)
{
    if (notes_.size() < mostNotes)
        notes_.push_back(std::move(sentence));
    else
        ++notesDropped_;
}

std::vector<std::string> FilesystemTree::takeNotes()
{
    if (cutEntries_ > 0)
        notes_.push_back(std::to_string(cutEntries_) + " files or folders lie in more than "
            + std::to_string(listing_limits::maxRangesPerEntry)
            + " pieces: they are listed with their first ones only.");
    cutEntries_ = 0;
    if (notesDropped_ > 0)
        notes_.push_back(std::to_string(notesDropped_) + " more notes like these are left out.");
    notesDropped_ = 0;
    return std::exchange(notes_, {});
}

ListedEntry FilesystemTree::entryOf(TSK_INUM_T inum, const std::string& path, bool folder) const
{
    const File file {tsk_fs_file_open_meta(fs_, nullptr, inum)};
    ListedEntry entry;
    if (file)
        entry = entryOf(file.get(), path, folder);
    else {
        entry.path = path;
        entry.kind = folder ? ListedEntry::Kind::folder : ListedEntry::Kind::file;
        std::vector<MetadataRecords::Range> record;
        records_.addRecord(inum, record);
        for (const auto& [begin, end] : record)
            entry.records.push_back({begin, end - begin});
        entry.records = mergedRanges(std::move(entry.records));
    }
    tsk_error_reset();
    return entry;
}

ListedEntry FilesystemTree::entryOf(TSK_FS_FILE* file, const std::string& path, bool folder) const
{
    ListedEntry entry;
    entry.path = path;
    entry.kind = folder ? ListedEntry::Kind::folder : ListedEntry::Kind::file;
    const TSK_FS_META* meta = file->meta;
    std::vector<MetadataRecords::Range> records;
    const TSK_INUM_T inum = meta ? meta->addr : file->name ? file->name->meta_addr : 0;
    records_.addRecord(inum, records);
    bool cut = false;
    if (meta) {
        entry.size = std::max<std::int64_t>(meta->size, 0);
        // FAT's dates start in 1980: a time of 0 is one the filesystem does not keep (its
        // root folder's).
        const bool fat = TSK_FS_TYPE_ISFAT(fs_->ftype) || fs_->ftype == TSK_FS_TYPE_EXFAT;
        if (!(fat && meta->mtime == 0))
            entry.modified = static_cast<std::int64_t>(meta->mtime);
        // A file's data is its default attribute (NTFS's unnamed $DATA); a folder's listing all
        // its attributes outside the record (NTFS's index allocation and its bitmap).
        const TSK_FS_ATTR* data = folder ? nullptr : tsk_fs_file_attr_get(file);
        const bool chained = records_.usesChain(inum);
        const int count = tsk_fs_file_attr_getsize(file);
        for (int i = 0; i < count; ++i) {
            const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get_idx(file, i);
            if (!attribute || !(attribute->flags & TSK_FS_ATTR_NONRES))
                continue; // resident: it lies in the record
            // ext4's extent tree nodes are added by MetadataRecords::addLayout; the library's
            // runs of them give lengths in bytes.
            if (attribute->type == TSK_FS_ATTR_TYPE_UNIX_EXTENT)
                continue;
            // ext2/3's indirect blocks, listed without a size of their own, and NTFS's attribute
            // list say where the data lies; another attribute of a file (a named stream) is not
            // its data.
            const bool place = attribute->type == TSK_FS_ATTR_TYPE_UNIX_INDIR
                || attribute->type == TSK_FS_ATTR_TYPE_NTFS_ATTRLIST;
            if (!place && !folder && attribute != data)
                continue;
            forEachStoredRun(fs_, attribute, !place,
                [&](std::int64_t at, std::int64_t length, const TSK_FS_ATTR_RUN& run) {
                    if (place)
                        records.emplace_back(at, at + length);
                    else if (static_cast<std::int64_t>(entry.data.size())
                        < listing_limits::maxRangesPerEntry)
                        addInOrder(entry.data, at, length);
                    else
                        cut = true;
                    if (chained)
                        records_.addChain(run.addr, run.len, records);
                });
        }
        records_.addLayout(file, records);
    }
    std::vector<ByteRange> merged;
    merged.reserve(records.size());
    for (const auto& [begin, end] : records)
        merged.push_back({begin, end - begin});
    entry.records = mergedRanges(std::move(merged));
    if (static_cast<std::int64_t>(entry.records.size()) > listing_limits::maxRangesPerEntry) {
        entry.records.resize(listing_limits::maxRangesPerEntry);
        cut = true;
    }
    if (cut)
        ++cutEntries_;
    return entry;
}

bool isOwnEntry(
    const TSK_FS_INFO* fs, const MetadataRecords& records, const TSK_FS_NAME* name, bool atRoot)
{
    if (name->type == TSK_FS_NAME_TYPE_VIRT || name->type == TSK_FS_NAME_TYPE_VIRT_DIR)
        return true;
    if (atRoot && records.isVolumeEntry(name->meta_addr))
        return true;
    if (atRoot && TSK_FS_TYPE_ISNTFS(fs->ftype) && name->name[0] == '$')
        return true;
    // A FAT volume's label, listed as "LABEL (Volume Label Entry)" without a short name.
    return TSK_FS_TYPE_ISFAT(fs->ftype)
        && std::string_view(name->name).ends_with(" (Volume Label Entry)")
        && (!name->shrt_name || name->shrt_name[0] == '\0');
}

bool FilesystemTree::walk(TSK_INUM_T inum, const std::string& path, const Visit& visit)
{
    const bool root = inum == fs_->root_inum;
    if (root || !walked_.count(inum)) {
        const File self {tsk_fs_file_open_meta(fs_, nullptr, inum)};
        tsk_error_reset();
        return walkFolder(inum, self.get(), path, root ? 0 : 1, visit);
    }
    return true;
}

bool FilesystemTree::walkFolder(TSK_INUM_T inum, const TSK_FS_FILE* self, const std::string& path,
    int depth, const Visit& visit)
{
    walked_.insert(inum);
    ListedEntry entry
        = self ? entryOf(const_cast<TSK_FS_FILE*>(self), path, true) : entryOf(inum, path, true);
    // A record that does not say it is a folder's (a lost one reads as zeros) says nothing of
    // where the listing lies: the library would list it as empty.
    if (!self || !self->meta || !TSK_FS_IS_DIR_META(self->meta->type)) {
        note("The listing of \"" + path
            + "\" could not be read: its record does not say it is a folder's.");
        entry.kind = ListedEntry::Kind::unlisted;
        return visit(entry);
    }
    // The library takes time that grows with the square of a folder's entries to read it: a
    // folder find() has read already is not read again.
    Folder folder;
    if (const auto kept = kept_.find(inum); kept != kept_.end()) {
        folder = std::move(kept->second);
        kept_.erase(kept);
    } else
        folder.reset(tsk_fs_dir_open_meta(fs_, inum));
    if (!folder) {
        note("The listing of \"" + path + "\" could not be read: " + libraryError() + ".");
        entry.kind = ListedEntry::Kind::unlisted;
        return visit(entry);
    }
    tsk_error_reset();
    if (!visit(entry))
        return false;
    const std::size_t count = tsk_fs_dir_getsize(folder.get());
    const std::string inside = path == "/" ? path : path + "/";
    for (std::size_t i = 0; i < count; ++i) {
        const File file {tsk_fs_dir_get(folder.get(), i)};
        if (!file || !file->name) {
            tsk_error_reset();
            continue;
        }
        const TSK_FS_NAME* name = file->name;
        if (TSK_FS_ISDOT(name->name) || (name->flags & TSK_FS_NAME_FLAG_UNALLOC)
            || isOwnEntry(fs_, records_, name, depth == 0)) {
            tsk_error_reset();
            continue;
        }
        const std::string childPath = inside + name->name;
        if (!isFolder(file.get())) {
            const bool more = visit(entryOf(file.get(), childPath, false));
            tsk_error_reset();
            if (!more)
                return false;
            continue;
        }
        const TSK_INUM_T child = file->meta ? file->meta->addr : name->meta_addr;
        if (depth + 1 >= deepestFolder || walked_.count(child)) {
            note("\"" + childPath + "\" "
                + (walked_.count(child) ? "is a folder met before: the filesystem loops."
                                        : "lies more than " + std::to_string(deepestFolder)
                            + " folders deep, which only a damaged filesystem makes."));
            ListedEntry looped = entryOf(file.get(), childPath, true);
            looped.kind = ListedEntry::Kind::unlisted;
            if (!visit(looped))
                return false;
            continue;
        }
        if (!walkFolder(child, file.get(), childPath, depth + 1, visit))
            return false;
        tsk_error_reset();
    }
    return true;
}

const std::unordered_map<std::string, FilesystemTree::Named>* FilesystemTree::namesIn(
    TSK_INUM_T inum)
{
    auto [at, fresh] = names_.try_emplace(inum);
    if (fresh) {
        if (Folder folder {tsk_fs_dir_open_meta(fs_, inum)}) {
            auto& names = at->second.emplace();
            const std::size_t count = tsk_fs_dir_getsize(folder.get());
            for (std::size_t i = 0; i < count; ++i) {
                const TSK_FS_NAME* name = tsk_fs_dir_get_name(folder.get(), i);
                if (!name || !name->name || TSK_FS_ISDOT(name->name)
                    || (name->flags & TSK_FS_NAME_FLAG_UNALLOC)
                    || isOwnEntry(fs_, records_, name, inum == fs_->root_inum))
                    continue;
                names.try_emplace(
                    name->name, Named {name->meta_addr, TSK_FS_IS_DIR_NAME(name->type)});
            }
            // The last folder of a path is walked next when it is one asked for.
            kept_.clear();
            kept_.emplace(inum, std::move(folder));
        }
        tsk_error_reset();
    }
    return at->second ? &*at->second : nullptr;
}

std::optional<FilesystemTree::Found> FilesystemTree::find(std::string_view path, const Visit& onWay)
{
    if (!path.starts_with(prefix_))
        return std::nullopt;
    path.remove_prefix(prefix_.size());
    if (!path.empty() && path.front() != '/')
        return std::nullopt; // "Partition 10" is no path of "Partition 1"
    Found found {fs_->root_inum, true, rootPath()};
    while (!path.empty()) {
        while (path.starts_with('/'))
            path.remove_prefix(1);
        if (path.empty())
            break;
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
        if (!found.folder)
            return std::nullopt; // a file's name with more after it
        const auto* names = namesIn(found.inum);
        const auto named = names ? names->find(name) : decltype(names->end()) {};
        if (!names || named == names->end())
            return std::nullopt;
        if (!onWay(entryOf(found.inum, found.path, true)))
            return std::nullopt;
        found.inum = named->second.inum;
        found.path = (found.path == "/" ? "/" : found.path + "/") + name;
        // The name's type may be unknown (ext2 without file types): the record says.
        found.folder = named->second.folder;
        if (!found.folder) {
            const File file {tsk_fs_file_open_meta(fs_, nullptr, found.inum)};
            found.folder = file && file->meta && TSK_FS_IS_DIR_META(file->meta->type);
            tsk_error_reset();
        }
    }
    return found;
}

namespace {

// Lines waiting to go to the parent, so that a hundred thousand entries do not cost a write
// each. They go before each read of the copy: a read that crashes the library loses none of the
// entries found before it.
class PendingLines
{
public:
    explicit PendingLines(const EmitLine& emit)
        : emit_(emit)
    { }

    void add(const std::string& lines)
    {
        pending_ += lines;
        if (pending_.size() >= 65536)
            flush();
    }

    void flush()
    {
        if (pending_.empty())
            return;
        emit_(pending_);
        pending_.clear();
    }

    // Set while a filesystem's entries are walked: a test's crash counts the reads of the
    // entries, not those that found the filesystem (the end of the copy is read for a partition
    // table's backup).
    bool walking = false;

private:
    const EmitLine& emit_;
    std::string pending_;
};

// Lists one volume; returns whether it held a filesystem. A partition that holds none the
// library can read goes to unreadable, an unlisted entry: what it holds cannot be known.
bool listVolume(const CopyImage& copy, const CopyVolume& volume, PendingLines& out,
    std::vector<ListedEntry>& unreadable)
{
    const OpenedFilesystem opened = openFilesystem(copy, volume.offset, volume.length);
    const std::string where = volume.name.empty() ? "The copy" : volume.name;
    if (!opened.fs) {
        if (!volume.name.empty() || opened.refused)
            out.add(report_lines::noteLine(
                where + " holds no filesystem Ombrix can read: " + opened.reason + "."));
        if (!volume.name.empty()) {
            ListedEntry entry;
            entry.kind = ListedEntry::Kind::unlisted;
            entry.path = volume.name;
            entry.size = volume.length;
            unreadable.push_back(std::move(entry));
        }
        return false;
    }
    const std::string type = tsk_fs_type_toname(opened.fs->ftype);
    out.add(report_lines::filesystemLine(volume.name.empty() ? type : volume.name + ": " + type));
    if (!opened.usedBackup.empty())
        out.add(report_lines::noteLine(where + ": its boot sector was unreadable; "
            + opened.usedBackup + " was used instead."));
    FilesystemTree tree(opened.fs.get(), volume.name);
    out.walking = true;
    tree.walkAll([&out](const ListedEntry& entry) {
        out.add(listing_lines::entryLines(entry));
        return true;
    });
    out.walking = false;
    for (const std::string& sentence : tree.takeNotes())
        out.add(report_lines::noteLine(sentence));
    return true;
}

} // namespace

void listCopyInChild(const std::string& copyPath, std::int64_t mapEnd,
    const std::function<void(std::int64_t)>& afterRead, const EmitLine& emit)
{
    PendingLines out(emit);
    try {
        CopyImage copy(copyPath, {}, mapEnd);
        copy.observeReads([&](std::int64_t offset, std::int64_t) {
            out.flush();
            if (afterRead && out.walking)
                afterRead(offset);
        });
        std::vector<ListedEntry> unreadable;
        bool wholeCopyRead = false;
        visitVolumes(copy, [&](const CopyVolume& volume) {
            const bool found = listVolume(copy, volume, out, unreadable);
            if (volume.name.empty())
                wholeCopyRead = found;
            return found;
        });
        // A filesystem over the whole copy means the partition table was none (a FAT boot
        // sector reads as one): its partitions were never there.
        if (!wholeCopyRead)
            for (const ListedEntry& entry : unreadable)
                out.add(listing_lines::entryLines(entry));
    } catch (const std::exception& error) {
        out.add(report_lines::failureLine(error.what()));
    }
    out.add(report_lines::doneLine());
    out.flush();
}
