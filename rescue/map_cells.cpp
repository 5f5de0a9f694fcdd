/*
 * Builds and maintains per-state byte counts for equal cells of a source. The constructor sizes
 * the cells and fills them through add(), which also serves later changes and widens the changed
 * span. patch() copies out a clipped part, and apply() writes such a part into a summary.
 */
#include "map_cells.h"

#include <algorithm>

namespace {

std::size_t indexOf(BlockState state)
{
    return static_cast<std::size_t>(state);
}

// The cell size that cuts size bytes into at most MapCells::maxCount cells.
std::int64_t cellBytesFor(std::int64_t size)
{
    // Rounds up without the overflow that adding to size first could cause: 65536 bytes give cells
    // of 1 byte, 65537 give 2. An empty map gives 1, so the divisions by the cell size never meet
    // zero.
    return std::max<std::int64_t>(1, size / MapCells::maxCount + (size % MapCells::maxCount != 0));
}

} // namespace

MapCells::MapCells(const RescueMap& map)
    : size_(map.size())
    , cellBytes_(cellBytesFor(map.size()))
{
    cells_.assign(static_cast<std::size_t>(size_ / cellBytes_ + (size_ % cellBytes_ != 0)), {});
    map.forEachIn(0, size_,
        [this](const MapRange& range) { add(range.pos, range.end(), range.state, +1); });
    // Set after the fill, so that cells no range fell in count as changed too.
    firstChanged_ = 0;
    endChanged_ = count();
}

void MapCells::add(std::int64_t from, std::int64_t to, BlockState state, int sign)
{
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, size_);
    if (from >= to)
        return;
    const std::size_t state_ = indexOf(state);
    const auto first = static_cast<int>(from / cellBytes_);
    const auto last = static_cast<int>((to - 1) / cellBytes_);
    for (int index = first; index <= last; ++index) {
        const std::int64_t start = std::int64_t {index} * cellBytes_;
        // Only the overlap counts: with 100-byte cells, [150, 320) puts 50, 100 and 20 bytes into
        // cells 1 to 3.
        const std::int64_t bytes = std::min(to, start + cellBytes_) - std::max(from, start);
        cells_[static_cast<std::size_t>(index)][state_] += sign * bytes;
    }
    changed(first, last + 1);
}

void MapCells::changed(int first, int end)
{
    // An empty span is replaced, not widened, or after clearChanged() it would stretch back to
    // cell 0.
    if (firstChanged_ == endChanged_) {
        firstChanged_ = first;
        endChanged_ = end;
        return;
    }
    firstChanged_ = std::min(firstChanged_, first);
    endChanged_ = std::max(endChanged_, end);
}

void MapCells::clearChanged()
{
    firstChanged_ = endChanged_ = 0;
}

MapCells::Patch MapCells::patch(int first, int end) const
{
    Patch made;
    made.size = size_;
    made.cellBytes = cellBytes_;
    made.count = count();
    made.first = std::clamp(first, 0, count());
    // Clamping from made.first turns a reversed request into an empty patch.
    end = std::clamp(end, made.first, count());
    made.cells.assign(cells_.begin() + made.first, cells_.begin() + end);
    return made;
}

void MapCells::apply(const Patch& patch)
{
    if (patch.size != size_ || patch.cellBytes != cellBytes_ || patch.count != count()) {
        size_ = patch.size;
        cellBytes_ = patch.cellBytes;
        cells_.assign(static_cast<std::size_t>(std::max(patch.count, 0)), {});
    }
    const int first = std::clamp(patch.first, 0, count());
    const auto taken = std::min<std::size_t>(patch.cells.size(), cells_.size() - first);
    std::copy_n(patch.cells.begin(), taken, cells_.begin() + first);
}
