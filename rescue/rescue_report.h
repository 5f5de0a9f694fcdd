#pragma once

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <string>

class Rescue;
class RegionalFormats;

// The run log of one rescue as its parts come, the same text for the window and the command
// line.
namespace rescue_report {

// When it starts: the block size, the copy's path and the start time.
QStringList startLines(
    int blockSize, const std::string& copyPath, double startTime, const RegionalFormats& formats);

// Once it has opened: the map it goes on from, the size in blocks, how the source is read.
QStringList openedLines(const Rescue& rescue, const RegionalFormats& formats);

// While it runs, and once it ended: what it found and did of the files to read first since the
// from-th such line (from moves past those returned). Any thread.
QStringList firstLines(const Rescue& rescue, std::size_t& from);

// When it has ended: the end time and the time it took (the clock read once for each), the
// average rate over bytesRead, what each stage after the block pass rescued, a change of the
// source's length, what was lost, the lines of more (the damaged files), and the separator with
// an empty line.
QStringList endLines(const Rescue& rescue, double startTime, int retries, std::int64_t bytesRead,
    const RegionalFormats& formats, const QStringList& more = {});

} // namespace rescue_report
