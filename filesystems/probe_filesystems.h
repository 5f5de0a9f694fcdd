#pragma once

#include "filesystem_probe.h"

#include <chrono>
#include <functional>
#include <string>

// How long the look may take before it is stopped, and a hook for tests.
struct UsedSpaceOptions
{
    std::chrono::milliseconds timeLimit {30'000};
    // Runs in the child process before the look: a test makes it hang or crash with it.
    std::function<void()> inChild;
    // Runs in the child after each read of the copy has been handed over, with the read's first
    // byte: a test makes the look crash midway with it.
    std::function<void(std::int64_t offset)> afterReadInChild;
};

// Looks at the filesystems of the copy at copyPath as it stands (the partitions of an MBR or GPT
// table, or the whole copy; a filesystem whose boot sector will not open is tried with its
// backup) and tells which bytes the look read, which bytes hold the filesystems' own structures
// and which blocks they hold allocated. The Sleuth Kit's library reads the copy in a child
// process: a library that loops or crashes on a damaged image costs the look, never the
// program, and the ranges found until then are kept. A copy that cannot be opened is a failure
// sentence too. Throws std::system_error when no child process can be started.
FilesystemProbe probeFilesystems(const std::string& copyPath, const UsedSpaceOptions& options = {});
