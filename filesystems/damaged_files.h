#pragma once

#include "child_walk.h"
#include "damage_report.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

class HoleSet;
class RescueMap;

// How long the walk may take before it is stopped, faults a test asks the walk to make, and a
// stop that ends the walk at once (from any thread).
struct DamagedFilesOptions
{
    std::chrono::milliseconds timeLimit {60'000};
    ChildFaults faults;
    std::stop_token stop {};
};

// Which files of the copy at copyPath touch the bytes that map says were not rescued. The walk
// runs in a child process, which hands its findings over a pipe as it makes them: a library that
// loops or crashes on a damaged image costs the report, never the program. A walk that fails or
// runs out of time leaves its failure sentence and the files found until then; a copy that
// cannot be opened, or a walk that cannot start, is a failure sentence too. Never throws for
// what it finds in the copy.
DamageReport findDamagedFiles(
    const std::string& copyPath, const RescueMap& map, const DamagedFilesOptions& options = {});

// The same for the copy at copyPath and its mapfile at copyPath + ".map". Throws IoError or
// MapfileError when the mapfile cannot be read.
DamageReport findDamagedFiles(const std::string& copyPath, const DamagedFilesOptions& options = {});

// The walk itself, in this process: what the child runs, on a copy of a source of mapEnd bytes.
// Hands its findings to emit as report lines, a copy that cannot be opened (or holes that cannot
// be had) as a failure line. Asks holes for the holes only once it has found a filesystem, or a
// partition, that they matter to.
void walkForDamagedFiles(const std::string& copyPath, std::int64_t mapEnd,
    const std::function<const HoleSet&()>& holes, const EmitLine& emit);
