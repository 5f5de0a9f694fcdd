#include "map_changes.h"

#include "changed_spans.h"

#include <utility>

void MapChanges::applyTo(RescueMap& mirror) const
{
    if (whole) {
        mirror = *whole;
        return;
    }
    for (const MapRange& piece : pieces)
        mirror.mark(piece.pos, piece.size, piece.state);
}

std::vector<ByteRange> MapChanges::spans() const
{
    std::vector<ByteRange> list;
    for (const MapRange& piece : pieces) {
        if (!list.empty() && list.back().end() == piece.pos)
            list.back().size += piece.size;
        else
            list.push_back({piece.pos, piece.size});
    }
    return list;
}

std::optional<MapChanges> MapChangeFeed::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(latest_, std::nullopt);
}

void MapChangeFeed::begin()
{
    making_ = true;
    asked_ = false;
    wholeNext_ = true;
    std::lock_guard lock(mutex_);
    latest_.reset();
}

bool MapChangeFeed::makeIfWanted(RescueMap& map)
{
    if (!wanted_.exchange(false, std::memory_order_relaxed) || !making_)
        return false;
    asked_ = true;
    make(map);
    return true;
}

void MapChangeFeed::makeAtEnd(RescueMap& map)
{
    if (making_ && asked_)
        make(map);
}

// The changes are made outside the lock, so that a take never waits for a walk over the map; a
// take between the two locks only makes these hold spans they did not need to.
void MapChangeFeed::make(RescueMap& map)
{
    ChangedSpans* changed = map.changedSpans();
    bool everything = wholeNext_ || !changed || changed->everything();
    std::vector<ByteRange> spans;
    if (!everything) {
        spans = changed->spans();
        std::lock_guard lock(mutex_);
        if (latest_) {
            // Not taken yet: these hold its changes too.
            if (latest_->everything())
                everything = true;
            else {
                const std::vector<ByteRange> before = latest_->spans();
                spans.insert(spans.end(), before.begin(), before.end());
                spans = mergedRanges(std::move(spans));
            }
        }
    }
    MapChanges made;
    for (const ByteRange& span : spans) {
        if (everything)
            break;
        map.forEachIn(span.pos, span.end(), [&](const MapRange& range) {
            if (made.pieces.size() >= maxPieces) {
                everything = true;
                return;
            }
            const std::int64_t from = std::max(range.pos, span.pos);
            const std::int64_t to = std::min(range.end(), span.end());
            made.pieces.push_back({from, to - from, range.state});
        });
    }
    if (everything) {
        made.pieces.clear();
        // A copy keeps no changed spans, nor the pictures' summary: it costs the map's chunks,
        // never a list of every range.
        auto whole = std::make_shared<RescueMap>(map);
        whole->dropCells();
        made.whole = std::move(whole);
    }
    {
        std::lock_guard lock(mutex_);
        latest_ = std::move(made);
    }
    wholeNext_ = false;
    if (changed)
        changed->clear();
    else
        map.keepChangedSpans(maxPieces);
}
