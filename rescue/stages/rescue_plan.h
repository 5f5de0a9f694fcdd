#pragma once

#include "domain.h"
#include "rescue_settings.h"
#include "stage.h"
#include "used_space.h"

#include <memory>
#include <stop_token>
#include <vector>

// The stages of a rescue, in the order it goes through them; what the filesystems use as its
// first stages find it (null without lookAtCopy or with used space first off); and the files to
// read first, which every stage after the first ones keeps out of, with where their stages go.
struct RescuePlan
{
    std::vector<std::unique_ptr<Stage>> stages;
    std::shared_ptr<UsedSpace> usedSpace;
    // Settled by the look when settings.firstPaths names files (the look finds them), else by
    // the rescue (a saved domain, the user's choice during the rescue).
    std::shared_ptr<Domain> first;
    std::size_t firstAt = 0; // where stages over a first domain go: after the look at the copy
};

// The stages the settings' choices ask for; stop is the rescue's, which ends a look at the copy
// at once. The file systems' used space is read first when settings.usedSpaceFirst and
// settings.lookAtCopy say so; the look runs for settings.firstPaths too. A new stage is a line
// here.
RescuePlan rescuePlan(const RescueSettings& settings, std::stop_token stop = {});

// The stages that read domain before everything else: its pass, then its trimming, scraping and
// retries kept to it. They go into the plan at RescuePlan::firstAt, or before the stage under way
// when the user chooses files during the rescue.
std::vector<std::unique_ptr<Stage>> firstStages(
    const RescueSettings& settings, std::shared_ptr<const Domain> domain);
