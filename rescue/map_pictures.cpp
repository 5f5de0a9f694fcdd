#include "map_pictures.h"

#include <algorithm>
#include <utility>

namespace {

// The part of a picture that is the same whichever cells it holds.
void fillTotals(MapPicture& picture, const RescueMap& map)
{
    for (std::size_t state = 0; state < blockStateCount; ++state) {
        picture.bytes[state] = map.bytes(static_cast<BlockState>(state));
        picture.areas[state] = map.areas(static_cast<BlockState>(state));
    }
}

} // namespace

std::optional<MapPicture> MapPictures::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(latest_, std::nullopt);
}

void MapPictures::hold()
{
    making_ = false;
    freeSpaceLeftOutSent_ = true;
}

void MapPictures::begin()
{
    making_ = true;
    slowAreasSent_ = 0;
    std::lock_guard lock(mutex_);
    latest_.reset();
}

MapPicture MapPictures::whole(const RescueMap& map, const PictureExtras& extras)
{
    MapPicture made;
    // A rescue that never opened keeps no summary; its map is empty or as it was made.
    made.cells = map.cells() ? map.cells()->patch(0, map.cells()->count())
                             : MapCells(map).patch(0, MapCells::maxCount);
    fillTotals(made, map);
    made.slowAreas = extras.slowAreas;
    made.freeSpaceLeftOut = extras.freeSpaceLeftOut;
    made.position = extras.position;
    return made;
}

std::optional<std::chrono::steady_clock::duration> MapPictures::makeIfWanted(
    RescueMap& map, const PictureExtras& extras)
{
    if (!wanted_.exchange(false, std::memory_order_relaxed) || !making_)
        return std::nullopt;
    if (!map.cells())
        map.keepCells();
    const MapCells* cells = map.cells();
    const auto started = std::chrono::steady_clock::now();
    int first = cells->firstChanged();
    int end = cells->endChanged();
    const std::vector<MapRange>& slowAreas = extras.slowAreas;
    // The last area sent may have grown since.
    std::size_t slowFrom = slowAreasSent_ > 0 ? slowAreasSent_ - 1 : 0;
    {
        std::lock_guard lock(mutex_);
        if (latest_) {
            // Not taken yet: the new picture holds its changes too.
            if (first == end) {
                first = latestFirst_;
                end = latestEnd_;
            } else if (latestFirst_ != latestEnd_) {
                first = std::min(first, latestFirst_);
                end = std::max(end, latestEnd_);
            }
            slowFrom = std::min(slowFrom, latestSlowFrom_);
        }
        MapPicture made;
        made.cells = cells->patch(first, end);
        fillTotals(made, map);
        made.slowAreas.assign(
            slowAreas.begin() + static_cast<std::ptrdiff_t>(slowFrom), slowAreas.end());
        // Sent once, when it changes: it may be as many ranges as the used space has gaps.
        if (!freeSpaceLeftOutSent_)
            made.freeSpaceLeftOut = extras.freeSpaceLeftOut;
        else if (latest_)
            made.freeSpaceLeftOut = std::move(latest_->freeSpaceLeftOut);
        made.position = extras.position;
        latest_ = std::move(made);
        latestFirst_ = first;
        latestEnd_ = end;
        latestSlowFrom_ = slowFrom;
    }
    slowAreasSent_ = slowAreas.size();
    freeSpaceLeftOutSent_ = true;
    map.clearChangedCells();
    return std::chrono::steady_clock::now() - started;
}
