/*
 * Turns a block position into a whole percentage, rejecting overflow.
 */
#include "progress.h"

#include <stdexcept>

std::int64_t percentDone(std::int64_t blockNumber, std::int64_t totalBlocks)
{
    if (totalBlocks <= 0)
        return 100;
    std::int64_t scaled;
    if (__builtin_mul_overflow(blockNumber, std::int64_t {100}, &scaled))
        throw std::overflow_error("The progress of the copy is out of range (block "
            + std::to_string(blockNumber) + ").");
    // The fraction is dropped: 199 of 200 blocks gives 99.
    return scaled / totalBlocks;
}
