#pragma once

#include "child_walk.h"
#include "filesystem_probe.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Every file and folder of a copy's filesystems, with where its bytes and its own records lie in
// the copy: what the Files page shows, and what "Rescue first" reads first. The Sleuth Kit's
// library reads the copy in the child program ombrix-walk ("list COPY LENGTH"), which hands each
// entry over as a line as it finds it; a library that loops or crashes on a damaged image costs
// the listing, never the program, and the entries found until then are kept.

// One file or folder of the copy.
struct ListedEntry
{
    enum class Kind {
        file,
        folder,
        // A folder whose entries could not be read, or whose record does not say it is a
        // folder's (a lost record reads as zeros), or that the filesystem lists again inside
        // itself; or a partition whose filesystem would not open ("Partition 2", with a note):
        // what it holds cannot be known.
        unlisted,
    };
    static constexpr std::int64_t unknownTime = std::numeric_limits<std::int64_t>::min();

    Kind kind = Kind::file;
    // "/photos/a.jpg" from the filesystem's root (the root itself "/", or "Partition 1"), after
    // "Partition N" when the copy holds a partition table ("Partition 1/photos/a.jpg"), as "ombrix
    // --damaged-files" writes it; the bytes as the filesystem gives them (hostile: any byte but NUL
    // and '/').
    std::string path;
    std::int64_t size = 0; // bytes, as its metadata says
    std::int64_t modified = unknownTime; // seconds since 1970-01-01 UTC
    // The bytes of the copy that hold its data (a folder's: its listing), in the file's order;
    // none for an empty file, a sparse one's holes, or data kept inside its record.
    std::vector<ByteRange> data;
    // The bytes of the copy it needs besides its data: its own record (inode, MFT record,
    // directory entry), the blocks that say where its data lies (extent tree nodes, FAT
    // sectors of its chain). Sorted, merged.
    std::vector<ByteRange> records;
};

// What bounds a listing, whatever the image says.
namespace listing_limits {
constexpr std::int64_t maxEntries = 4'000'000; // files and folders, past which the rest is left out
constexpr std::int64_t maxRangesPerEntry = 65'536; // a file more fragmented is listed up to it
constexpr std::int64_t maxRanges = 16'000'000; // in all
// Names in a path (its parts between slashes; a run of slashes parts none), past which the entry
// is left out: the walk goes 256 folders deep at most.
constexpr std::int64_t deepestPath = 512;
// Bytes of a path, past which the entry is left out: 256 folders of 255-byte names, and more.
constexpr std::size_t longestPath = std::size_t(1) << 17;
// Bytes of the paths in all, past which the entries are left out: a folder of a million links
// below 256 folders of long names would otherwise cost their depth in every entry.
constexpr std::size_t maxPathBytes = std::size_t(512) << 20;

// The names in path: "/a//b/" holds two.
inline std::int64_t depthOf(std::string_view path)
{
    std::int64_t names = 0;
    for (std::size_t at = 0; at < path.size(); ++at)
        names += path[at] != '/' && (at == 0 || path[at - 1] == '/');
    return names;
}

// Whether a path is within the bounds above, deepestPath and longestPath.
inline bool withinBounds(std::string_view path)
{
    return path.size() <= longestPath && depthOf(path) <= deepestPath;
}
} // namespace listing_limits

struct ListingOptions
{
    // How long the walk may take; zero: a minute, and a second more for each 16 MiB of the copy.
    std::chrono::milliseconds timeLimit {0};
    ChildFaults faults;
    std::stop_token stop {};
};

struct CopyListing
{
    std::vector<ListedEntry> entries; // each folder before what it holds
    std::vector<std::string> filesystems; // "Partition 1: ext4"
    std::vector<std::string> notes; // one sentence each: a limit reached, a line garbled
    // Why the listing is not whole: the copy could not be opened, the walk failed, ran out of
    // time or was stopped (the entries until then are kept). Empty when it went to its end.
    std::string failure;
};

// The child's lines, one finding a line, the path last and escaped as report_lines::escaped does:
//   entry<TAB>file|folder|unlisted<TAB>size<TAB>modified or -<TAB>data<TAB>records<TAB>path
//   ranges<TAB>data|records<TAB>ranges     more ranges of the entry whose line comes next
//   filesystem<TAB>Partition 1: ext4,  note<TAB>sentence,  failed<TAB>sentence,  done
// where ranges are "pos+size" in decimal bytes, separated by commas, none an empty field. An
// entry with many ranges takes several lines, each well within what the parent takes as a line.
namespace listing_lines {
constexpr std::size_t rangesPerLine = 8192;
std::string entryLines(const ListedEntry& entry);
} // namespace listing_lines

// Takes the child's lines into a listing, within listing_limits: an entry past maxEntries is
// left out, ranges past maxRangesPerEntry or maxRanges are cut, an entry whose path is deeper
// than deepestPath or longer than longestPath, or past maxPathBytes in all, is left out, each with
// a note said once; a line it
// cannot take (a path with a NUL among them) is a note, and the entry it was is left out.
class ListingReader
{
public:
    explicit ListingReader(
        CopyListing& listing, std::function<void(const ListedEntry&)> onEntry = {});
    void take(std::string_view line);
    bool done() const { return done_; }

private:
    void garbled(std::string_view line);
    bool addRanges(std::string_view text, std::vector<ByteRange>& ranges);
    void once(bool& said, std::string sentence);

    CopyListing& listing_;
    std::function<void(const ListedEntry&)> onEntry_;
    ListedEntry pending_; // the ranges of the next entry's line, come ahead of it
    std::int64_t ranges_ = 0; // kept in all
    bool done_ = false;
    bool saidEntries_ = false;
    bool saidRanges_ = false;
    bool saidEntryRanges_ = false;
    bool saidFilesystems_ = false;
    bool saidPaths_ = false;
    bool saidPathBytes_ = false;
    std::size_t pathBytes_ = 0; // of the entries kept
    std::int64_t garbledLines_ = 0;
};

// Lists the files and folders of the copy at copyPath, of a source mapEnd bytes long (what lies
// past the copy file's end reads as zeros), handing each entry to onEntry (when set; it must not
// throw) as the child finds it, and all of them, in the same order, in the result. Never throws
// for what it finds in the copy; throws std::system_error when no child can be started.
CopyListing listCopyFiles(const std::string& copyPath, std::int64_t mapEnd,
    const ListingOptions& options = {},
    const std::function<void(const ListedEntry&)>& onEntry = {});
