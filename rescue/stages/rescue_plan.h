#pragma once

#include "filesystem_probe.h"
#include "stage.h"
#include "used_space.h"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// What the user asked of a rescue that decides its stages.
struct PlanChoices
{
    bool skipBadAreas = false; // the block pass jumps past failing areas, back later
    bool trimAndScrape = true; // go back over failed blocks sector by sector
    int retries = 1; // passes over the bad sectors, 0 to 99; with trimAndScrape only
    // Reads the filesystems' structures and used space before the rest, with lookAtCopy (no
    // function: in order).
    ProbeFilesystems lookAtCopy {};
    std::string copyPath {};
    bool copyFreeSpace = true; // after the used space; off: the rescue ends there
    std::stop_token stop {}; // the rescue's, which ends a look at the copy at once
};

// The stages of a rescue, in the order it goes through them, and what the filesystems use as
// its first stages find it (empty without lookAtCopy).
struct RescuePlan
{
    std::vector<std::unique_ptr<Stage>> stages;
    std::shared_ptr<UsedSpace> usedSpace;
};

// A new stage is a line here.
RescuePlan rescuePlan(const PlanChoices& choices);
