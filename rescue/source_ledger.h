#pragma once

#include "filesystem_probe.h"
#include "rescue_map.h"

#include <cstdint>
#include <string>
#include <vector>

// Which source gave what, when a copy's holes are filled from other copies of the same data (a
// twin disc, an older clone): kept beside the copy as COPY.sources, in text like GNU ddrescue's
// mapfiles, one block per source after the first (the map's own "Source:"):
//   # source: /dev/sr1
//   # identity: TSSTcorp CDDVDW SH-224DB, serial R8RS6GBDB00123   (a disk only)
//   # bytes: 13002342
//   0x00100000  0x00010000         (pos size of each range it filled, merged, in order)
//   # more: 12 ranges not listed   (past maxListed ranges)
// The list is attribution only: what is rescued is the map's to say.
class SourceLedger
{
public:
    // The ranges listed per source; past it, only their count and bytes are kept.
    static constexpr std::int64_t maxListed = 100'000;
    // The most sources a file may name, and the longest line taken (bytes).
    static constexpr std::size_t maxSources = 10'000;
    static constexpr std::size_t maxLine = 64 * 1024;

    struct Source
    {
        std::string path {};
        std::string
            identity {}; // a disk's model and serial as DeviceIdentity::text() says, or empty
        std::int64_t bytes = 0; // everything it filled, listed or not
        std::vector<ByteRange> ranges {}; // in order, apart, at most maxListed
        std::int64_t unlistedRanges = 0;
        std::int64_t unlistedBytes = 0;
    };

    // The list's path for a copy.
    static std::string pathFor(const std::string& copyPath) { return copyPath + ".sources"; }

    // Takes the list at path; nothing there is an empty list. Throws MapfileError naming the
    // file and the line for text it cannot take (a line too long, a number that is none, ranges
    // out of order or past the bounds above), IoError when it cannot be read.
    void load(const std::string& path);

    // Replaces the file at path with the list, crash-safely (replaceFile). Throws IoError.
    void save(const std::string& path) const;

    // The source being read now: the last one listed when it has this path and identity (a
    // rescue from it that was stopped goes on), else a new one at the end. Returns whether it
    // was the last one already.
    bool begin(const std::string& path, const std::string& identity);

    // The source being read now filled the finished pieces of map within holes (the map's holes
    // when this run began, in order), besides what the list held for it at begin().
    void filled(const RescueMap& map, const std::vector<ByteRange>& holes);

    // The bytes this run's source filled since begin().
    std::int64_t filledInThisRun() const { return thisRun_; }

    // One comment line per source for the map, as "Other source: PATH (IDENTITY): N bytes".
    std::vector<std::string> commentLines() const;

    const std::vector<Source>& sources() const { return sources_; }

private:
    std::vector<Source> sources_;
    Source before_; // the current source as begin() found it
    std::int64_t thisRun_ = 0;
};
