#include "block_pass.h"

#include <algorithm>

void BlockPass::begin(const StageReads&)
{
    position_ = 0;
    jump_ = 0;
    const bool afterUsedSpace = usedSpace_ && usedSpace_->known();
    setKind(afterUsedSpace ? RescueStage::freeSpace : RescueStage::blockPass);
    ended_ = afterUsedSpace && !copyFreeSpace_;
}

bool BlockPass::step(StageReads& reads)
{
    if (ended_)
        return false;
    const RescueMap& map = reads.map();
    const std::int64_t blockSize = reads.blockSize();
    const auto next = map.findForward(BlockState::nonTried, position_);
    if (!next) {
        // Past everything the map holds: never into what an earlier run rescued.
        const std::int64_t end = roundUp(std::max(position_, map.size()), blockSize);
        reads.readBlock(end, blockSize, BlockState::nonTrimmed);
        position_ = end;
        ended_ = true;
        return true;
    }
    // From where the untried bytes start to the end of their block, so that a rescue that starts
    // afresh reads exactly the blocks of a plain copy.
    const std::int64_t blockEnd = roundUp(next->pos + 1, blockSize);
    const std::int64_t length = std::min(blockEnd, next->end()) - next->pos;
    const std::int64_t good = readBlockForTrimming(reads, next->pos, length);
    position_ = next->pos + length;
    if (skipBadAreas_ && good < length) {
        const std::int64_t largest = std::max<std::int64_t>(map.size() / 100, blockSize);
        jump_ = std::min(jump_ == 0 ? firstJump : 2 * jump_, largest);
        position_ = roundUp(position_ + jump_, blockSize);
    } else if (good == length) {
        jump_ = 0;
    }
    return true;
}

std::int64_t BlockPass::bytesLeft(const RescueMap& map) const
{
    return map.bytes(BlockState::nonTried);
}
