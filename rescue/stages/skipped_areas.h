#pragma once

#include "stage.h"
#include "used_space.h"

#include <memory>

// Back over what the block pass jumped past, from the end of the source's bytes, block by block.
class SkippedAreas final : public Stage
{
public:
    // With the free space left out after the used space, there is nothing to go back over.
    explicit SkippedAreas(
        std::shared_ptr<const UsedSpace> usedSpace = {}, bool copyFreeSpace = true)
        : Stage(RescueStage::skippedAreas, RescuePhase::copying)
        , usedSpace_(std::move(usedSpace))
        , copyFreeSpace_(copyFreeSpace)
    { }

    void begin(const StageReads& reads) override;
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap& map) const override;
    std::int64_t bytesLeft(const RescueMap& map) const override;

private:
    std::shared_ptr<const UsedSpace> usedSpace_;
    bool copyFreeSpace_;
};
