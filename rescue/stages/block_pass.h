#pragma once

#include "stage.h"
#include "used_space.h"

#include <memory>

// Every block in order at the user's block size, skipping what an earlier run rescued; the pass
// ends as a plain copy's loop does, with a read that finds the end of the source. With skipping
// on, a failed read makes it jump ahead, further while reads keep failing. After the used space
// it is the free space: left out when the user does not want it, else read like the rest.
class BlockPass final : public Stage
{
public:
    // The first jump past a failed read; it doubles while reads fail.
    static constexpr std::int64_t firstJump = 64 * 1024;

    explicit BlockPass(bool skipBadAreas, std::shared_ptr<const UsedSpace> usedSpace = {},
        bool copyFreeSpace = true)
        : Stage(RescueStage::blockPass, RescuePhase::copying)
        , skipBadAreas_(skipBadAreas)
        , usedSpace_(std::move(usedSpace))
        , copyFreeSpace_(copyFreeSpace)
    { }

    void begin(const StageReads&) override;
    bool step(StageReads& reads) override;
    // Until its last read: the one that finds the end of the source.
    bool hasWork(const RescueMap&) const override { return !ended_; }
    std::int64_t bytesLeft(const RescueMap& map) const override;
    // Not when it jumps past failing areas: the blocks after a failed read are not read then.
    bool readsInOrder() const override { return !skipBadAreas_ && !ended_; }
    bool countsBlocks() const override { return true; }
    // The run log has lines of its own for the block pass; the free space is reported.
    bool reported() const override { return kind() == RescueStage::freeSpace; }
    OnLeaving onLeaving() const override { return OnLeaving::noteSourceSize; }

private:
    bool skipBadAreas_;
    std::shared_ptr<const UsedSpace> usedSpace_; // read before, when known
    bool copyFreeSpace_;
    std::int64_t jump_ = 0; // 0 while reads succeed
    bool ended_ = false;
};
