#pragma once

#include "child_walk.h"
#include "filesystem_probe.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

// How long the look may take before it is stopped, faults a test asks the look to make, and
// the stop of the rescue that looks (which ends the look at once).
struct UsedSpaceOptions
{
    std::chrono::milliseconds timeLimit {30'000};
    ChildFaults faults;
    std::stop_token stop {};
};

// Looks at the filesystems of the copy at copyPath as it stands (the partitions of an MBR or GPT
// table, or the whole copy; a filesystem whose boot sector will not open is tried with its
// backup) and tells which bytes the look read, which bytes hold the filesystems' own structures
// and which blocks they hold allocated. The Sleuth Kit's library reads the copy in a child
// process: a library that loops or crashes on a damaged image costs the look, never the
// program, and the ranges found until then are kept. A copy that cannot be opened, or a look
// that cannot start, is a failure sentence too.
FilesystemProbe probeFilesystems(const std::string& copyPath, const UsedSpaceOptions& options = {});

// The look itself, in this process: what the child runs. Hands its findings to emit as lines,
// and calls afterRead (when set) with the first byte of each read of the copy once it has
// handed that read over.
void lookAtCopy(const std::string& copyPath, const std::function<void(std::int64_t)>& afterRead,
    const EmitLine& emit);
