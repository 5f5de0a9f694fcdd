#pragma once

#include "stage.h"

// The inside of each failed block that trimming left, every sector forward, each read once.
class Scraping final : public Stage
{
public:
    Scraping()
        : Stage(RescueStage::scraping, RescuePhase::scraping)
    { }

    void begin(const StageReads&) override { position_ = 0; }
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap& map) const override;
    std::int64_t bytesLeft(const RescueMap& map) const override;
};
