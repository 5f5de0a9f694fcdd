#pragma once

#include "filesystem_probe.h"
#include "rescue_map.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// What of a rescue's map changed since the last take, for a reader on another thread that keeps a
// mirror of the map (the Files page): the map's pieces over the spans marked since then, or, the
// first time and whenever more pieces changed than a bound, the whole map.
struct MapChanges
{
    // Everything changed: the map as it stands (pieces is empty then).
    std::shared_ptr<const RescueMap> whole;
    // The map's ranges over the changed spans, clipped to them, in order, not overlapping.
    std::vector<MapRange> pieces;

    bool everything() const { return whole != nullptr; }

    // Brings a mirror that was the map as the take before left it to the map as it is now.
    void applyTo(RescueMap& mirror) const;

    // The spans the pieces cover, merged where they touch.
    std::vector<ByteRange> spans() const;
};

// The hand-over of a rescue's map changes, made the way its pictures are (MapPictures): any
// thread asks and takes; the worker makes them between two steps, from the spans its map keeps
// as it is marked (RescueMap::keepChangedSpans, from the first change asked for: a rescue nobody
// follows keeps none). A take holds every change since the take before, so the one who takes
// applies every take, in order; changes not taken when the next are made are folded into them.
class MapChangeFeed
{
public:
    // Past this many pieces, the whole map is handed over instead.
    static constexpr std::size_t maxPieces = 65'536;

    // Asks for the changes; safe from any thread.
    void request() { wanted_.store(true, std::memory_order_relaxed); }

    // The changes made since the last take, once; safe from any thread.
    std::optional<MapChanges> take();

    // Makes none until begin(): for a rescue that opens, whose map is being replaced. The worker's.
    void hold() { making_ = false; }

    // Makes changes from now on, the first of them the whole map. The worker's.
    void begin();

    // Makes the changes of map when they were asked for. True when it made them. The worker's.
    bool makeIfWanted(RescueMap& map);

    // Makes the changes of map since the last made, asked for or not, when any were ever asked
    // for: the last changes of a rescue that has ended, for the one who owns it then.
    void makeAtEnd(RescueMap& map);

private:
    void make(RescueMap& map);

    std::atomic<bool> wanted_ {false};
    bool making_ = false; // between begin() and hold(); the worker's
    bool asked_ = false; // changes were made since begin(); the worker's
    bool wholeNext_ = true; // the next changes are the whole map; the worker's
    std::mutex mutex_;
    std::optional<MapChanges> latest_; // guarded by mutex_
};
