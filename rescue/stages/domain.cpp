/*
 * Combines lists of byte ranges and searches the map for a state inside or outside such a list.
 * The searches alternate between asking the map for the next bytes in that state and a binary
 * search for the range near them, moving the position past what cannot match until the two agree.
 * The ranges have to be in order and apart, which Domain::set gets from mergedRanges.
 */
#include "domain.h"

#include <algorithm>

void Domain::set(std::vector<ByteRange> newRanges)
{
    lead.clear();
    ranges = mergedRanges(std::move(newRanges));
    settled = true;
    // Goes up on every call, even when the merged ranges equal the old ones.
    ++version;
}

std::vector<ByteRange> rangesWithout(
    const std::vector<ByteRange>& a, const std::vector<ByteRange>& b)
{
    std::vector<ByteRange> left;
    std::size_t j = 0;
    for (const ByteRange& range : a) {
        // pos is where the part of range not yet dealt with starts. Taking 20 to 30 and 50 to 150
        // out of 0 to 100 leaves 0 to 20 and 30 to 50; pos then stands at 150, so no tail is
        // added.
        std::int64_t pos = range.pos;
        while (j < b.size() && b[j].end() <= pos)
            ++j;
        // A separate index, because one range of b can reach into the next range of a and has to
        // be met again there; j only passes those that end before it.
        for (std::size_t k = j; k < b.size() && b[k].pos < range.end(); ++k) {
            if (b[k].pos > pos)
                left.push_back({pos, b[k].pos - pos});
            pos = std::max(pos, b[k].end());
        }
        if (pos < range.end())
            left.push_back({pos, range.end() - pos});
    }
    return left;
}

std::vector<ByteRange> rangesWithin(const std::vector<ByteRange>& ranges, std::int64_t size)
{
    std::vector<ByteRange> within;
    for (const ByteRange& range : ranges) {
        const std::int64_t begin = std::max<std::int64_t>(range.pos, 0);
        const std::int64_t end = std::min(range.end(), size);
        // Drops what lies wholly outside 0 to size. With size 100, a range from 90 to 110 is cut
        // to 90 to 100, and one from 100 on disappears.
        if (begin < end)
            within.push_back({begin, end - begin});
    }
    return within;
}

std::optional<MapRange> findForwardIn(
    const RescueMap& map, BlockState state, std::int64_t from, const std::vector<ByteRange>& ranges)
{
    // The first range that ends after from.
    auto range = std::upper_bound(ranges.begin(), ranges.end(), from,
        [](std::int64_t at, const ByteRange& r) { return at < r.end(); });
    while (range != ranges.end()) {
        const auto found = map.findForward(state, std::max(from, range->pos));
        if (!found)
            return std::nullopt;
        // Cut at the end of the range: bytes found from 100 to 500 in a range that ends at 200
        // give 100 to 200.
        if (found->pos < range->end())
            return MapRange {found->pos, std::min(found->end(), range->end()) - found->pos, state};
        // Past this range: on to the one that holds or follows what was found.
        from = found->pos;
        range = std::upper_bound(range, ranges.end(), from,
            [](std::int64_t at, const ByteRange& r) { return at < r.end(); });
    }
    return std::nullopt;
}

std::optional<MapRange> findBackwardIn(const RescueMap& map, BlockState state, std::int64_t before,
    const std::vector<ByteRange>& ranges)
{
    // Past the last range that starts before before.
    auto after = std::lower_bound(ranges.begin(), ranges.end(), before,
        [](const ByteRange& r, std::int64_t at) { return r.pos < at; });
    while (after != ranges.begin()) {
        const ByteRange& range = *std::prev(after);
        const auto found = map.findBackward(state, std::min(before, range.end()));
        if (!found)
            return std::nullopt;
        if (found->end() > range.pos) {
            // Cut at the start of the range, keeping the end nearest to before: bytes from 100 to
            // 500 in a range from 300 to 600 give 300 to 500.
            const std::int64_t begin = std::max(found->pos, range.pos);
            return MapRange {begin, found->end() - begin, state};
        }
        before = found->end();
        // The range just tried starts at or after the new before, so it is left out of the search
        // and the loop moves down each time.
        after = std::lower_bound(ranges.begin(), std::prev(after), before,
            [](const ByteRange& r, std::int64_t at) { return r.pos < at; });
    }
    return std::nullopt;
}

std::optional<MapRange> findForwardOutside(
    const RescueMap& map, BlockState state, std::int64_t from, const std::vector<ByteRange>& ranges)
{
    while (const auto found = map.findForward(state, from)) {
        // The first range that ends after where the bytes found start.
        const auto range = std::upper_bound(ranges.begin(), ranges.end(), found->pos,
            [](std::int64_t at, const ByteRange& r) { return at < r.end(); });
        if (range == ranges.end() || found->end() <= range->pos)
            return found;
        // The bytes start ahead of the range and run into it, so only the part ahead counts.
        if (found->pos < range->pos)
            return MapRange {found->pos, range->pos - found->pos, state};
        // The bytes start inside the range, so the search goes on from its end.
        from = range->end();
    }
    return std::nullopt;
}

std::optional<MapRange> findBackwardOutside(const RescueMap& map, BlockState state,
    std::int64_t before, const std::vector<ByteRange>& ranges)
{
    while (const auto found = map.findBackward(state, before)) {
        // The last range that starts before where the bytes found end.
        const auto after = std::lower_bound(ranges.begin(), ranges.end(), found->end(),
            [](const ByteRange& r, std::int64_t at) { return r.pos < at; });
        if (after == ranges.begin() || std::prev(after)->end() <= found->pos)
            return found;
        const ByteRange& range = *std::prev(after);
        // The piece above the range comes first when going backward: bytes from 100 to 500 around
        // a range from 200 to 300 give 300 to 500.
        if (range.end() < found->end())
            return MapRange {range.end(), found->end() - range.end(), state};
        // The range covers the end of the bytes found, so the search goes on below its start,
        // where an earlier part of the same bytes may still lie outside.
        before = range.pos;
    }
    return std::nullopt;
}
