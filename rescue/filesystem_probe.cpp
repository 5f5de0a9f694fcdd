/*
 * Turns byte ranges into a sorted, disjoint list and sums the sizes of such a list.
 */
#include "filesystem_probe.h"

#include <algorithm>

std::vector<ByteRange> mergedRanges(std::vector<ByteRange> ranges)
{
    std::erase_if(ranges, [](const ByteRange& range) { return range.size <= 0; });
    std::sort(ranges.begin(), ranges.end(),
        [](const ByteRange& a, const ByteRange& b) { return a.pos < b.pos; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        // The larger end is kept because a range may lie inside the one before: [0, 10), [5, 8)
        // and [10, 12) become [0, 12).
        if (!merged.empty() && range.pos <= merged.back().end())
            merged.back().size = std::max(merged.back().end(), range.end()) - merged.back().pos;
        else
            merged.push_back(range);
    }
    return merged;
}

std::int64_t bytesIn(const std::vector<ByteRange>& ranges)
{
    std::int64_t total = 0;
    for (const ByteRange& range : ranges)
        total += range.size;
    return total;
}
