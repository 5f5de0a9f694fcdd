#pragma once

#include "child_walk.h"
#include "filesystem_probe.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

class KeptWalk;

// What bounds the paths a look is asked to read first, whoever asks.
namespace first_limits {
constexpr std::size_t maxPaths = 4096; // past them, paths are not found
constexpr std::size_t maxPathBytes = 4096; // a longer path is not found
} // namespace first_limits

// How long the look may take before it is stopped, faults a test asks the look to make, the
// stop of the rescue that looks (which ends the look at once), and the child kept for the
// rescue's looks, if any (a look without one starts a child of its own).
struct UsedSpaceOptions
{
    std::chrono::milliseconds timeLimit {30'000};
    ChildFaults faults;
    std::stop_token stop {};
    KeptWalk* walk = nullptr;
    // Files and folders to read first, as "ombrix --damaged-files" writes their paths
    // ("Partition 1/photos/a.jpg", "/photos/a.jpg"; a folder means all it holds): the look
    // finds them (FilesystemProbe::first), reading the folders on the way as it goes, so that
    // a look again after those reads finds more of them.
    std::vector<std::string> firstPaths;
};

// Looks at the filesystems of the copy at copyPath as it stands (the partitions of an MBR or GPT
// table, or the whole copy; a filesystem whose boot sector will not open is tried with its
// backup) and tells which bytes the look read, which bytes hold the filesystems' own structures
// and which blocks they hold allocated. The Sleuth Kit's library reads the copy in a child
// process: a library that loops or crashes on a damaged image costs the look, never the
// program, and the ranges found until then are kept. A copy that cannot be opened, or a look
// that cannot start, is a failure sentence too.
// A copy that a rescue is making is shorter than its source (sourceLength bytes) until the
// rescue has read the end: the look takes it as that long, and reads past what the copy holds
// only where the start of a volume calls for it (VolumeStart in filesystem_opening.h), so that
// the rescue of a source with no filesystem reads nothing out of order.
FilesystemProbe probeFilesystems(
    const std::string& copyPath, std::int64_t sourceLength, const UsedSpaceOptions& options = {});
// The copy as long as it is.
FilesystemProbe probeFilesystems(const std::string& copyPath, const UsedSpaceOptions& options = {});

// The look a rescue takes for its used space first: probeFilesystems with the rescue's stop,
// every look of the function returned (and of its copies) in one kept child (kept_walk.h),
// which ends with the last of them; each look finds firstPaths.
ProbeFilesystems lookThroughTheWalk(std::vector<std::string> firstPaths = {});

// The look itself, in this process: what the child runs, on an image sourceLength bytes long
// (negative: the copy's own length). Hands its findings to emit as lines, and calls afterRead
// (when set) with the first byte of each read of the copy once it has handed that read over.
// Each of firstPaths it finds is handed over as "first" ranges and the line "found<TAB>INDEX"
// (its place among firstPaths).
void lookAtCopy(const std::string& copyPath, std::int64_t sourceLength,
    const std::function<void(std::int64_t)>& afterRead, const EmitLine& emit,
    const std::vector<std::string>& firstPaths = {});
