/*
 * Judges each timed read by its duration and by the average of the reads before it, and keeps the
 * slow ones as areas, growing the last one when the next slow read starts at its end.
 */
#include "slow_areas.h"

void SlowAreas::clear()
{
    readTime_ = {};
    bytesTimed_ = 0;
    areas_.clear();
}

void SlowAreas::note(
    std::int64_t offset, std::int64_t length, std::chrono::steady_clock::duration took)
{
    using namespace std::chrono_literals;
    if (length <= 0)
        return;
    bool slow = took > 1s;
    if (!slow && took > 5ms && bytesTimed_ > 0) {
        // rate < average / 10, without dividing: length / took < bytesTimed / readTime / 10
        slow = static_cast<double>(length) * readTime_.count() * 10
            < static_cast<double>(bytesTimed_) * took.count();
    }
    // Added after the judgement, so that a read is not weighed against an average it is part of.
    readTime_ += took;
    bytesTimed_ += length;
    if (!slow)
        return;
    if (!areas_.empty() && areas_.back().end() == offset)
        areas_.back().size += length;
    else
        areas_.push_back({offset, length, BlockState::nonTried});
}
