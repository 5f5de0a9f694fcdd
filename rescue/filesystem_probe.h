#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

// What a look at the filesystems of a copy found, as the rescue takes it: the rescue reads what
// the look read until the look reads nothing new, then reads the filesystems' own structures
// and their used space before the rest. The look itself lives outside the rescue (it needs The
// Sleuth Kit's library); the rescue is handed a function that makes it.

// [pos, pos + size) bytes of the copy.
struct ByteRange
{
    std::int64_t pos = 0;
    std::int64_t size = 0;

    std::int64_t end() const { return pos + size; }
    bool operator==(const ByteRange&) const = default;
};

// The ranges in order, those that touch or overlap merged, empty ones left out.
std::vector<ByteRange> mergedRanges(std::vector<ByteRange> ranges);

// The bytes of ranges, which must not overlap.
std::int64_t bytesIn(const std::vector<ByteRange>& ranges);

// Each list sorted by position, ranges that touch or overlap merged.
struct FilesystemProbe
{
    std::vector<ByteRange> read; // every byte range of the copy the look read
    // The filesystems' own structures: partition tables, boot sectors and superblocks, FATs,
    // allocation bitmaps, group descriptors, inode tables, the MFT, root folders.
    std::vector<ByteRange> metadata;
    // The blocks the filesystems hold allocated (data of files and folders); may overlap
    // metadata.
    std::vector<ByteRange> used;
    // The bytes of the files and folders the rescue was asked to read first (their data and
    // records, and the listings and records of the folders on their way), once the look could
    // find them; the paths it could not find yet, or not at all.
    std::vector<ByteRange> first;
    std::vector<std::string> firstNotFound;
    int filesystems = 0; // how many filesystems the look could open
    // One sentence each for the run log: what was found, a filesystem that would not open, that
    // there was none the look knows.
    std::vector<std::string> notes;
    // Why the look failed (the copy could not be opened, the look crashed or ran out of time),
    // as a sentence; the lists then hold what it found until then. Empty when it did not fail.
    std::string failure;

    bool complete() const { return failure.empty(); }
};

// Looks at the copy at copyPath as it stands now, of a source of sourceLength bytes: the copy
// grows as the rescue reads, and is shorter until it has read the source's end. A stop asked for
// through stop ends the look at once, as a failure.
using ProbeFilesystems = std::function<FilesystemProbe(
    const std::string& copyPath, std::int64_t sourceLength, std::stop_token stop)>;
