#pragma once

#include "rescue.h"

#include <exception>
#include <functional>
#include <stop_token>

// What the one who runs a rescue may hook into; each is called on the thread that runs it.
struct RunHooks
{
    std::function<void()> opened; // after the rescue opened, before its first step
    std::function<void()> afterStep; // after every step
    std::function<void()> finishing; // before the last save of the map
};

// The one loop that runs a rescue, for the worker beside the window, the command line, the
// process that tests kill, and the benchmarks: opens it with settings, steps it at least once
// and then until it is done or a stop is asked for (looked at between steps, as a click on
// Stop is taken after the block under way), and finishes it: the copy flushed, the map saved,
// the files closed. A stop while the kernel holds a read of the source (read through io_uring)
// ends it at once, that read left behind and never claimed. An error on the way closes the
// files, saving the map where the copy can still be flushed, and comes back as the result,
// its sentence joined by that of a map that could not be saved either. Null when the rescue
// ended well, done or stopped.
std::exception_ptr runRescue(Rescue& rescue, const Rescue::Settings& settings,
    std::stop_token stop, const RunHooks& hooks = {});
