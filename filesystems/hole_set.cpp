#include "hole_set.h"

#include "rescue_map.h"

#include <algorithm>
#include <limits>

HoleSet::HoleSet(const RescueMap& map)
    : mapEnd_(map.size())
{
    for (const MapRange& range : map.ranges()) {
        if (range.state != BlockState::finished)
            holes_.emplace_back(range.pos, range.end());
    }
}

HoleSet::HoleSet(std::vector<Range> holes, std::int64_t mapEnd)
    : holes_(std::move(holes))
    , mapEnd_(mapEnd)
{ }

std::int64_t HoleSet::bytesIn(std::int64_t begin, std::int64_t end) const
{
    if (begin >= end)
        return 0;
    std::int64_t total = 0;
    if (end > mapEnd_) {
        total += end - std::max(begin, mapEnd_);
        end = mapEnd_;
        if (begin >= end)
            return total;
    }
    // The first hole that ends after begin.
    auto it = std::upper_bound(holes_.begin(), holes_.end(), begin,
        [](std::int64_t pos, const Range& hole) { return pos < hole.second; });
    for (; it != holes_.end() && it->first < end; ++it)
        total += std::min(end, it->second) - std::max(begin, it->first);
    return total;
}

std::int64_t HoleSet::bytesIn(std::vector<Range>& ranges) const
{
    std::sort(ranges.begin(), ranges.end());
    std::int64_t total = 0;
    std::int64_t covered = std::numeric_limits<std::int64_t>::min(); // end of what was counted
    for (const auto& [begin, end] : ranges) {
        const std::int64_t from = std::max(begin, covered);
        if (from < end) {
            total += bytesIn(from, end);
            covered = end;
        }
    }
    return total;
}
