#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// What is known of a range of the source's bytes, in the order a rescue works through them.
// They are GNU ddrescue's block states; the mapfile is the only code that knows their letters.
enum class BlockState {
    nonTried, // not read yet
    nonTrimmed, // failed in the block pass, its edges not yet read sector by sector
    nonScraped, // trimmed, its inside not yet read sector by sector
    badSector, // a sector that failed when read alone
    finished, // rescued: in the copy
};
inline constexpr std::size_t blockStateCount = 5;

class MapCells;

// A range of bytes and its state. Offsets and sizes in bytes.
struct MapRange
{
    std::int64_t pos = 0;
    std::int64_t size = 0;
    BlockState state = BlockState::nonTried;

    std::int64_t end() const { return pos + size; }
    bool operator==(const MapRange&) const = default;
};

// The source's bytes as ordered, adjacent ranges, each with its state: they start at 0, leave
// no gap, never overlap, end at size(), and no two neighbours share a state. The bytes and the
// number of areas of each state are kept up to date as ranges are marked, never recounted.
// Memory grows with the number of ranges, not with the source.
class RescueMap
{
public:
    // A map of size bytes, none tried yet. Throws std::invalid_argument for a negative size.
    explicit RescueMap(std::int64_t size = 0);
    RescueMap(const RescueMap& other);
    RescueMap(RescueMap&& other) noexcept;
    RescueMap& operator=(const RescueMap& other);
    RescueMap& operator=(RescueMap&& other) noexcept;
    ~RescueMap();

    // A map of the ranges, which must start at 0 and follow each other without gap or overlap,
    // each of at least one byte; neighbours of the same state merge. Throws
    // std::invalid_argument otherwise. Linear: for reading a map of millions of ranges, where
    // marking them one by one would search the map for each.
    static RescueMap fromRanges(std::span<const MapRange> ranges);

    std::int64_t size() const { return size_; }

    // Gives [pos, pos + size) the state, clipped to the map, merging it with neighbours of the
    // same state. O(log n) plus the ranges it replaces.
    void mark(std::int64_t pos, std::int64_t size, BlockState state);

    // The whole range that holds pos (0 <= pos < size()). Throws std::out_of_range otherwise.
    MapRange rangeAt(std::int64_t pos) const;

    // The first bytes of the state at or after from: the range that holds them, starting no
    // earlier than from. Nothing when no byte at or after from has the state.
    std::optional<MapRange> findForward(BlockState state, std::int64_t from) const;

    // The last bytes of the state before before: the range that holds them, ending no later
    // than before. Nothing when no byte before it has the state.
    std::optional<MapRange> findBackward(BlockState state, std::int64_t before) const;

    // Bytes in the state.
    std::int64_t bytes(BlockState state) const { return bytes_[index(state)]; }

    // Ranges (areas) in the state.
    std::int64_t areas(BlockState state) const { return areas_[index(state)]; }

    std::size_t rangeCount() const { return ranges_.size(); }

    // Every range, in order.
    std::vector<MapRange> ranges() const;

    // Calls visit(MapRange) for every range that overlaps [from, to), in order, unclipped.
    template <typename Visit>
    void forEachIn(std::int64_t from, std::int64_t to, Visit&& visit) const
    {
        if (from >= to)
            return;
        for (auto it = holding(from); it != ranges_.end() && it->first < to; ++it) {
            // holding() gives the last range when from is past the end.
            if (it->first + it->second.size > from)
                visit(MapRange {it->first, it->second.size, it->second.state});
        }
    }

    bool operator==(const RescueMap& other) const;

    // From now on, keeps a summary of the map in cells (MapCells) up to date as it is marked,
    // for pictures of it that cost the cells rather than the ranges. O(ranges + cells) here;
    // each mark() then costs the cells it spans as well.
    void keepCells();

    // The summary, null until keepCells().
    const MapCells* cells() const { return cells_.get(); }

    // Starts the summary's span of changed cells anew (MapCells::clearChanged).
    void clearChangedCells();

private:
    struct Extent
    {
        std::int64_t size;
        BlockState state;
    };
    using Ranges = std::map<std::int64_t, Extent>;

    static std::size_t index(BlockState state) { return static_cast<std::size_t>(state); }
    Ranges::const_iterator holding(std::int64_t pos) const;
    Ranges::iterator splitAt(std::int64_t pos);
    void count(const Extent& extent, int sign);
    bool extendLeftNeighbour(std::int64_t pos, std::int64_t end, BlockState state);

    Ranges ranges_; // by position
    std::int64_t size_ = 0;
    std::array<std::int64_t, blockStateCount> bytes_ {};
    std::array<std::int64_t, blockStateCount> areas_ {};
    std::unique_ptr<MapCells> cells_; // only when kept
};
