#pragma once

#include "reach.h"
#include "stage.h"

// One pass over the bad sectors again, each read alone: odd passes forward, even ones backward.
class Retrying final : public Stage
{
public:
    explicit Retrying(int pass, Reach reach = {})
        : Stage(RescueStage::retrying, RescuePhase::retrying, pass)
        , reach_(std::move(reach))
    { }

    void begin(const StageReads& reads) override;
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap& map) const override;
    std::int64_t bytesLeft(const RescueMap& map) const override;

private:
    Reach reach_;
    bool backward() const { return pass() % 2 == 0; }
};
