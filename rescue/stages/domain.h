#pragma once

#include "filesystem_probe.h"
#include "rescue_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A part of the source that stages keep to: the used space of the filesystems, the files the user
// chose to read first. Empty until what finds it (the look at the copy, a saved domain, the user)
// has settled it; once known, its ranges change only through set(), which counts a new version
// so that what was worked out of the old ones is worked out again.
struct Domain
{
    bool settled = false; // what finds it has done so
    // Read first within the domain's pass, in order (the filesystems' own structures).
    std::vector<ByteRange> lead;
    std::vector<ByteRange> ranges; // sorted, merged
    std::vector<std::string> notes; // what finding it found, for the run log
    int version = 0;

    // True once the stages may keep to it: settled, and holding something.
    bool known() const { return settled && !ranges.empty(); }
    std::int64_t bytes() const { return bytesIn(ranges); }
    // Settles it with ranges (merged here) and no lead.
    void set(std::vector<ByteRange> newRanges);
};

// What of a (sorted, merged) lies outside b (sorted, merged).
std::vector<ByteRange> rangesWithout(
    const std::vector<ByteRange>& a, const std::vector<ByteRange>& b);

// The ranges that lie within size bytes, cut at it.
std::vector<ByteRange> rangesWithin(const std::vector<ByteRange>& ranges, std::int64_t size);

// The first bytes of the state at or after from that lie inside ranges (sorted, merged): the
// piece of a range of the map of that state, clipped to the range of ranges that holds it.
std::optional<MapRange> findForwardIn(const RescueMap& map, BlockState state, std::int64_t from,
    const std::vector<ByteRange>& ranges);

// The last such bytes before before.
std::optional<MapRange> findBackwardIn(const RescueMap& map, BlockState state, std::int64_t before,
    const std::vector<ByteRange>& ranges);

// The same outside ranges.
std::optional<MapRange> findForwardOutside(const RescueMap& map, BlockState state,
    std::int64_t from, const std::vector<ByteRange>& ranges);
std::optional<MapRange> findBackwardOutside(const RescueMap& map, BlockState state,
    std::int64_t before, const std::vector<ByteRange>& ranges);
