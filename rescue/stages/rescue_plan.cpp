#include "rescue_plan.h"

#include "block_pass.h"
#include "retrying.h"
#include "scraping.h"
#include "skipped_areas.h"
#include "trimming.h"

std::vector<std::unique_ptr<Stage>> rescuePlan(const PlanChoices& choices)
{
    std::vector<std::unique_ptr<Stage>> plan;
    plan.push_back(std::make_unique<BlockPass>(choices.skipBadAreas));
    plan.push_back(std::make_unique<SkippedAreas>());
    if (!choices.trimAndScrape)
        return plan;
    plan.push_back(std::make_unique<Trimming>());
    plan.push_back(std::make_unique<Scraping>());
    for (int pass = 1; pass <= choices.retries; ++pass)
        plan.push_back(std::make_unique<Retrying>(pass));
    return plan;
}
