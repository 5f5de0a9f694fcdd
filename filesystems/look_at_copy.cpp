#include "probe_filesystems.h"

#include "copy_image.h"
#include "ext_superblock.h"
#include "filesystem_opening.h"
#include "filesystem_tree.h"
#include "tsk_handles.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

// The look at a copy, the side of it that the walk program runs through The Sleuth Kit.
// The child hands its findings over as lines: "read", "metadata" or "used" followed by a tab,
// the range's position, a tab and its size; "filesystem" and "note" followed by a tab and a
// sentence; "failed" and a sentence; "done" at the end. Asked for paths to read first, "first"
// ranges as the others, and "found" and a path's place among them.

namespace {

// The child's side of the lines. Ranges wait in a buffer so that a walk over millions of blocks
// does not cost a write each; reads are sent at once, since the read that crashes the library
// is the one the rescue most needs to know of.
class LineWriter
{
public:
    explicit LineWriter(const EmitLine& emit)
        : emit_(emit)
    { }

    void range(const char* kind, std::int64_t pos, std::int64_t size)
    {
        if (size <= 0)
            return;
        buffer_ += kind;
        buffer_ += '\t';
        buffer_ += std::to_string(pos);
        buffer_ += '\t';
        buffer_ += std::to_string(size);
        buffer_ += '\n';
        if (buffer_.size() >= 16384)
            flush();
    }

    void sentence(const char* kind, std::string text)
    {
        for (char& c : text)
            if (c == '\n' || c == '\t')
                c = ' ';
        buffer_ += kind;
        buffer_ += '\t';
        buffer_ += text;
        buffer_ += '\n';
        flush();
    }

    void flush()
    {
        if (buffer_.empty())
            return;
        emit_(buffer_);
        buffer_.clear();
    }

private:
    const EmitLine& emit_;
    std::string buffer_;
};

// Consecutive blocks of one kind, sent as one range when the next block does not follow.
class Run
{
public:
    Run(LineWriter& out, const char* kind)
        : out_(out)
        , kind_(kind)
    { }

    void add(std::int64_t pos, std::int64_t size)
    {
        if (size_ > 0 && pos == pos_ + size_) {
            size_ += size;
            return;
        }
        end();
        pos_ = pos;
        size_ = size;
    }

    void end()
    {
        out_.range(kind_, pos_, size_);
        size_ = 0;
    }

private:
    LineWriter& out_;
    const char* kind_;
    std::int64_t pos_ = 0;
    std::int64_t size_ = 0;
};

// One filesystem's used space.
class SpaceWalk
{
public:
    SpaceWalk(TSK_FS_INFO* fs, const CopyVolume& volume, LineWriter& out)
        : fs_(fs)
        , volume_(volume)
        , out_(out)
    { }

    void run()
    {
        // The boot sector or superblock, and what the library read around it to know the type.
        out_.range("metadata", fs_->offset,
            std::min<std::int64_t>(4096, volume_.offset + volume_.length - fs_->offset));
        if (TSK_FS_TYPE_ISNTFS(fs_->ftype) && volume_.length >= 1024)
            out_.range("metadata", volume_.offset + volume_.length - 512, 512); // the backup
        addStructureFiles();
        out_.flush();

        // Addresses only: the library need not read the blocks themselves.
        const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(
            TSK_FS_BLOCK_WALK_FLAG_ALLOC | TSK_FS_BLOCK_WALK_FLAG_AONLY);
        const int failed
            = tsk_fs_block_walk(fs_, fs_->first_block, fs_->last_block, flags, &onBlock, this);
        metadata_.end();
        used_.end();
        if (failed != 0)
            out_.sentence("note",
                "The blocks of " + name() + " could not all be walked: " + libraryError() + ".");
        out_.flush();
    }

    std::string name() const
    {
        const std::string type = tsk_fs_type_toname(fs_->ftype);
        return volume_.name.empty() ? "the " + type + " filesystem"
                                    : volume_.name + " (" + type + ")";
    }

private:
    static TSK_WALK_RET_ENUM onBlock(const TSK_FS_BLOCK* block, void* self)
    {
        static_cast<SpaceWalk*>(self)->takeBlock(block);
        return TSK_WALK_CONT;
    }

    void takeBlock(const TSK_FS_BLOCK* block)
    {
        const std::int64_t size = fs_->block_size;
        const std::int64_t pos = fs_->offset + static_cast<std::int64_t>(block->addr) * size;
        (block->flags & TSK_FS_BLOCK_FLAG_META ? metadata_ : used_).add(pos, size);
    }

    // Structures the library counts as files' content: the root folder (in FAT32's and exFAT's
    // clusters), NTFS's system files ($MFT, $MFTMirr, $LogFile, $Bitmap…), exFAT's allocation
    // bitmap and upcase table, the library's $FAT1 and $FAT2, ext's journal.
    void addStructureFiles()
    {
        addRunsOf(fs_->root_inum);
        if (TSK_FS_TYPE_ISEXT(fs_->ftype)) {
            addRunsOf(8); // the journal
            addExtGroupStructures();
        }
        const Folder root {tsk_fs_dir_open_meta(fs_, fs_->root_inum)};
        if (!root) {
            out_.sentence("note",
                "The root folder of " + name() + " could not be read: " + libraryError() + ".");
            return;
        }
        const bool systemFilesInRoot
            = TSK_FS_TYPE_ISNTFS(fs_->ftype) || fs_->ftype == TSK_FS_TYPE_EXFAT;
        for (size_t i = 0; i < tsk_fs_dir_getsize(root.get()); ++i) {
            const File file {tsk_fs_dir_get(root.get(), i)};
            if (!file || !file->name || file->name->name[0] != '$'
                || file->name->type == TSK_FS_NAME_TYPE_VIRT_DIR)
                continue;
            if (systemFilesInRoot || file->name->type == TSK_FS_NAME_TYPE_VIRT)
                addRuns(file.get());
        }
        tsk_error_reset();
    }

    // ext4 with flex_bg keeps the bitmaps and inode tables of a flex group in its first group,
    // where the library counts them as content: each group's own, as its descriptor says.
    void addExtGroupStructures()
    {
        unsigned char bytes[1024];
        if (tsk_fs_read(fs_, 1024, reinterpret_cast<char*>(bytes), sizeof bytes) != sizeof bytes) {
            tsk_error_reset();
            return;
        }
        const auto little = [](const char* at, int bytes) {
            std::uint64_t value = 0;
            for (int i = bytes - 1; i >= 0; --i)
                value = value << 8 | static_cast<unsigned char>(at[i]);
            return value;
        };
        // The filesystem opened with these counts checked; they are read again here.
        const std::optional<ExtSuperblock> super = ExtSuperblock::parse(bytes);
        if (!super || !super->fault(static_cast<std::uint64_t>(volume_.length)).empty())
            return;
        const std::uint64_t blockSize = fs_->block_size;
        const std::uint64_t descriptorSize = super->descriptorSize;
        const std::uint64_t groups = super->groups;
        const std::uint64_t tableBlocks
            = (super->inodesPerGroup * super->inodeSize + blockSize - 1) / blockSize;
        std::vector<char> descriptors(groups * descriptorSize);
        const TSK_OFF_T at = static_cast<TSK_OFF_T>(super->descriptorsAt());
        if (descriptors.empty()
            || tsk_fs_read(fs_, at, descriptors.data(), descriptors.size())
                != static_cast<ssize_t>(descriptors.size())) {
            tsk_error_reset();
            return;
        }
        out_.range("metadata", fs_->offset + at,
            static_cast<std::int64_t>(
                (descriptors.size() + blockSize - 1) / blockSize * blockSize));
        const auto block = [&](const char* d, int low) {
            std::uint64_t value = little(d + low, 4);
            if (descriptorSize >= 64)
                value |= little(d + low + 0x20, 4) << 32;
            return value;
        };
        for (std::uint64_t group = 0; group < groups; ++group) {
            const char* d = descriptors.data() + group * descriptorSize;
            for (const auto& [first, count] : {std::pair {block(d, 0), std::uint64_t {1}},
                     std::pair {block(d, 4), std::uint64_t {1}},
                     std::pair {block(d, 8), tableBlocks}})
                if (first + count <= fs_->block_count)
                    out_.range("metadata",
                        fs_->offset + static_cast<std::int64_t>(first * blockSize),
                        static_cast<std::int64_t>(count * blockSize));
        }
    }

    void addRunsOf(TSK_INUM_T inum)
    {
        if (const File file {tsk_fs_file_open_meta(fs_, nullptr, inum)})
            addRuns(file.get());
        tsk_error_reset();
    }

    void addRuns(TSK_FS_FILE* file)
    {
        const int count = tsk_fs_file_attr_getsize(file);
        const std::int64_t blockSize = fs_->block_size;
        for (int i = 0; i < count; ++i) {
            const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get_idx(file, i);
            if (!attribute || !(attribute->flags & TSK_FS_ATTR_NONRES))
                continue; // resident data lies in its record, counted with the records
            for (const TSK_FS_ATTR_RUN* run = attribute->nrd.run; run; run = run->next) {
                if (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE))
                    continue;
                out_.range("metadata",
                    fs_->offset + static_cast<std::int64_t>(run->addr) * blockSize,
                    static_cast<std::int64_t>(run->len) * blockSize);
            }
        }
    }

    TSK_FS_INFO* fs_;
    const CopyVolume& volume_;
    LineWriter& out_;
    Run metadata_ {out_, "metadata"};
    Run used_ {out_, "used"};
};

// The files and folders to read first, found filesystem by filesystem: each one's data and
// records, and those of the folders on its way, as "first" ranges; "found" and its place among
// the paths once it is found. The library reads the folders on the way through the copy, so the
// look's reads hold them.
class FirstFinder
{
public:
    FirstFinder(const std::vector<std::string>& paths, LineWriter& out)
        : paths_(paths)
        , found_(paths.size(), false)
        , out_(out)
    { }

    void findIn(TSK_FS_INFO* fs, const CopyVolume& volume)
    {
        if (paths_.empty())
            return;
        FilesystemTree tree(fs, volume.name);
        const FilesystemTree::Visit add = [this](const ListedEntry& entry) {
            addRanges(entry.data);
            addRanges(entry.records);
            return ranges_ < listing_limits::maxRanges;
        };
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            if (found_[i])
                continue;
            // The folders on the way count once the path is found.
            std::vector<ListedEntry> way;
            const std::optional<FilesystemTree::Found> found
                = tree.find(paths_[i], [&way](const ListedEntry& folder) {
                      way.push_back(folder);
                      return true;
                  });
            if (!found)
                continue;
            for (const ListedEntry& folder : way)
                add(folder);
            if (found->folder)
                tree.walk(found->inum, found->path, add);
            else
                add(tree.entryOf(found->inum, found->path, false));
            found_[i] = true;
            out_.sentence("found", std::to_string(i));
        }
        for (const std::string& sentence : tree.takeNotes())
            out_.sentence("note", sentence);
        out_.flush();
    }

private:
    void addRanges(const std::vector<ByteRange>& ranges)
    {
        for (const ByteRange& range : ranges) {
            if (ranges_ >= listing_limits::maxRanges)
                return;
            out_.range("first", range.pos, range.size);
            ++ranges_;
        }
    }

    const std::vector<std::string>& paths_;
    std::vector<bool> found_;
    LineWriter& out_;
    std::int64_t ranges_ = 0;
};

// Looks at one volume; returns whether it held a filesystem.
bool probeVolume(
    const CopyImage& copy, const CopyVolume& volume, LineWriter& out, FirstFinder& first)
{
    const OpenedFilesystem opened
        = openFilesystem(copy, volume.offset, volume.length, FilesystemKinds::usedSpaceKnown);
    const std::string where = volume.name.empty() ? "The copy" : volume.name;
    if (!opened.fs) {
        if (!volume.name.empty() || opened.refused)
            out.sentence(
                "note", where + " holds no filesystem Ombrix can read: " + opened.reason + ".");
        return false;
    }
    SpaceWalk walk(opened.fs.get(), volume, out);
    out.sentence("filesystem",
        where + " holds " + walk.name().substr(volume.name.empty() ? 0 : volume.name.size() + 1)
            + " of " + std::to_string(opened.fs->block_count) + " blocks of "
            + std::to_string(opened.fs->block_size) + " bytes.");
    if (!opened.usedBackup.empty())
        out.sentence("note",
            where + ": its boot sector was unreadable; " + opened.usedBackup
                + " was used instead.");
    walk.run();
    first.findIn(opened.fs.get(), volume);
    return true;
}

} // namespace

void lookAtCopy(const std::string& copyPath, std::int64_t sourceLength,
    const std::function<void(std::int64_t)>& afterRead, const EmitLine& emit,
    const std::vector<std::string>& firstPaths)
{
    LineWriter out(emit);
    FirstFinder first(firstPaths, out);
    try {
        CopyImage copy(copyPath, {}, sourceLength);
        copy.observeReads([&](std::int64_t offset, std::int64_t length) {
            out.range("read", offset, length);
            out.flush();
            if (afterRead)
                afterRead(offset);
        });
        visitVolumes(
            copy, [&](const CopyVolume& volume) { return probeVolume(copy, volume, out, first); },
            [&out](std::int64_t offset, std::int64_t length) {
                out.range("metadata", offset, length);
            });
    } catch (const std::exception& error) {
        out.flush();
        out.sentence("failed", error.what());
    }
    out.sentence("done", {});
}
