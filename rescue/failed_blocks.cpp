/*
 * Counts distinct failed blocks by turning each byte range into block numbers and merging it into
 * disjoint runs.
 */
#include "failed_blocks.h"

#include <algorithm>
#include <iterator>

void FailedBlocks::reset(std::int64_t blockSize)
{
    blockSize_ = std::max<std::int64_t>(blockSize, 1);
    count_ = 0;
    runs_.clear();
}

std::int64_t FailedBlocks::add(std::int64_t pos, std::int64_t size)
{
    if (size <= 0 || pos < 0)
        return 0;
    // With 512-byte blocks, bytes [1000, 1600) touch blocks 1 to 3. If the run [2, 5) is stored, 2
    // of them are already counted, so 1 is added and the run becomes [1, 5).
    const std::int64_t firstTouched = pos / blockSize_;
    const std::int64_t endTouched = (pos + size - 1) / blockSize_ + 1;
    std::int64_t first = firstTouched;
    std::int64_t end = endTouched;
    // The runs that overlap or touch [first, end) are joined into one.
    auto run = runs_.upper_bound(first);
    if (run != runs_.begin() && std::prev(run)->second >= first)
        --run;
    std::int64_t counted = 0;
    while (run != runs_.end() && run->first <= end) {
        // Measured against the touched blocks, not the growing run, so a run that is merely
        // adjacent contributes 0.
        counted += std::max<std::int64_t>(
            0, std::min(run->second, endTouched) - std::max(run->first, firstTouched));
        first = std::min(first, run->first);
        end = std::max(end, run->second);
        run = runs_.erase(run);
    }
    runs_.emplace(first, end);
    const std::int64_t added = endTouched - firstTouched - counted;
    count_ += added;
    return added;
}
