#include "rescue_map.h"

#include "map_cells.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

RescueMap::RescueMap(std::int64_t size)
    : size_(size)
{
    if (size < 0)
        throw std::invalid_argument(
            "A rescue map cannot have a negative size (" + std::to_string(size) + " bytes).");
    if (size > 0) {
        ranges_.emplace(0, Extent {size, BlockState::nonTried});
        count({size, BlockState::nonTried}, +1);
    }
}

RescueMap::RescueMap(const RescueMap& other)
    : ranges_(other.ranges_)
    , size_(other.size_)
    , bytes_(other.bytes_)
    , areas_(other.areas_)
    , cells_(other.cells_ ? std::make_unique<MapCells>(*other.cells_) : nullptr)
{ }

RescueMap::RescueMap(RescueMap&& other) noexcept = default;
RescueMap& RescueMap::operator=(RescueMap&& other) noexcept = default;
RescueMap::~RescueMap() = default;

RescueMap& RescueMap::operator=(const RescueMap& other)
{
    if (this != &other)
        *this = RescueMap(other);
    return *this;
}

void RescueMap::keepCells()
{
    cells_ = std::make_unique<MapCells>(*this);
}

void RescueMap::clearChangedCells()
{
    if (cells_)
        cells_->clearChanged();
}

RescueMap RescueMap::fromRanges(std::span<const MapRange> ranges)
{
    RescueMap map;
    for (const MapRange& range : ranges) {
        if (range.pos != map.size_ || range.size <= 0
            || range.size > std::numeric_limits<std::int64_t>::max() - range.pos) {
            throw std::invalid_argument("The range of " + std::to_string(range.size) + " bytes at "
                + std::to_string(range.pos) + " does not follow the one before it, which ends at "
                + std::to_string(map.size_) + ".");
        }
        const Extent extent {range.size, range.state};
        auto last = map.ranges_.empty() ? map.ranges_.end() : std::prev(map.ranges_.end());
        if (last != map.ranges_.end() && last->second.state == range.state) {
            last->second.size += range.size;
            map.bytes_[index(range.state)] += range.size;
        } else {
            map.ranges_.emplace_hint(map.ranges_.end(), range.pos, extent);
            map.count(extent, +1);
        }
        map.size_ = range.end();
    }
    return map;
}

void RescueMap::count(const Extent& extent, int sign)
{
    bytes_[index(extent.state)] += sign * extent.size;
    areas_[index(extent.state)] += sign;
}

RescueMap::Ranges::const_iterator RescueMap::holding(std::int64_t pos) const
{
    auto it = ranges_.upper_bound(pos);
    if (it != ranges_.begin())
        --it;
    return it;
}

RescueMap::Ranges::iterator RescueMap::splitAt(std::int64_t pos)
{
    auto it = ranges_.upper_bound(pos);
    if (it == ranges_.begin())
        return it;
    auto before = std::prev(it);
    if (before->first == pos)
        return before;
    const std::int64_t end = before->first + before->second.size;
    if (pos >= end)
        return it;
    // The split adds an area of the same state; the bytes stay.
    ++areas_[index(before->second.state)];
    const Extent tail {end - pos, before->second.state};
    before->second.size = pos - before->first;
    return ranges_.emplace_hint(it, pos, tail);
}

// The block pass marks one block after another: the range before pos already has the new state
// and the one at pos goes on past end. Then the left range grows and the right one moves its
// start, without allocating.
bool RescueMap::extendLeftNeighbour(std::int64_t pos, std::int64_t end, BlockState state)
{
    auto right = ranges_.find(pos);
    if (right == ranges_.end() || right == ranges_.begin())
        return false;
    auto left = std::prev(right);
    const std::int64_t rightEnd = pos + right->second.size;
    if (left->second.state != state || right->second.state == state || rightEnd <= end)
        return false;
    const std::int64_t moved = end - pos;
    left->second.size += moved;
    bytes_[index(state)] += moved;
    bytes_[index(right->second.state)] -= moved;
    if (cells_) {
        cells_->add(pos, end, right->second.state, -1);
        cells_->add(pos, end, state, +1);
    }
    auto node = ranges_.extract(right);
    node.key() = end;
    node.mapped().size -= moved;
    // It goes right after left, where it was: a hint spares a descent from the root.
    ranges_.insert(std::next(left), std::move(node));
    return true;
}

void RescueMap::mark(std::int64_t pos, std::int64_t size, BlockState state)
{
    std::int64_t end;
    if (size <= 0)
        end = pos;
    else if (__builtin_add_overflow(pos, size, &end))
        end = std::numeric_limits<std::int64_t>::max(); // past any map, so clipped to its end
    pos = std::clamp<std::int64_t>(pos, 0, size_);
    end = std::clamp<std::int64_t>(end, pos, size_);
    if (pos == end || extendLeftNeighbour(pos, end, state))
        return;

    auto first = splitAt(pos);
    auto last = splitAt(end);
    for (auto it = first; it != last; ++it) {
        count(it->second, -1);
        if (cells_)
            cells_->add(it->first, it->first + it->second.size, it->second.state, -1);
    }
    ranges_.erase(first, last);

    Extent extent {end - pos, state};
    count(extent, +1);
    if (cells_)
        cells_->add(pos, end, state, +1);
    auto at = ranges_.emplace_hint(last, pos, extent);
    // Merge with the neighbours of the same state.
    if (last != ranges_.end() && last->second.state == state) {
        at->second.size += last->second.size;
        --areas_[index(state)];
        ranges_.erase(last);
    }
    if (at != ranges_.begin()) {
        auto left = std::prev(at);
        if (left->second.state == state) {
            left->second.size += at->second.size;
            --areas_[index(state)];
            ranges_.erase(at);
        }
    }
}

MapRange RescueMap::rangeAt(std::int64_t pos) const
{
    if (pos < 0 || pos >= size_)
        throw std::out_of_range("Offset " + std::to_string(pos) + " is outside the rescue map of "
            + std::to_string(size_) + " bytes.");
    const auto it = holding(pos);
    return {it->first, it->second.size, it->second.state};
}

std::optional<MapRange> RescueMap::findForward(BlockState state, std::int64_t from) const
{
    from = std::max<std::int64_t>(from, 0);
    for (auto it = holding(from); it != ranges_.end(); ++it) {
        const std::int64_t end = it->first + it->second.size;
        if (it->second.state == state && end > from) {
            const std::int64_t begin = std::max(it->first, from);
            return MapRange {begin, end - begin, state};
        }
    }
    return std::nullopt;
}

std::optional<MapRange> RescueMap::findBackward(BlockState state, std::int64_t before) const
{
    before = std::min(before, size_);
    if (before <= 0 || ranges_.empty())
        return std::nullopt;
    for (auto it = holding(before - 1);; --it) {
        if (it->second.state == state) {
            const std::int64_t end = std::min(it->first + it->second.size, before);
            return MapRange {it->first, end - it->first, state};
        }
        if (it == ranges_.begin())
            return std::nullopt;
    }
}

std::vector<MapRange> RescueMap::ranges() const
{
    std::vector<MapRange> all;
    all.reserve(ranges_.size());
    for (const auto& [pos, extent] : ranges_)
        all.push_back({pos, extent.size, extent.state});
    return all;
}

bool RescueMap::operator==(const RescueMap& other) const
{
    if (size_ != other.size_ || ranges_.size() != other.ranges_.size())
        return false;
    return std::equal(
        ranges_.begin(), ranges_.end(), other.ranges_.begin(), [](const auto& a, const auto& b) {
            return a.first == b.first && a.second.size == b.second.size
                && a.second.state == b.second.state;
        });
}
