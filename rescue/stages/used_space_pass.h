#pragma once

#include "stage.h"
#include "used_space.h"

#include <memory>
#include <vector>

// What the filesystems use, before the rest: their own structures first, then the blocks they
// hold allocated, each in order, block by block at the user's block size, skipping what is
// tried. A source without a filesystem known has nothing here.
class UsedSpacePass final : public Stage
{
public:
    explicit UsedSpacePass(std::shared_ptr<const UsedSpace> space)
        : Stage(RescueStage::usedSpace, RescuePhase::copying)
        , space_(std::move(space))
    { }

    void begin(const StageReads& reads) override;
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap&) const override { return !ended_; }
    std::int64_t bytesLeft(const RescueMap&) const override { return left_; }

private:
    std::shared_ptr<const UsedSpace> space_;
    std::vector<ByteRange> walk_; // the structures, then the whole used space
    std::size_t next_ = 0;
    std::int64_t left_ = 0; // not tried bytes of the used space, as counted at the start
    bool ended_ = false;
};
