#include "rescue_plan.h"

#include "block_pass.h"
#include "reading_filesystem.h"
#include "retrying.h"
#include "scraping.h"
#include "skipped_areas.h"
#include "trimming.h"
#include "used_space_pass.h"

namespace {

// Trimming, scraping and the retries, over reach.
void addSectorStages(
    std::vector<std::unique_ptr<Stage>>& stages, const RescueSettings& choices, const Reach& reach)
{
    if (!choices.trimAndScrape)
        return;
    stages.push_back(std::make_unique<Trimming>(reach));
    stages.push_back(std::make_unique<Scraping>(reach));
    for (int pass = 1; pass <= choices.retries; ++pass)
        stages.push_back(std::make_unique<Retrying>(pass, reach));
}

} // namespace

RescuePlan rescuePlan(const RescueSettings& choices, std::stop_token stop)
{
    RescuePlan plan;
    auto& stages = plan.stages;
    if (choices.usedSpaceFirst && choices.lookAtCopy) {
        plan.usedSpace = std::make_shared<UsedSpace>();
        stages.push_back(std::make_unique<ReadingFilesystem>(
            choices.lookAtCopy, choices.copyPath, plan.usedSpace, stop));
        stages.push_back(std::make_unique<UsedSpacePass>(plan.usedSpace));
        addSectorStages(stages, choices, Reach(plan.usedSpace, Reach::Part::usedSpace));
    }
    stages.push_back(
        std::make_unique<BlockPass>(choices.skipBadAreas, plan.usedSpace, choices.copyFreeSpace));
    stages.push_back(std::make_unique<SkippedAreas>(plan.usedSpace, choices.copyFreeSpace));
    addSectorStages(stages, choices, Reach(plan.usedSpace, Reach::Part::rest));
    return plan;
}
