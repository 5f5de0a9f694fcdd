#pragma once

#include "stage.h"

#include <memory>
#include <vector>

// What the user asked of a rescue that decides its stages.
struct PlanChoices
{
    bool skipBadAreas = false; // the block pass jumps past failing areas, back later
    bool trimAndScrape = true; // go back over failed blocks sector by sector
    int retries = 1; // passes over the bad sectors, 0 to 99; with trimAndScrape only
};

// The stages of a rescue, in the order it goes through them. A new stage is a line here.
std::vector<std::unique_ptr<Stage>> rescuePlan(const PlanChoices& choices);
