/*
 * Reads what is still nonTried from the back of the source to the front, a block a step, with
 * position_ as the upper bound of the next search.
 */
#include "skipped_areas.h"

#include <algorithm>

void SkippedAreas::begin(const StageReads& reads)
{
    const bool leftOut = usedSpace_ && usedSpace_->known() && !copyFreeSpace_;
    // Nothing lies before 0, so a walk that starts there has no work.
    position_ = leftOut ? 0 : reads.readableEnd();
}

bool SkippedAreas::step(StageReads& reads)
{
    const auto last = reads.map().findBackward(BlockState::nonTried, position_);
    if (!last)
        return false;
    const std::int64_t blockSize = reads.blockSize();
    // With 4096-byte blocks, a range 5000 to 10000 is read from 8192 first, then from 5000.
    const std::int64_t blockStart = (last->end() - 1) / blockSize * blockSize;
    const std::int64_t begin = std::max(blockStart, last->pos);
    readBlockForTrimming(reads, begin, last->end() - begin);
    position_ = begin;
    return true;
}

bool SkippedAreas::hasWork(const RescueMap& map) const
{
    return map.findBackward(BlockState::nonTried, position_).has_value();
}

std::int64_t SkippedAreas::bytesLeft(const RescueMap& map) const
{
    return map.bytes(BlockState::nonTried);
}
