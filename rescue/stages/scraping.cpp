/*
 * Reads the nonScraped bytes within reach_ front to back, one sector a step; each step searches
 * the map again from position_, which passes the sector even when it failed.
 */
#include "scraping.h"

#include <algorithm>

bool Scraping::step(StageReads& reads)
{
    const auto next = reach_.forward(reads.map(), BlockState::nonScraped, position_);
    if (!next)
        return false;
    const std::int64_t end = std::min(roundUp(next->pos + 1, reads.sectorSize()), next->end());
    reads.readSector(next->pos, end - next->pos);
    position_ = end;
    return true;
}

bool Scraping::hasWork(const RescueMap& map) const
{
    return reach_.forward(map, BlockState::nonScraped, position_).has_value();
}

std::int64_t Scraping::bytesLeft(const RescueMap& map) const
{
    return map.bytes(BlockState::nonScraped);
}
