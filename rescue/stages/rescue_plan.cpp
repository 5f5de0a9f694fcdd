/*
 * Builds the list of stages for a rescue from its settings. An optional look at the copy comes
 * first, then the used space with its sector stages, then the rest of the source with its own. The
 * stages share the domains through pointers, so ranges found while the rescue runs reach stages
 * built here beforehand.
 */
#include "rescue_plan.h"

#include "block_pass.h"
#include "domain_pass.h"
#include "reading_filesystem.h"
#include "retrying.h"
#include "scraping.h"
#include "skipped_areas.h"
#include "trimming.h"

namespace {

// Trimming, scraping and the retries, over reach.
void addSectorStages(
    std::vector<std::unique_ptr<Stage>>& stages, const RescueSettings& choices, const Reach& reach)
{
    // Without trimming and scraping there are no retries either, whatever their number.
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
    plan.first = std::make_shared<Domain>();
    const bool usedSpaceFirst = choices.usedSpaceFirst && choices.lookAtCopy;
    // The files named to be read first are found by the same look as the used space.
    const bool firstFromLook = !choices.firstPaths.empty() && choices.lookAtCopy;
    if (usedSpaceFirst || firstFromLook) {
        plan.usedSpace = std::make_shared<UsedSpace>();
        stages.push_back(std::make_unique<ReadingFilesystem>(choices.lookAtCopy, choices.copyPath,
            plan.usedSpace, stop, firstFromLook ? plan.first : nullptr));
        // 1 here, just after the look; without a look it stays 0, the front of the plan.
        plan.firstAt = stages.size();
    }
    if (usedSpaceFirst) {
        stages.push_back(std::make_unique<DomainPass>(RescueStage::usedSpace, plan.usedSpace));
        addSectorStages(stages, choices, Reach(plan.usedSpace, {plan.first}));
    } else {
        // The look ran for the files first alone: the source is read in order after them.
        plan.usedSpace.reset();
    }
    // usedSpace is null here unless it is read first; the look keeps its own pointer to what it
    // settles.
    stages.push_back(
        std::make_unique<BlockPass>(choices.skipBadAreas, plan.usedSpace, choices.copyFreeSpace));
    stages.push_back(std::make_unique<SkippedAreas>(plan.usedSpace, choices.copyFreeSpace));
    // A domain that is null or not yet known keeps nothing out of these searches.
    addSectorStages(stages, choices, Reach::outside({plan.first, plan.usedSpace}));
    return plan;
}

std::vector<std::unique_ptr<Stage>> firstStages(
    const RescueSettings& choices, std::shared_ptr<const Domain> domain)
{
    std::vector<std::unique_ptr<Stage>> stages;
    stages.push_back(std::make_unique<DomainPass>(RescueStage::firstFiles, domain));
    addSectorStages(stages, choices, Reach(domain));
    return stages;
}
