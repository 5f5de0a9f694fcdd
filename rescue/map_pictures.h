#pragma once

#include "filesystem_probe.h"
#include "map_cells.h"
#include "rescue_map.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

// A picture of the map for a view, whose size is the map's summary (MapCells), never its
// ranges: the summary's cells changed since the picture before (every cell in the first one
// and in a whole picture), the map's totals, the slow areas found since the picture before (the
// last one of those again, since it may have grown; every one in a whole picture), the free
// space the rescue leaves out when that changed since the picture before (always in a whole
// picture), and where the rescue reads.
struct MapPicture
{
    MapCells::Patch cells;
    std::array<std::int64_t, blockStateCount> bytes {}; // of each state in the whole map
    std::array<std::int64_t, blockStateCount> areas {};
    std::vector<MapRange> slowAreas; // only pos and size count
    // Rescue::freeSpaceLeftOut() as it now stands; nothing when it is as in the picture before.
    std::optional<std::vector<ByteRange>> freeSpaceLeftOut;
    std::int64_t position = 0;
};

// What a picture shows besides the map: the rescue's slow areas, the free space it leaves out,
// and where it reads.
struct PictureExtras
{
    const std::vector<MapRange>& slowAreas;
    const std::vector<ByteRange>& freeSpaceLeftOut;
    std::int64_t position = 0;
};

// The pictures of a rescue's map: any thread asks for one and takes it; the worker makes it
// between two steps, from the map's summary, which it keeps from the first picture asked for
// (a rescue without a view asks none, and keeps none). Each picture holds what changed since
// the one before, so the one who asks shows every picture taken, in order; a picture not taken
// when the next is made is folded into it.
class MapPictures
{
public:
    // Asks for a picture; safe from any thread.
    void request() { wanted_.store(true, std::memory_order_relaxed); }

    // The picture made since the last take, once; safe from any thread.
    std::optional<MapPicture> take();

    // Makes none until begin(), and counts the free space left out as sent: for a rescue that
    // opens. The worker's.
    void hold();

    // Makes pictures from now on, the first of them with every cell and slow area. The worker's.
    void begin();

    // The free space left out changed: the next picture holds it. The worker's.
    void freeSpaceLeftOutChanged() { freeSpaceLeftOutSent_ = false; }

    // Makes a picture of map when one was asked for, keeping the map's summary from the first.
    // Returns the time it took, or nothing when none was made. The worker's.
    std::optional<std::chrono::steady_clock::duration> makeIfWanted(
        RescueMap& map, const PictureExtras& extras);

    // A whole picture of map as it stands. O(cells + slow areas).
    static MapPicture whole(const RescueMap& map, const PictureExtras& extras);

private:
    std::atomic<bool> wanted_ {false};
    bool making_ = false; // between begin() and hold(): a picture asked for is made
    std::mutex mutex_;
    std::optional<MapPicture> latest_; // guarded by mutex_
    // What latest_ holds, so that a picture made before it was taken holds it too: its cells
    // [latestFirst_, latestEnd_) and its slow areas from latestSlowFrom_. Guarded by mutex_.
    int latestFirst_ = 0;
    int latestEnd_ = 0;
    std::size_t latestSlowFrom_ = 0;
    std::size_t slowAreasSent_ = 0; // slow areas in pictures made so far; the worker's
    bool freeSpaceLeftOutSent_ = true; // in a picture made since it last changed; the worker's
};
