#pragma once

#include "reach.h"
#include "stage.h"

// The inside of each failed block that trimming left, every sector forward, each read once.
class Scraping final : public Stage
{
public:
    explicit Scraping(Reach reach = {})
        : Stage(RescueStage::scraping, RescuePhase::scraping)
        , reach_(std::move(reach))
    { }

    void begin(const StageReads&) override { position_ = 0; }
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap& map) const override;
    std::int64_t bytesLeft(const RescueMap& map) const override;

private:
    Reach reach_;
};
