#pragma once

#include "domain.h"

#include <cstdint>
#include <string>
#include <vector>

// What the filesystems of the source use, as the rescue's first stage found it, for the stages
// that read the used space before the rest: the filesystems' structures lead, then their used
// blocks (the ranges hold both). Empty until that stage has settled.
struct UsedSpace : Domain
{
    int filesystems = 0; // the filesystems the look knew: none means the source is read in order
    int looks = 0; // the looks at the copy it took
};
