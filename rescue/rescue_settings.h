#pragma once

#include "filesystem_probe.h"

#include <string>
#include <vector>

// What a rescue is asked to do (Rescue::Settings): the paths and the block size, and the user's
// choices, from which its plan makes the stages (rescuePlan). The fronts fill it by the fields'
// names; the choices a user makes in the window or on the command line are the rows of one
// table (rescueOptions(), in session/), and each takes its default from here.
struct RescueSettings
{
    std::string sourcePath {};
    std::string copyPath {};
    int blockSize = 0; // bytes, brought into 1 to RescueFiles::maxBlockSize
    bool resume = true; // go on from a copy and its map when both are there
    // The source is another copy of the data the copy and its map were rescued from (a twin
    // disc, an older clone): only the map's holes are read from it, after a sample of its
    // rescued bytes is proved to match the copy. open() refuses it without a copy and a map.
    bool otherSource = false;
    // Empty a copy that holds something and has no map; without this open() refuses it
    // (CopyWithoutMap). An empty copy is nothing to lose, and is used as it is.
    bool replaceCopy = false;
    bool trimAndScrape = true; // go back over failed blocks sector by sector
    int retries = 1; // passes over the bad sectors, 0 to 99; with trimAndScrape only
    bool skipBadAreas = false; // the block pass jumps past failing areas, back later
    // Read the file systems' structures and used space before the rest, with lookAtCopy (no
    // function: in order).
    bool usedSpaceFirst = true;
    bool copyFreeSpace = true; // off: end after the used space, the free space left non-tried
    // Files and folders to read before everything else, as paths in the copy's filesystem
    // ("Partition 1/DCIM/x.jpg" with a partition table, "/DCIM/x.jpg" without): lookAtCopy finds
    // their bytes (the front hands it the paths), read first through every stage and kept as
    // COPY.first.map. With used space first off, the look still runs for them.
    std::vector<std::string> firstPaths {};
    // Looks at the filesystems of the copy as it stands (the front's, through The Sleuth
    // Kit), for the used space first; without it the source is read in order.
    ProbeFilesystems lookAtCopy {};
    // An open read-only descriptor of the source, handed over by the system's disk
    // service for a disk this user may not open; taken over (and closed) by open().
    int sourceDescriptor = -1;
    // Read the source through io_uring where the system allows it, so that a stop never
    // waits for a read that hangs in the kernel; else (or when this is off) through pread.
    bool readThroughUring = true;
};
