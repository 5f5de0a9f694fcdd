#pragma once

#include "stage.h"

// Back over what the block pass jumped past, from the end of the source's bytes, block by block.
class SkippedAreas final : public Stage
{
public:
    SkippedAreas()
        : Stage(RescueStage::skippedAreas, RescuePhase::copying)
    { }

    void begin(const StageReads& reads) override { position_ = reads.readableEnd(); }
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap& map) const override;
    std::int64_t bytesLeft(const RescueMap& map) const override;
};
