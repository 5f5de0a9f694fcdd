#pragma once

#include "rescue_settings.h"
#include "stage.h"
#include "used_space.h"

#include <memory>
#include <stop_token>
#include <vector>

// The stages of a rescue, in the order it goes through them, and what the filesystems use as
// its first stages find it (empty without lookAtCopy).
struct RescuePlan
{
    std::vector<std::unique_ptr<Stage>> stages;
    std::shared_ptr<UsedSpace> usedSpace;
};

// The stages the settings' choices ask for; stop is the rescue's, which ends a look at the copy
// at once. The file systems' used space is read first when settings.usedSpaceFirst and
// settings.lookAtCopy say so. A new stage is a line here.
RescuePlan rescuePlan(const RescueSettings& settings, std::stop_token stop = {});
