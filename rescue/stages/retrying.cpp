/*
 * Reads the bad sectors again, one per step, searching from position_ in the pass's direction.
 * position_ moves past the sector whether or not it read, so one that stays bad is tried once in
 * the pass.
 */
#include "retrying.h"

#include <algorithm>

void Retrying::begin(const StageReads& reads)
{
    position_ = backward() ? reads.map().size() : 0;
}

bool Retrying::step(StageReads& reads)
{
    const RescueMap& map = reads.map();
    const std::int64_t sector = reads.sectorSize();
    if (backward()) {
        const auto bad = reach_.backward(map, BlockState::badSector, position_);
        if (!bad)
            return false;
        // Cut at a sector multiple, but not below the range: with 512-byte sectors, bad bytes 1000
        // to 1536 are read as 1024 to 1536, then 1000 to 1024.
        const std::int64_t begin = std::max((bad->end() - 1) / sector * sector, bad->pos);
        reads.readSector(begin, bad->end() - begin);
        position_ = begin;
    } else {
        const auto bad = reach_.forward(map, BlockState::badSector, position_);
        if (!bad)
            return false;
        const std::int64_t end = std::min(roundUp(bad->pos + 1, sector), bad->end());
        reads.readSector(bad->pos, end - bad->pos);
        position_ = end;
    }
    return true;
}

bool Retrying::hasWork(const RescueMap& map) const
{
    return backward() ? reach_.backward(map, BlockState::badSector, position_).has_value()
                      : reach_.forward(map, BlockState::badSector, position_).has_value();
}

std::int64_t Retrying::bytesLeft(const RescueMap& map) const
{
    return map.bytes(BlockState::badSector);
}
