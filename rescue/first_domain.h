#pragma once

#include "filesystem_probe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The files a user chose to read first, kept beside the copy as COPY.first.map: GNU ddrescue's
// domain mapfile ('+' the bytes to read first, '?' the rest), so that "ddrescue -m COPY.first.map"
// reads the same, and so that a rescue started again reads them first again. Once a rescue has
// read them through every stage, a comment says so, and the next run keeps only their sectors
// out of its later stages (they had their retries).

// COPY.first.map.
std::string firstMapPathFor(const std::string& copyPath);

// The most ranges (of either state) a COPY.first.map may hold: one of a few thousand fragmented
// files stays far below; a hostile one is refused after reading this many.
inline constexpr std::int64_t mostFirstDomainRanges = std::int64_t {1} << 17;

// The most ranges a domain of files read first is kept as, so that its COPY.first.map (a '?'
// range between two of them) stays within mostFirstDomainRanges.
inline constexpr std::size_t mostFirstRanges = (mostFirstDomainRanges - 1) / 2;

// ranges (sorted, merged) as at most most ranges: the narrowest gaps between them are closed
// first (the bytes of a closed gap are read first too, which costs time, never data).
std::vector<ByteRange> joinedToAtMost(std::vector<ByteRange> ranges, std::size_t most);

// Replaces COPY.first.map, as the map is replaced (new file, flushed, renamed), with ranges (any
// order; merged, cut at the source's sourceSize bytes, and joined to at most mostFirstRanges);
// done says the rescue has read them through every stage. No ranges within the source remove
// the file: nothing is read first. Raises IoError, naming the file, for anything but a regular
// file at its path (a link, a named pipe, a folder), which it leaves as it is.
void writeFirstDomain(const std::string& copyPath, std::vector<ByteRange> ranges,
    std::int64_t sourceSize, bool done = false);

// A COPY.first.map as a rescue reads it back.
struct SavedFirstDomain
{
    std::vector<ByteRange> ranges; // the '+' ranges, in order
    bool done = false;
};

// The COPY.first.map beside copyPath for a source of sourceSize bytes; nothing when there is
// none. Raises MapfileError, one sentence naming the file, for one that is no domain mapfile
// (the mapfile reader's limits hold), holds more than mostFirstDomainRanges ranges (reading
// stops there) or is of another size than the source; IoError when it cannot be read.
std::optional<SavedFirstDomain> readFirstDomain(
    const std::string& copyPath, std::int64_t sourceSize);
