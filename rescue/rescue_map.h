#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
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

class ChangedSpans;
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
// Memory grows with the number of ranges, not with the source: about 9 bytes a range.
class RescueMap
{
public:
    // The ranges are kept as their starts and states, in order, in chunks of at most this many;
    // a range ends where the next one starts. A mark moves at most one chunk's entries, and a
    // chunk that fills up is cut in two.
    static constexpr std::size_t rangesPerChunk = 512;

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

    // Makes the map longer by size bytes of the state at its end, merged with the last range
    // when that has the state: a map read in order is built this way without a list of its
    // ranges. Throws std::invalid_argument when size is not positive or the end would pass
    // the largest offset.
    void append(std::int64_t size, BlockState state);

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

    std::size_t rangeCount() const { return rangeCount_; }

    // Every range, in order. A list of the whole map: forEachIn() visits them without one.
    std::vector<MapRange> ranges() const;

    // Calls visit(MapRange) for every range that overlaps [from, to), in order, unclipped.
    template <typename Visit>
    void forEachIn(std::int64_t from, std::int64_t to, Visit&& visit) const
    {
        from = std::max<std::int64_t>(from, 0);
        to = std::min(to, size_);
        if (from >= to)
            return;
        for (Place at = holding(from);; advance(at)) {
            const MapRange range = rangeOf(at);
            visit(range);
            if (range.end() >= to)
                return;
        }
    }

    // Calls visit(MapRange) for the range that holds from and every one after it, in order,
    // unclipped, for as long as visit returns true: a reader that takes the map a piece at a
    // time goes on where it stopped.
    template <typename Visit> void visitFrom(std::int64_t from, Visit&& visit) const
    {
        if (from >= size_)
            return;
        for (Place at = holding(std::max<std::int64_t>(from, 0)); visit(rangeOf(at));) {
            if (!advance(at))
                return;
        }
    }

    bool operator==(const RescueMap& other) const;

    // From now on, keeps a summary of the map in cells (MapCells) up to date as it is marked,
    // for pictures of it that cost the cells rather than the ranges. O(ranges + cells) here;
    // each mark() then costs the cells it spans as well.
    void keepCells();

    // The summary, null until keepCells().
    const MapCells* cells() const { return cells_.get(); }

    // Keeps no summary any more.
    void dropCells();

    // Starts the summary's span of changed cells anew (MapCells::clearChanged).
    void clearChangedCells();

    // From now on, keeps the spans marked (or appended) since the last clear, up to maxSpans of
    // them (ChangedSpans), for a reader that follows the map by its changes. A copy of the map
    // keeps none. Each mark() then costs O(log spans) more.
    void keepChangedSpans(std::size_t maxSpans);

    // The spans changed, null until keepChangedSpans(); the caller clears them once taken.
    ChangedSpans* changedSpans() { return changes_.get(); }
    const ChangedSpans* changedSpans() const { return changes_.get(); }

private:
    // Starts and states apart: 9 bytes a range rather than 16 with a state beside each start.
    struct Chunk
    {
        std::uint32_t count = 0;
        std::array<std::int64_t, rangesPerChunk> starts;
        std::array<std::uint8_t, rangesPerChunk> states;
    };
    // A range: its chunk and its index in it.
    struct Place
    {
        std::size_t chunk;
        std::size_t entry;
        bool operator==(const Place&) const = default;
    };
    struct Entry
    {
        std::int64_t start;
        BlockState state;
    };

    static std::size_t index(BlockState state) { return static_cast<std::size_t>(state); }

    // The range that holds pos; the first range for pos < 0, the last for pos >= size_. The
    // map must not be empty.
    Place holding(std::int64_t pos) const;

    // Steps to the next range; false, leaving at, at the last one.
    bool advance(Place& at) const
    {
        if (at.entry + 1 < chunks_[at.chunk]->count) {
            ++at.entry;
            return true;
        }
        if (at.chunk + 1 == chunks_.size())
            return false;
        ++at.chunk;
        at.entry = 0;
        return true;
    }

    // Steps to the previous range; false, leaving at, at the first one.
    bool retreat(Place& at) const;

    std::int64_t startOf(Place at) const { return chunks_[at.chunk]->starts[at.entry]; }
    BlockState stateOf(Place at) const
    {
        return static_cast<BlockState>(chunks_[at.chunk]->states[at.entry]);
    }
    std::int64_t endOf(Place at) const
    {
        const Chunk& chunk = *chunks_[at.chunk];
        if (at.entry + 1 < chunk.count)
            return chunk.starts[at.entry + 1];
        return at.chunk + 1 < chunks_.size() ? chunks_[at.chunk + 1]->starts[0] : size_;
    }
    MapRange rangeOf(Place at) const
    {
        const std::int64_t start = startOf(at);
        return {start, endOf(at) - start, stateOf(at)};
    }

    void replace(Place first, Place last, std::span<const Entry> entries);
    void replaceAcross(Place first, Place last, std::span<const Entry> entries);
    void splitChunk(std::size_t chunk);
    void dropChunk(std::size_t chunk);
    void settleChunk(std::size_t chunk);

    std::vector<std::unique_ptr<Chunk>> chunks_;
    // Each chunk's first start, for a search that stays in one small array.
    std::vector<std::int64_t> chunkStarts_;
    std::size_t rangeCount_ = 0;
    std::int64_t size_ = 0;
    std::array<std::int64_t, blockStateCount> bytes_ {};
    std::array<std::int64_t, blockStateCount> areas_ {};
    std::unique_ptr<MapCells> cells_; // only when kept
    std::unique_ptr<ChangedSpans> changes_; // only when kept
};
