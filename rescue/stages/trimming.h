#pragma once

#include "reach.h"
#include "stage.h"

#include <optional>

// The edges of each failed block, sector by sector: forward from its start until a sector fails,
// then backward from its end until one fails; what lies between is left for scraping. No sector
// is read twice: the two walks stop where they meet.
class Trimming final : public Stage
{
public:
    explicit Trimming(Reach reach = {})
        : Stage(RescueStage::trimming, RescuePhase::trimming)
        , reach_(std::move(reach))
    { }

    void begin(const StageReads&) override;
    void resumeAt(std::int64_t position) override;
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap& map) const override;
    std::int64_t bytesLeft(const RescueMap& map) const override;

private:
    Reach reach_;
    // The range being trimmed: its edges are read towards each other until each fails.
    struct Trim
    {
        std::int64_t begin = 0; // what is left between the edges read so far
        std::int64_t end = 0;
        std::int64_t rangeEnd = 0; // where the range ended when its trimming began
        bool backward = false;
    };
    std::optional<Trim> trim_;
};
