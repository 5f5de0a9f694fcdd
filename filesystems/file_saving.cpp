// The save of a copy's files in the child program (save_files.h): The Sleuth Kit reads them, and
// they are written into the folder on descriptor 4, each entry made by safe_names::makeEntry.

#include "save_files.h"

#include "copy_image.h"
#include "filesystem_opening.h"
#include "filesystem_tree.h"
#include "hole_set.h"
#include "interrupted_calls.h"
#include "metadata_records.h"
#include "report_lines.h"
#include "safe_names.h"
#include "tsk_handles.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

using Range = HoleSet::Range;
using State = SavedEntry::State;
using safe_names::Entry;

constexpr int folderDescriptor = 4;
// A folder tree deeper than this is a loop or a forgery: no user's files lie so deep.
constexpr int deepestFolder = 256;
// The entries a save looks at, at most: ten times a large real filesystem's files.
constexpr std::int64_t mostEntries = 10'000'000;
// The ranges a line of the list names; a file damaged in more places says how many more.
constexpr std::size_t rangesListed = 1000;

// Closes a descriptor when it goes out of scope.
struct Closing
{
    int fd;
    ~Closing()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const char* bytes, std::size_t length, std::int64_t offset)
{
    while (length > 0) {
        const ssize_t wrote = retryInterrupted([&] { return ::pwrite(fd, bytes, length, offset); });
        if (wrote <= 0) {
            if (wrote == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += wrote;
        length -= static_cast<std::size_t>(wrote);
        offset += wrote;
    }
    return true;
}

// Adds [begin, end) to ranges, which are in order, merged with the last one where they touch.
void addRange(std::vector<Range>& ranges, std::int64_t begin, std::int64_t end)
{
    if (begin >= end)
        return;
    if (!ranges.empty() && begin <= ranges.back().second) {
        ranges.back().second = std::max(ranges.back().second, end);
        return;
    }
    ranges.emplace_back(begin, end);
}

std::int64_t bytesOf(const std::vector<Range>& ranges)
{
    std::int64_t total = 0;
    for (const auto& [begin, end] : ranges)
        total += end - begin;
    return total;
}

// "missing bytes 4096-8191, 12288-12799 (4608 bytes)": first and last byte of each range.
std::string rangesText(const std::vector<Range>& ranges)
{
    std::string text = "missing bytes ";
    for (std::size_t i = 0; i < ranges.size() && i < rangesListed; ++i)
        text += (i ? ", " : "") + std::to_string(ranges[i].first) + "-"
            + std::to_string(ranges[i].second - 1);
    if (ranges.size() > rangesListed)
        text += " and " + std::to_string(ranges.size() - rangesListed) + " more ranges";
    return text + " (" + std::to_string(bytesOf(ranges)) + " bytes)";
}

// What one file's walk through the library found and wrote.
struct Reading
{
    const HoleSet* holes = nullptr;
    std::int64_t filesystemOffset = 0;
    std::int64_t blockSize = 0;
    std::int64_t size = 0; // bytes of the file to save
    bool recordLost = false; // its record touches a hole: resident data is not to be trusted
    bool placeLost = false; // what says where its data lie (FAT chain, extent tree) touches one
    // The filesystem blocks its data were read from, as (first block, count) runs.
    std::vector<std::pair<TSK_DADDR_T, TSK_DADDR_T>> runs;
    int fd = -1; // where to write; -1: find the missing bytes only
    std::int64_t next = 0; // the file's bytes delivered so far
    std::vector<Range> missing; // of the file
    int writeError = 0;

    static TSK_WALK_RET_ENUM onBlock(TSK_FS_FILE*, TSK_OFF_T offset, TSK_DADDR_T address,
        char* buffer, size_t length, TSK_FS_BLOCK_FLAG_ENUM flags, void* self)
    {
        return static_cast<Reading*>(self)->take(offset, address, buffer, length, flags);
    }

    TSK_WALK_RET_ENUM take(std::int64_t offset, TSK_DADDR_T address, char* buffer,
        std::size_t length, TSK_FS_BLOCK_FLAG_ENUM flags)
    {
        if (offset < next || offset >= size)
            return offset >= size ? TSK_WALK_STOP : TSK_WALK_CONT;
        const auto bytes = static_cast<std::int64_t>(
            std::min<std::uint64_t>(length, static_cast<std::uint64_t>(size - offset)));
        addRange(missing, next, offset); // what the library skipped
        const bool hasBytes = fd >= 0 && buffer;
        if (flags & TSK_FS_BLOCK_FLAG_RES) {
            if (recordLost) {
                addRange(missing, offset, offset + bytes);
                if (hasBytes)
                    std::memset(buffer, 0, static_cast<std::size_t>(bytes));
            }
        } else if (flags & TSK_FS_BLOCK_FLAG_RAW) {
            if (!runs.empty() && runs.back().first + runs.back().second == address)
                ++runs.back().second;
            else
                runs.emplace_back(address, 1);
            const std::int64_t at
                = filesystemOffset + static_cast<std::int64_t>(address) * blockSize;
            for (const auto& [begin, end] : holes->holesIn(at, at + bytes)) {
                addRange(missing, offset + (begin - at), offset + (end - at));
                if (hasBytes)
                    std::memset(buffer + (begin - at), 0, static_cast<std::size_t>(end - begin));
            }
        }
        // Sparse runs are zeros, which the file's length gives without a write.
        if (hasBytes && !(flags & TSK_FS_BLOCK_FLAG_SPARSE)) {
            if (!pending.empty()
                && (offset != pendingAt + static_cast<std::int64_t>(pending.size())
                    || pending.size() + static_cast<std::size_t>(bytes) > pendingMost)
                && !flush())
                return TSK_WALK_ERROR;
            if (pending.empty())
                pendingAt = offset;
            pending.insert(pending.end(), buffer, buffer + bytes);
        }
        next = offset + bytes;
        return TSK_WALK_CONT;
    }

    // Writes what is pending; false, with writeError set, when that fails.
    bool flush()
    {
        if (!pending.empty() && !writeAll(fd, pending.data(), pending.size(), pendingAt)) {
            writeError = errno;
            return false;
        }
        pending.clear();
        return true;
    }

    // The library hands over a block at a time, FAT's a sector: the bytes that follow each other
    // are written together, up to pendingMost.
    static constexpr std::size_t pendingMost = std::size_t(1) << 20;
    std::vector<char> pending;
    std::int64_t pendingAt = 0;
};

class Saver
{
public:
    Saver(CopyImage& copy, const HoleSet& holes, bool skipDamaged,
        const std::vector<std::string>& paths, const EmitLine& emit)
        : copy_(copy)
        , holes_(holes)
        , skipDamaged_(skipDamaged)
        , emit_(emit)
        , budget_(4 * copy.size() + (std::int64_t(1) << 30))
    {
        for (const std::string& path : paths) {
            // "/SUB/" as "ombrix --damaged-files" writes a folder, "/" the root.
            std::string key = path;
            while (!key.empty() && key.back() == '/')
                key.pop_back();
            wanted_.emplace(key, path);
        }
    }

    ~Saver()
    {
        if (list_ >= 0)
            ::close(list_);
    }

    // Makes the list in the folder, first, so that it has its own name.
    void makeList()
    {
        const safe_names::Made made
            = safe_names::makeEntry(folderDescriptor, "damaged-files.txt", Entry::file);
        if (made.fd < 0)
            throw std::runtime_error(std::string("Cannot make the list of damaged files in the "
                                                 "folder: ")
                + std::strerror(made.error) + ".");
        list_ = made.fd;
        emit_(save_lines::reportLine(made.name));
        const std::string head = "# Files Ombrix saved from \""
            + safe_names::printable(copy_.path())
            + "\" that are not saved whole or as they were named: what became of each, a tab,\n"
              "# its path in the copy, a tab, why. Byte ranges are of the file, from its byte 0, "
              "its first and last byte; they hold zeros.\n";
        writeAll(list_, head.data(), head.size(), 0);
        listEnd_ = static_cast<std::int64_t>(head.size());
    }

    void saveVolume(TSK_FS_INFO* fs, const std::string& prefix)
    {
        fs_ = fs;
        records_ = std::make_unique<MetadataRecords>(fs);
        folders_.clear();
        const bool all = wanted_.empty() || wanted_.count(prefix);
        if (!all && !hasBelow(prefix))
            return;
        if (wanted_.count(prefix))
            found_.insert(prefix);
        int out = folderDescriptor;
        std::string outPath;
        Closing partition {-1};
        if (!prefix.empty()) {
            const safe_names::Made made
                = makeNamed(folderDescriptor, prefix, prefix, "", Entry::folder);
            if (made.fd < 0)
                return;
            partition.fd = made.fd;
            out = made.fd;
            outPath = made.name + "/";
        }
        folders_.insert(fs->root_inum);
        walkFolder(fs->root_inum, prefix, out, outPath, 0, all);
    }

    // Lists the paths asked for that no filesystem held.
    void listNotFound()
    {
        for (const auto& [key, path] : wanted_) {
            if (!found_.count(key))
                tell({State::notFound, path, 0, "no such file or folder in the copy"});
        }
    }

    bool stopped() const { return stopped_; }

private:
    // Whether a path asked for lies inside the folder key.
    bool hasBelow(const std::string& key) const
    {
        const std::string inside = key + "/";
        const auto next = wanted_.lower_bound(inside);
        return next != wanted_.end() && next->first.starts_with(inside);
    }

    // Hands an entry to the parent and, unless it was saved whole, to the list.
    void tell(const SavedEntry& entry)
    {
        emit_(save_lines::entryLine(entry));
        if (entry.state == State::whole)
            return;
        const std::string line = std::string(stateWord(entry.state)) + '\t'
            + safe_names::printable(entry.path) + '\t' + safe_names::printable(entry.detail) + '\n';
        if (list_ >= 0 && writeAll(list_, line.data(), line.size(), listEnd_))
            listEnd_ += static_cast<std::int64_t>(line.size());
    }

    void notSaved(const std::string& key, const std::string& why)
    {
        tell({State::notSaved, key, 0, why});
    }

    // Makes the entry for the copy's name given in out (at outPath in the folder); tells of a
    // new name, or of why none could be made.
    safe_names::Made makeNamed(int out, const std::string& given, const std::string& key,
        const std::string& outPath, Entry kind)
    {
        const safe_names::SafeName safe = safe_names::safeName(given);
        safe_names::Made made = safe_names::makeEntry(out, safe.name, kind);
        if (made.fd < 0) {
            notSaved(key,
                std::string(kind == Entry::file ? "the file" : "the folder")
                    + " cannot be made: " + std::strerror(made.error));
            return made;
        }
        if (made.name != given) {
            const std::string why = !safe.reason.empty() && made.name == safe.name ? safe.reason
                : !safe.reason.empty() ? safe.reason + ", and that name was taken"
                                       : "a file or folder of that name was there already";
            tell({State::renamed, key, 0, "saved as " + outPath + made.name + ": " + why});
        }
        return made;
    }

    // Lists the folder inum as damaged when its listing (its record, the blocks it lies in and
    // what says where they are) touches a hole: the files in it may be missing or wrong.
    void checkListing(TSK_INUM_T inum, const std::string& key)
    {
        const File folder {tsk_fs_file_open_meta(fs_, nullptr, inum)};
        tsk_error_reset();
        if (!folder || !folder->meta)
            return;
        Reading reading;
        reading.holes = &holes_;
        reading.filesystemOffset = fs_->offset;
        reading.blockSize = fs_->block_size;
        reading.size = std::min(std::max<std::int64_t>(folder->meta->size, 0), copy_.size());
        tsk_fs_file_walk(folder.get(), TSK_FS_FILE_WALK_FLAG_AONLY, &Reading::onBlock, &reading);
        tsk_error_reset();
        std::vector<Range> record;
        records_->addRecord(inum, record);
        if (!reading.missing.empty() || holes_.bytesIn(record) > 0
            || placeLost(folder.get(), reading))
            tell({State::damaged, (key.empty() ? "" : key) + "/", 0,
                "its listing was not wholly rescued: files in it may be missing or wrong"});
    }

    void walkFolder(TSK_INUM_T inum, const std::string& key, int out, const std::string& outPath,
        int depth, bool all)
    {
        const Folder folder {tsk_fs_dir_open_meta(fs_, inum)};
        if (!folder) {
            notSaved(
                key.empty() ? "/" : key, "its folder's listing cannot be read: " + libraryError());
            return;
        }
        if (all)
            checkListing(inum, key);
        const std::size_t count = tsk_fs_dir_getsize(folder.get());
        for (std::size_t i = 0; i < count && !stopped_; ++i) {
            const File file {tsk_fs_dir_get(folder.get(), i)};
            tsk_error_reset();
            if (!file || !file->name)
                continue;
            const TSK_FS_NAME* name = file->name;
            if (TSK_FS_ISDOT(name->name) || (name->flags & TSK_FS_NAME_FLAG_UNALLOC)
                || isOwnEntry(fs_, *records_, name, depth == 0))
                continue;
            if (++entries_ > mostEntries) {
                stopped_ = true;
                emit_(report_lines::failureLine("The copy lists more than "
                    + std::to_string(mostEntries)
                    + " files and folders: the save stopped there, the files saved until then "
                      "are kept."));
                return;
            }
            const std::string childKey = key + "/" + name->name;
            const bool asked = !wanted_.empty() && wanted_.count(childKey);
            if (asked)
                found_.insert(childKey);
            const bool below = !all && !asked && hasBelow(childKey);
            if (!all && !asked && !below)
                continue;
            saveEntry(file.get(), childKey, out, outPath, depth, all || asked);
        }
    }

    void saveEntry(TSK_FS_FILE* file, const std::string& key, int out, const std::string& outPath,
        int depth, bool all)
    {
        const TSK_FS_META* meta = file->meta;
        const bool folder = (meta && TSK_FS_IS_DIR_META(meta->type))
            || (!meta && TSK_FS_IS_DIR_NAME(file->name->type));
        if (!meta) {
            notSaved(key, "its record cannot be read: " + libraryError());
            return;
        }
        if (folder) {
            if (depth + 1 >= deepestFolder) {
                notSaved(key,
                    "it lies more than " + std::to_string(deepestFolder)
                        + " folders deep, which only a damaged filesystem makes");
                return;
            }
            if (!folders_.insert(meta->addr).second) {
                notSaved(key, "it is a folder met before: the filesystem loops");
                return;
            }
            const safe_names::Made made
                = makeNamed(out, file->name->name, key, outPath, Entry::folder);
            if (made.fd < 0)
                return;
            const Closing closing {made.fd};
            walkFolder(meta->addr, key, made.fd, outPath + made.name + "/", depth + 1, all);
            setTimes(made.fd, meta);
            return;
        }
        if (!all)
            return;
        switch (meta->type) {
        case TSK_FS_META_TYPE_REG:
            saveFile(file, key, out, outPath);
            return;
        case TSK_FS_META_TYPE_LNK:
            notSaved(key, "it is a symbolic link, which is never made");
            return;
        default:
            notSaved(key, "it is no regular file (a device, a named pipe or a socket)");
            return;
        }
    }

    void saveFile(TSK_FS_FILE* file, const std::string& key, int out, const std::string& outPath)
    {
        const TSK_FS_META* meta = file->meta;
        const std::int64_t claimed = std::max<std::int64_t>(meta->size, 0);
        // No file of the copy holds more than the copy.
        const std::int64_t size = std::min(claimed, copy_.size());
        if (saved_ + size > budget_) {
            notSaved(key,
                "the files saved already hold " + std::to_string(saved_)
                    + " bytes, and more would be more than a copy of this size holds");
            return;
        }
        std::vector<Range> record;
        records_->addRecord(meta->addr, record);
        Reading reading;
        reading.holes = &holes_;
        reading.filesystemOffset = fs_->offset;
        reading.blockSize = fs_->block_size;
        reading.size = size;
        reading.recordLost = holes_.bytesIn(record) > 0;
        if (skipDamaged_) {
            // The layout alone first: a damaged file is not written at all.
            Reading layout = reading;
            const bool walked
                = tsk_fs_file_walk(file, TSK_FS_FILE_WALK_FLAG_AONLY, &Reading::onBlock, &layout)
                == 0;
            tsk_error_reset();
            if (!walked || layout.next < size)
                addRange(layout.missing, layout.next, size);
            layout.placeLost = placeLost(file, layout);
            if (!layout.missing.empty() || layout.recordLost || layout.placeLost
                || claimed > size) {
                tell({State::leftOut, key, bytesOf(layout.missing),
                    "damaged: " + damageText(layout, claimed)});
                return;
            }
        }
        const safe_names::Made made = makeNamed(out, file->name->name, key, outPath, Entry::file);
        if (made.fd < 0)
            return;
        Closing closing {made.fd};
        emit_(save_lines::savingLine(key));
        reading.fd = made.fd;
        reading.pending.reserve(static_cast<std::size_t>(
            std::min<std::int64_t>(size, static_cast<std::int64_t>(Reading::pendingMost))));
        const bool walked
            = tsk_fs_file_walk(file, TSK_FS_FILE_WALK_FLAG_NONE, &Reading::onBlock, &reading) == 0;
        const std::string libraryReason
            = walked || reading.writeError != 0 ? std::string() : libraryError();
        // What the library handed over before it stopped is written all the same.
        if (reading.writeError == 0)
            reading.flush();
        if (reading.writeError != 0) {
            notSaved(key,
                "it cannot be written: " + std::string(std::strerror(reading.writeError))
                    + "; the part written is kept");
            return;
        }
        addRange(reading.missing, reading.next, size);
        reading.placeLost = placeLost(file, reading);
        if (::ftruncate(made.fd, size) != 0) {
            notSaved(key, "it cannot be written: " + std::string(std::strerror(errno)));
            return;
        }
        setTimes(made.fd, meta);
        const int closed = ::close(closing.fd);
        closing.fd = -1;
        if (closed != 0) {
            notSaved(key, "it cannot be written: " + std::string(std::strerror(errno)));
            return;
        }
        saved_ += size;
        if (reading.missing.empty() && !reading.recordLost && !reading.placeLost
            && claimed == size) {
            tell({State::whole, key, 0, {}});
            return;
        }
        std::string detail = damageText(reading, claimed);
        if (!libraryReason.empty())
            detail += "; the library stopped reading it: " + libraryReason;
        tell({State::damaged, key, bytesOf(reading.missing), detail});
    }

    // Whether what leads from the file's record to its data touches a hole: ext4's extent tree
    // below the inode, the FAT entries that chain the clusters it was read from.
    bool placeLost(TSK_FS_FILE* file, const Reading& reading) const
    {
        std::vector<Range> place;
        records_->addLayout(file, place);
        if (records_->usesChain(file->meta->addr))
            for (const auto& [first, count] : reading.runs)
                records_->addChain(first, count, place);
        return holes_.bytesIn(place) > 0;
    }

    static std::string damageText(const Reading& reading, std::int64_t claimed)
    {
        std::string text = reading.missing.empty() ? std::string() : rangesText(reading.missing);
        const auto add
            = [&](const std::string& more) { text += (text.empty() ? "" : "; ") + more; };
        if (reading.recordLost)
            add("its record (where the filesystem keeps its size and place) was not wholly "
                "rescued");
        if (reading.placeLost)
            add("where the filesystem keeps the places of its data (the FAT's chain, ext4's "
                "extent tree) was not wholly rescued, so some of them may be wrong");
        if (claimed > reading.size)
            add("its record says " + std::to_string(claimed) + " bytes, more than the copy holds");
        return text;
    }

    static void setTimes(int fd, const TSK_FS_META* meta)
    {
        const timespec times[2] {{meta->atime, static_cast<long>(meta->atime_nano)},
            {meta->mtime, static_cast<long>(meta->mtime_nano)}};
        ::futimens(fd, times);
    }

    CopyImage& copy_;
    const HoleSet& holes_;
    bool skipDamaged_;
    const EmitLine& emit_;
    std::int64_t budget_; // bytes all files saved may hold: hard links may repeat a file
    std::int64_t saved_ = 0;
    std::int64_t entries_ = 0;
    bool stopped_ = false;
    std::map<std::string, std::string> wanted_; // the paths asked for, without a final '/'
    std::set<std::string> found_;
    int list_ = -1;
    std::int64_t listEnd_ = 0;
    TSK_FS_INFO* fs_ = nullptr;
    std::unique_ptr<MetadataRecords> records_;
    std::unordered_set<TSK_INUM_T> folders_; // of the filesystem being saved, walked already
};

void saveCopy(const std::string& copyPath, const HoleSet& holes, bool skipDamaged,
    const std::vector<std::string>& paths, const ChildFaults& faults, const EmitLine& emit)
{
    CopyImage copy(copyPath, {}, holes.mapEnd());
    Saver saver(copy, holes, skipDamaged, paths, emit);
    saver.makeList();
    visitVolumes(copy, [&](const CopyVolume& volume) {
        if (saver.stopped())
            return true;
        const OpenedFilesystem opened = openFilesystem(copy, volume.offset, volume.length);
        const std::string where = volume.name.empty() ? "The copy" : volume.name;
        if (!opened.fs) {
            if (!volume.name.empty() || opened.refused)
                emit(report_lines::noteLine(
                    where + " holds no filesystem Ombrix can read: " + opened.reason + "."));
            return false;
        }
        const std::string type = tsk_fs_type_toname(opened.fs->ftype);
        emit(report_lines::filesystemLine(volume.name.empty() ? type : volume.name + ": " + type));
        if (!opened.usedBackup.empty())
            emit(report_lines::noteLine(where + ": its boot sector was unreadable; "
                + opened.usedBackup + " was used instead."));
        // A test's crash counts the reads of the files, not those that found the filesystem
        // (the end of the copy is read for a partition table's backup).
        if (faults.crashAfterReadPast >= 0)
            copy.observeReads([&faults](std::int64_t offset, std::int64_t) {
                if (offset > faults.crashAfterReadPast)
                    ::raise(SIGKILL);
            });
        saver.saveVolume(opened.fs.get(), volume.name);
        return true;
    });
    if (!saver.stopped())
        saver.listNotFound();
}

} // namespace

int saveFilesInChild(const std::string& copyPath, std::int64_t mapEnd,
    const std::vector<std::string>& arguments,
    const std::function<HoleSet(std::int64_t mapEnd)>& askForHoles, const EmitLine& emit)
{
    // skip|keep, the count of paths, the paths, then faults (which a test's walk program adds
    // at the end of its command line).
    std::size_t count = 0;
    const bool counted = arguments.size() >= 2
        && std::from_chars(arguments[1].data(), arguments[1].data() + arguments[1].size(), count)
                .ptr
            == arguments[1].data() + arguments[1].size();
    if (!counted || (arguments[0] != "skip" && arguments[0] != "keep")
        || count > arguments.size() - 2)
        throw std::invalid_argument(
            "Usage: ombrix-walk save COPY LENGTH skip|keep COUNT [PATH...] [faults]");
    const auto pathsEnd = arguments.begin() + 2 + static_cast<std::ptrdiff_t>(count);
    const ChildFaults faults = ChildFaults::fromArguments({pathsEnd, arguments.end()});
    if (faults.hangAtStart)
        ::sleep(60);
    if (faults.crashAtStart)
        ::raise(SIGKILL);
    struct stat folder
    { };
    if (::fstat(folderDescriptor, &folder) != 0 || !S_ISDIR(folder.st_mode))
        throw std::invalid_argument("The save was handed no folder to write into.");
    const HoleSet holes = askForHoles(mapEnd);
    try {
        saveCopy(copyPath, holes, arguments[0] == "skip", {arguments.begin() + 2, pathsEnd}, faults,
            emit);
    } catch (const std::exception& error) {
        emit(report_lines::failureLine(error.what()));
    }
    emit(report_lines::doneLine());
    return 0;
}
