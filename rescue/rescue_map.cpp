/*
 * Keeps the state of each byte of a source as ranges that follow one another from 0 to the map's
 * size without gaps. A range is stored as a start and a state only; its end is the next start, or
 * the map's size for the last. The ranges lie in chunks of bounded length, with the chunks' first
 * starts in a vector beside them, so a lookup is two binary searches and a change moves few
 * entries. append grows the map, mark rewrites part of it through replace and settleChunk, and
 * both keep the totals per state, the cells and the changed spans in step.
 */
#include "rescue_map.h"

#include "changed_spans.h"
#include "map_cells.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// A chunk left with fewer ranges than this joins a neighbour that has room for them, so that
// the chunks of a map that merges as it is rescued stay fairly full.
constexpr std::size_t fewestInChunk = RescueMap::rangesPerChunk / 4;

} // namespace

// A size of 0 gives a map without chunks; any other size starts as one non-tried range.
RescueMap::RescueMap(std::int64_t size)
{
    if (size < 0)
        throw std::invalid_argument(
            "A rescue map cannot have a negative size (" + std::to_string(size) + " bytes).");
    if (size > 0)
        append(size, BlockState::nonTried);
}

// Chunks and cells are copied in depth, so the two maps share nothing. changes_ is left out: a
// copy records no changed spans until keepChangedSpans is called on it.
RescueMap::RescueMap(const RescueMap& other)
    : chunkStarts_(other.chunkStarts_)
    , rangeCount_(other.rangeCount_)
    , size_(other.size_)
    , bytes_(other.bytes_)
    , areas_(other.areas_)
    , cells_(other.cells_ ? std::make_unique<MapCells>(*other.cells_) : nullptr)
{
    chunks_.reserve(other.chunks_.size());
    for (const std::unique_ptr<Chunk>& chunk : other.chunks_)
        chunks_.push_back(std::make_unique<Chunk>(*chunk));
}

RescueMap::RescueMap(RescueMap&& other) noexcept
{
    *this = std::move(other);
}

// The map moved from is left empty, not with a size and no ranges.
RescueMap& RescueMap::operator=(RescueMap&& other) noexcept
{
    if (this == &other)
        return *this;
    chunks_ = std::exchange(other.chunks_, {});
    chunkStarts_ = std::exchange(other.chunkStarts_, {});
    rangeCount_ = std::exchange(other.rangeCount_, 0);
    size_ = std::exchange(other.size_, 0);
    bytes_ = std::exchange(other.bytes_, {});
    areas_ = std::exchange(other.areas_, {});
    cells_ = std::move(other.cells_);
    changes_ = std::move(other.changes_);
    return *this;
}

RescueMap::~RescueMap() = default;

RescueMap& RescueMap::operator=(const RescueMap& other)
{
    // The copy is built in full before this map is touched, so a failed allocation leaves the map
    // as it was. The move then replaces changes_ too, which ends any recording this map had.
    if (this != &other)
        *this = RescueMap(other);
    return *this;
}

void RescueMap::keepCells()
{
    // Built from the ranges as they stand now; from here mark adjusts the cells piece by piece,
    // while append builds them anew.
    cells_ = std::make_unique<MapCells>(*this);
}

void RescueMap::dropCells()
{
    cells_.reset();
}

void RescueMap::clearChangedCells()
{
    if (cells_)
        cells_->clearChanged();
}

void RescueMap::keepChangedSpans(std::size_t maxSpans)
{
    // A new recorder takes the place of an earlier one, and the spans that one held go with it.
    changes_ = std::make_unique<ChangedSpans>(maxSpans);
}

RescueMap RescueMap::fromRanges(std::span<const MapRange> ranges)
{
    RescueMap map;
    for (const MapRange& range : ranges) {
        // Each range must start exactly where the map ends so far: after 512 bytes, one at 512 is
        // taken and one at 600 refused. The limit is tested by subtraction because pos + size
        // could itself overflow; pos equals the map's size by then, so it is not negative.
        if (range.pos != map.size_ || range.size <= 0
            || range.size > std::numeric_limits<std::int64_t>::max() - range.pos) {
            throw std::invalid_argument("The range of " + std::to_string(range.size) + " bytes at "
                + std::to_string(range.pos) + " does not follow the one before it, which ends at "
                + std::to_string(map.size_) + ".");
        }
        // Neighbours of one state merge here, so the map may hold fewer ranges than were given.
        map.append(range.size, range.state);
    }
    return map;
}

void RescueMap::append(std::int64_t size, BlockState state)
{
    std::int64_t end;
    // Checked before anything changes, so a refused append leaves the map intact.
    if (size <= 0 || __builtin_add_overflow(size_, size, &end))
        throw std::invalid_argument("A range of " + std::to_string(size)
            + " bytes cannot follow a map of " + std::to_string(size_) + " bytes.");
    bytes_[index(state)] += size;
    // If the last range has this state already, it grows just by size_ growing, as its end is not
    // stored. This also keeps the rule that two neighbouring ranges never share a state.
    const bool merges
        = rangeCount_ > 0 && stateOf({chunks_.size() - 1, chunks_.back()->count - 1u}) == state;
    if (!merges) {
        if (chunks_.empty() || chunks_.back()->count == rangesPerChunk) {
            // The arrays are left unset; only the entries below count mean anything.
            chunks_.push_back(std::make_unique_for_overwrite<Chunk>());
            chunks_.back()->count = 0;
            chunkStarts_.push_back(size_);
        }
        Chunk& last = *chunks_.back();
        last.starts[last.count] = size_;
        last.states[last.count] = static_cast<std::uint8_t>(state);
        ++last.count;
        ++areas_[index(state)];
        ++rangeCount_;
    }
    // Noted before size_ moves on, since the old size is where the new span begins.
    if (changes_)
        changes_->add(size_, end);
    size_ = end;
    // The summary's cells are cut for the map's size: a longer map needs new ones.
    if (cells_)
        keepCells();
}

RescueMap::Place RescueMap::holding(std::int64_t pos) const
{
    // upper_bound finds the first start past pos, and the one before it holds pos. With starts 0,
    // 512 and 2048, pos 512 finds 2048 and steps back to 512. The map must not be empty, as a
    // chunk is read without a check; callers test for that first.
    const auto chunkAfter = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), pos);
    const std::size_t chunk = chunkAfter == chunkStarts_.begin()
        ? 0
        : std::size_t(chunkAfter - chunkStarts_.begin()) - 1;
    const Chunk& held = *chunks_[chunk];
    const auto* first = held.starts.data();
    const auto* after = std::upper_bound(first, first + held.count, pos);
    return {chunk, after == first ? 0 : std::size_t(after - first) - 1};
}

bool RescueMap::retreat(Place& at) const
{
    // At the first range of the map this returns false and leaves the place as it was.
    if (at.entry > 0) {
        --at.entry;
        return true;
    }
    if (at.chunk == 0)
        return false;
    --at.chunk;
    // Relies on no chunk being empty, or count - 1 would wrap around.
    at.entry = chunks_[at.chunk]->count - 1;
    return true;
}

void RescueMap::mark(std::int64_t pos, std::int64_t size, BlockState state)
{
    std::int64_t end;
    if (size <= 0)
        end = pos;
    else if (__builtin_add_overflow(pos, size, &end))
        end = std::numeric_limits<std::int64_t>::max(); // past any map, so clipped to its end
    // What lies outside the map is cut off: in a map of 1000 bytes, 500 bytes at 900 become 900 to
    // 1000, and 300 bytes at -100 become 0 to 200. end is held to the clipped pos, so it cannot
    // fall before it.
    pos = std::clamp<std::int64_t>(pos, 0, size_);
    end = std::clamp<std::int64_t>(end, pos, size_);
    if (pos == end)
        return;

    // The ranges [pos, end) touches give up their bytes there; their neighbours may merge
    // with what is marked, so they are replaced along with them.
    const Place first = holding(pos);
    // end is exclusive. Looking up end itself would take in the next range when one starts there.
    const Place last = holding(end - 1);
    Place before = first;
    const bool hasBefore = retreat(before);
    Place after = last;
    const bool hasAfter = advance(after);

    std::size_t replaced = 0;
    // A touched range gives up only the bytes inside the span but its whole place in the area
    // count; pieces that survive are counted again with the fresh entries.
    for (Place at = first;; advance(at)) {
        const MapRange range = rangeOf(at);
        const std::int64_t from = std::max(range.pos, pos);
        const std::int64_t to = std::min(range.end(), end);
        bytes_[index(range.state)] -= to - from;
        --areas_[index(range.state)];
        ++replaced;
        // Must take the same bytes out of the old state as are added to the new one below, or the
        // summary drifts from the map.
        if (cells_)
            cells_->add(from, to, range.state, -1);
        if (at == last)
            break;
    }
    bytes_[index(state)] += end - pos;
    if (cells_)
        cells_->add(pos, end, state, +1);
    if (changes_)
        changes_->add(pos, end);

    // What takes their place, neighbours of one state joined: at most five ranges.
    std::array<Entry, 5> fresh;
    std::size_t count = 0;
    // An entry of the same state as the one before it is left out, which joins the two: without a
    // start of its own, its bytes belong to the earlier range.
    const auto add = [&](std::int64_t start, BlockState kind) {
        if (count == 0 || fresh[count - 1].state != kind)
            fresh[count++] = {start, kind};
    };
    if (hasBefore) {
        add(startOf(before), stateOf(before));
        --areas_[index(stateOf(before))];
        ++replaced;
    }
    // The part of the first range ahead of the span keeps its old state, as does the part of the
    // last range behind it. When one range holds the whole span, both parts come from it.
    if (startOf(first) < pos)
        add(startOf(first), stateOf(first));
    add(pos, state);
    if (end < endOf(last))
        add(end, stateOf(last));
    if (hasAfter) {
        add(startOf(after), stateOf(after));
        --areas_[index(stateOf(after))];
        ++replaced;
    }
    // Marking 200 to 300 in a single range of 1000 bytes gives entries at 0, 200 and 300: the old
    // state loses one area and gains two, the new state gains one, and the range count goes 1 - 1
    // + 3 = 3.
    for (std::size_t k = 0; k < count; ++k)
        ++areas_[index(fresh[k].state)];
    rangeCount_ = rangeCount_ - replaced + count;
    // Comes last, because the places and the starts and ends read above refer to the old layout.
    replace(hasBefore ? before : first, hasAfter ? after : last, std::span(fresh.data(), count));
}

// Puts entries in place of the ranges from first to last, both kept in the same order.
void RescueMap::replace(Place first, Place last, std::span<const Entry> entries)
{
    if (first.chunk != last.chunk) {
        replaceAcross(first, last, entries);
        return;
    }
    Chunk& chunk = *chunks_[first.chunk];
    const std::size_t removed = last.entry - first.entry + 1;
    // A full chunk that gives up one range for three would end two over its room, so it is cut in
    // half first and the work starts again.
    if (chunk.count - removed + entries.size() > rangesPerChunk) {
        splitChunk(first.chunk);
        // The reference outlives the split, as the vector holds pointers to chunks; its count is
        // now that of the first half.
        const std::size_t kept = chunk.count;
        // With 5 ranges kept, entry 7 becomes entry 2 of the next chunk. The two places may now
        // lie in different chunks, which the repeated call handles.
        const auto moved = [kept](Place at) {
            return at.entry < kept ? at : Place {at.chunk + 1, at.entry - kept};
        };
        replace(moved(first), moved(last), entries);
        return;
    }
    const std::size_t tail = last.entry + 1;
    const std::size_t to = first.entry + entries.size();
    if (to != tail) {
        // The ranges behind the gap shift over themselves, so the direction matters: down from the
        // front, up from the back. With 10 ranges and entry 4 replaced by three, entries 5 to 9 go
        // to 7 to 11, the last one first.
        const auto move = [&](auto& values) {
            if (to < tail)
                std::copy(values.begin() + tail, values.begin() + chunk.count, values.begin() + to);
            else
                std::copy_backward(values.begin() + tail, values.begin() + chunk.count,
                    values.begin() + chunk.count + (to - tail));
        };
        move(chunk.starts);
        move(chunk.states);
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        chunk.starts[first.entry + k] = entries[k].start;
        chunk.states[first.entry + k] = static_cast<std::uint8_t>(entries[k].state);
    }
    // Set only now, since the shift above needs the old count.
    chunk.count = static_cast<std::uint32_t>(chunk.count - removed + entries.size());
    settleChunk(first.chunk);
}

// The same when the ranges run over more than one chunk: the chunks between go whole.
void RescueMap::replaceAcross(Place first, Place last, std::span<const Entry> entries)
{
    Chunk& head = *chunks_[first.chunk];
    Chunk& tail = *chunks_[last.chunk];
    // Cuts off the head's ranges from first on. That may leave it with none until the end of this
    // method.
    head.count = static_cast<std::uint32_t>(first.entry);
    const std::size_t dropped = last.entry + 1;
    std::copy(tail.starts.begin() + dropped, tail.starts.begin() + tail.count, tail.starts.begin());
    std::copy(tail.states.begin() + dropped, tail.states.begin() + tail.count, tail.states.begin());
    tail.count -= static_cast<std::uint32_t>(dropped);
    // Both vectors lose the same positions, which keeps them parallel. Afterwards the tail stands
    // right behind the head.
    const auto between = static_cast<std::ptrdiff_t>(first.chunk + 1);
    const auto tailAt = static_cast<std::ptrdiff_t>(last.chunk);
    chunks_.erase(chunks_.begin() + between, chunks_.begin() + tailAt);
    chunkStarts_.erase(chunkStarts_.begin() + between, chunkStarts_.begin() + tailAt);

    std::size_t tailChunk = first.chunk + 1;
    bool ownChunk = false;
    if (head.count + entries.size() <= rangesPerChunk) {
        for (const Entry& entry : entries) {
            head.starts[head.count] = entry.start;
            head.states[head.count] = static_cast<std::uint8_t>(entry.state);
            ++head.count;
        }
    } else if (tail.count + entries.size() <= rangesPerChunk) {
        const std::size_t n = entries.size();
        // Moves the tail's ranges up to free its front. Its noted start is out of date until it is
        // settled.
        std::copy_backward(tail.starts.begin(), tail.starts.begin() + tail.count,
            tail.starts.begin() + tail.count + n);
        std::copy_backward(tail.states.begin(), tail.states.begin() + tail.count,
            tail.states.begin() + tail.count + n);
        for (std::size_t k = 0; k < n; ++k) {
            tail.starts[k] = entries[k].start;
            tail.states[k] = static_cast<std::uint8_t>(entries[k].state);
        }
        tail.count += static_cast<std::uint32_t>(n);
    } else {
        // Neither side has room, so the entries get a chunk between the two and the tail moves one
        // place on.
        auto own = std::make_unique_for_overwrite<Chunk>();
        own->count = 0;
        for (const Entry& entry : entries) {
            own->starts[own->count] = entry.start;
            own->states[own->count] = static_cast<std::uint8_t>(entry.state);
            ++own->count;
        }
        // The start is read before the chunk is moved into the vector, after which own is null.
        chunkStarts_.insert(chunkStarts_.begin() + between, own->starts[0]);
        chunks_.insert(chunks_.begin() + between, std::move(own));
        ++tailChunk;
        ownChunk = true;
    }
    // Settled from the last one back: settling a chunk moves only the chunks after it.
    settleChunk(tailChunk);
    if (ownChunk)
        settleChunk(first.chunk + 1);
    settleChunk(first.chunk);
}

// Cuts the chunk in two halves, the second one a chunk of its own right after it.
void RescueMap::splitChunk(std::size_t chunk)
{
    Chunk& full = *chunks_[chunk];
    // An odd count leaves the larger part in the second half: 9 ranges become 4 and 5.
    const std::size_t kept = full.count / 2;
    auto half = std::make_unique_for_overwrite<Chunk>();
    half->count = static_cast<std::uint32_t>(full.count - kept);
    std::copy(full.starts.begin() + kept, full.starts.begin() + full.count, half->starts.begin());
    std::copy(full.states.begin() + kept, full.states.begin() + full.count, half->states.begin());
    full.count = static_cast<std::uint32_t>(kept);
    const auto at = static_cast<std::ptrdiff_t>(chunk + 1);
    chunkStarts_.insert(chunkStarts_.begin() + at, half->starts[0]);
    chunks_.insert(chunks_.begin() + at, std::move(half));
}

void RescueMap::dropChunk(std::size_t chunk)
{
    // Later chunks move down by one, so indexes past this one are stale afterwards.
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk));
    chunkStarts_.erase(chunkStarts_.begin() + static_cast<std::ptrdiff_t>(chunk));
}

// After the chunk's ranges changed: its first start noted, and an empty chunk dropped or one
// of few ranges joined with a neighbour that has room. Moves no chunk before it.
void RescueMap::settleChunk(std::size_t chunk)
{
    if (chunk >= chunks_.size())
        return;
    Chunk& settled = *chunks_[chunk];
    // An empty chunk has no first start to note and would break the steps from range to range.
    if (settled.count == 0) {
        dropChunk(chunk);
        return;
    }
    chunkStarts_[chunk] = settled.starts[0];
    if (settled.count >= fewestInChunk)
        return;
    // from must be the chunk right after into, so that the starts stay sorted when its ranges are
    // put at the end.
    const auto join = [this](std::size_t into, std::size_t from) {
        Chunk& kept = *chunks_[into];
        const Chunk& gone = *chunks_[from];
        std::copy(gone.starts.begin(), gone.starts.begin() + gone.count,
            kept.starts.begin() + kept.count);
        std::copy(gone.states.begin(), gone.states.begin() + gone.count,
            kept.states.begin() + kept.count);
        kept.count += gone.count;
        dropChunk(from);
    };
    // The chunk before is tried first. If neither neighbour has room, the chunk stays small, which
    // costs space but breaks nothing.
    if (chunk > 0 && chunks_[chunk - 1]->count + settled.count <= rangesPerChunk)
        join(chunk - 1, chunk);
    else if (chunk + 1 < chunks_.size()
        && settled.count + chunks_[chunk + 1]->count <= rangesPerChunk)
        join(chunk, chunk + 1);
}

MapRange RescueMap::rangeAt(std::int64_t pos) const
{
    // Also raises for each offset of an empty map, so holding has a chunk to look in.
    if (pos < 0 || pos >= size_)
        throw std::out_of_range("Offset " + std::to_string(pos) + " is outside the rescue map of "
            + std::to_string(size_) + " bytes.");
    return rangeOf(holding(pos));
}

std::optional<MapRange> RescueMap::findForward(BlockState state, std::int64_t from) const
{
    from = std::max<std::int64_t>(from, 0);
    // The byte total spares a walk over the whole map when nothing has this state.
    if (from >= size_ || bytes_[index(state)] == 0)
        return std::nullopt;
    for (Place at = holding(from);;) {
        if (stateOf(at) == state) {
            const MapRange range = rangeOf(at);
            // The result never starts before from: for a range of 100 to 300 and from 150, it is
            // 150 bytes at 150.
            const std::int64_t begin = std::max(range.pos, from);
            return MapRange {begin, range.end() - begin, state};
        }
        if (!advance(at))
            return std::nullopt;
    }
}

std::optional<MapRange> RescueMap::findBackward(BlockState state, std::int64_t before) const
{
    before = std::min(before, size_);
    if (before <= 0 || bytes_[index(state)] == 0)
        return std::nullopt;
    // before is exclusive, so the search starts at the byte ahead of it. A range of 100 to 300
    // with before 250 comes back as 150 bytes at 100.
    for (Place at = holding(before - 1);;) {
        if (stateOf(at) == state) {
            const std::int64_t start = startOf(at);
            return MapRange {start, std::min(endOf(at), before) - start, state};
        }
        if (!retreat(at))
            return std::nullopt;
    }
}

std::vector<MapRange> RescueMap::ranges() const
{
    std::vector<MapRange> all;
    all.reserve(rangeCount_);
    forEachIn(0, size_, [&all](const MapRange& range) { all.push_back(range); });
    return all;
}

// Compares the ranges alone, not the cells or recorded changes. The walk goes range by range
// because equal maps may be cut into chunks differently.
bool RescueMap::operator==(const RescueMap& other) const
{
    if (size_ != other.size_ || rangeCount_ != other.rangeCount_)
        return false;
    // The walk below reads the first range at once, so an empty map must not reach it.
    if (rangeCount_ == 0)
        return true;
    Place mine {0, 0};
    Place theirs {0, 0};
    do {
        // Equal starts and equal sizes make the ends equal too, so they need no test.
        if (startOf(mine) != other.startOf(theirs) || stateOf(mine) != other.stateOf(theirs))
            return false;
    } while (advance(mine) && other.advance(theirs));
    return true;
}
