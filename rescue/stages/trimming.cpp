/*
 * Trims one failed range at a time, a sector a step, with trim_ holding the range between steps.
 * The forward walk raises trim.begin, the backward walk lowers trim.end, and the range is done
 * when they meet. A resumed stage has only a position, so it drops trim_ and searches the map
 * again.
 */
#include "trimming.h"

#include <algorithm>

void Trimming::begin(const StageReads&)
{
    position_ = 0;
    trim_.reset();
}

void Trimming::resumeAt(std::int64_t position)
{
    position_ = position;
    trim_.reset();
}

bool Trimming::step(StageReads& reads)
{
    if (!trim_) {
        const auto next = reach_.forward(reads.map(), BlockState::nonTrimmed, position_);
        if (!next)
            return false;
        trim_ = Trim {next->pos, next->end(), next->end(), false};
    }
    const std::int64_t sector = reads.sectorSize();
    Trim& trim = *trim_;
    if (!trim.backward) {
        const std::int64_t end = std::min(roundUp(trim.begin + 1, sector), trim.end);
        const bool read = reads.readSector(trim.begin, end - trim.begin);
        trim.begin = end;
        trim.backward = !read;
    } else {
        const std::int64_t begin = std::max((trim.end - 1) / sector * sector, trim.begin);
        const bool read = reads.readSector(begin, trim.end - begin);
        trim.end = begin;
        if (!read) {
            // With 512-byte sectors and a range 0 to 4096, failures at 0 and 3584 leave 512 to
            // 3584 for scraping.
            reads.mark(trim.begin, trim.end - trim.begin, BlockState::nonScraped);
            trim.begin = trim.end;
        }
    }
    position_ = trim.begin;
    if (trim.begin >= trim.end) {
        // The next search starts past the sectors the backward walk read too.
        position_ = trim.rangeEnd;
        trim_.reset();
    }
    return true;
}

bool Trimming::hasWork(const RescueMap& map) const
{
    return trim_ || reach_.forward(map, BlockState::nonTrimmed, position_).has_value();
}

std::int64_t Trimming::bytesLeft(const RescueMap& map) const
{
    return map.bytes(BlockState::nonTrimmed);
}
