#pragma once

#include "rescue_map.h"

#include <array>
#include <cstdint>
#include <vector>

// A summary of a map for pictures of it: the source cut into a fixed number of cells of equal
// bytes (the last may hold fewer), each with its bytes of every state. A view groups whole
// cells into the squares it shows, so a picture costs the cells, not the map's ranges. The
// cells changed since the last clearChanged() form one span, so that a picture sends only
// those.
class MapCells
{
public:
    // The most cells: a view's grid up to some 10,000 squares still groups about 6 of them
    // into each square, so it comes out nearly full.
    static constexpr int maxCount = 1 << 16;

    using Bytes = std::array<std::int64_t, blockStateCount>;

    // Cells [first, first + cells.size()) of a summary of a map of size bytes.
    struct Patch
    {
        std::int64_t size = 0;
        std::int64_t cellBytes = 0;
        int count = 0;
        int first = 0;
        std::vector<Bytes> cells;

        // True when it holds every cell, so that it stands alone.
        bool whole() const { return first == 0 && static_cast<int>(cells.size()) == count; }
    };

    MapCells() = default;

    // The summary of map, every cell counted as changed. O(ranges + cells).
    explicit MapCells(const RescueMap& map);

    std::int64_t size() const { return size_; }
    std::int64_t cellBytes() const { return cellBytes_; }
    int count() const { return static_cast<int>(cells_.size()); }
    const Bytes& cell(int index) const { return cells_[static_cast<std::size_t>(index)]; }

    // Adds sign times the bytes of [from, to) to the state in the cells they fall in.
    // O(cells spanned).
    void add(std::int64_t from, std::int64_t to, BlockState state, int sign);

    // The span of cells changed since clearChanged(), [firstChanged(), endChanged()); empty
    // when nothing changed.
    int firstChanged() const { return firstChanged_; }
    int endChanged() const { return endChanged_; }
    void clearChanged();

    // A copy of cells [first, end), clipped to the summary.
    Patch patch(int first, int end) const;

    // Takes the patch's cells; a patch of another map size or cell size starts the summary
    // anew, all zero but what the patch holds. The changed span is left as it was.
    void apply(const Patch& patch);

    bool operator==(const MapCells&) const = default;

private:
    void changed(int first, int end);

    std::int64_t size_ = 0;
    std::int64_t cellBytes_ = 0;
    std::vector<Bytes> cells_;
    int firstChanged_ = 0;
    int endChanged_ = 0;
};
