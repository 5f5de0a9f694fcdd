#pragma once

#include "filesystem_probe.h"
#include "rescue_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the filesystems of the source use, as the rescue's first stage found it, for the stages
// that read the used space before the rest. Empty until that stage has settled.
struct UsedSpace
{
    bool settled = false; // the look at the filesystems read nothing new
    int filesystems = 0; // the filesystems it knew: none means the source is read in order
    int looks = 0; // the looks at the copy it took
    std::vector<ByteRange> metadata; // the filesystems' own structures
    std::vector<ByteRange> domain; // their structures and used blocks, sorted and merged
    std::vector<std::string> notes; // what the look found, for the run log

    // True once the used space is known, so the stages may keep to it.
    bool known() const { return settled && filesystems > 0; }
    std::int64_t bytes() const;
};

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
