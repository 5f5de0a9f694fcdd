#pragma once

#include <cstdint>
#include <map>

// The blocks of the user's block size in which a read failed, each counted once: whichever stage
// read it (the look at the filesystems, the used space, the block pass, the free space) and
// however many reads touched it. Block k is [k × blockSize, (k + 1) × blockSize) of the source,
// the last one short. Kept as runs of neighbouring blocks, so that a source that fails
// everywhere costs one run, not a bit per block: never more runs than the map has ranges.
class FailedBlocks
{
public:
    // Starts again at none, in blocks of blockSize bytes (at least 1).
    void reset(std::int64_t blockSize);

    // Counts the blocks that the failed bytes [pos, pos + size) touch and that were not counted
    // before; returns how many those are. An empty range touches none.
    std::int64_t add(std::int64_t pos, std::int64_t size);

    std::int64_t count() const { return count_; }

private:
    std::int64_t blockSize_ = 1;
    std::int64_t count_ = 0;
    // First block of a run → one past its last; runs neither overlap nor touch.
    std::map<std::int64_t, std::int64_t> runs_;
};
