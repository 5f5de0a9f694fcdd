#pragma once

#include "rescue_progress.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

class RegionalFormats;
class RescueMap;

// The lines a copy adds to the run log, in the order it adds them.
namespace run_log {

// "Buffer size:102400 bytes (100.00 kb.)"
QString bufferSize(int blockSize, const RegionalFormats& formats);

// "Destination file:" and the copy's path.
QString destinationFile(const QString& path);

// "Start time:" and the date-time.
QString startTime(double startTime, const RegionalFormats& formats);

// "Total file size=" and the source's whole blocks (blocks, in spite of the wording).
QString totalFileSize(std::int64_t totalBlocks);

// "End time:" and the date-time.
QString endTime(double now, const RegionalFormats& formats);

// "Total COPY TIME=" and the minutes from startTime to now, e.g. "Total COPY TIME= 0.75 min."
QString copyTime(double startTime, double now, const RegionalFormats& formats);

// "Resuming from the map: 12,345,678 bytes (45.67%) already rescued"
QString resuming(std::int64_t rescued, std::int64_t size, const RegionalFormats& formats);

// What a rescue from another source read of the holes it found: "From /dev/sr1: 12.4 MiB of
// 13.0 MiB still missing were read".
QString filledFromOtherSource(const QString& path, std::int64_t filled, std::int64_t missing);

// What a rescue lost, for the end of its report: the bytes rescued and their share, the bytes
// not rescued in how many areas, and the largest areas (up to ten) as byte ranges; or one line
// saying that nothing was lost.
QStringList whatWasLost(const RescueMap& map, const RegionalFormats& formats);

// The name of a stage for the user: "Trimming", "Retry 2 of 3"; empty for the block pass.
QString stageName(RescueStage stage, int pass, int passes);

// What a stage after the block pass rescued: "Trimming (sectors of 4096 bytes): 12,288 bytes
// rescued".
QString stageRescued(RescueStage stage, int pass, int passes, std::int64_t sectorSize,
    std::int64_t rescued, const RegionalFormats& formats);

// "Average rate: 12.3 MB/s": bytes read over seconds, in megabytes (10^6 bytes) a second.
QString averageRate(std::int64_t bytes, double seconds, const RegionalFormats& formats);

// The strip's words during a copy: "12.3 MB/s, 4:05 left"; either part is left out while it
// is unknown.
QString rateAndTimeLeft(std::optional<double> bytesPerSecond,
    std::optional<std::chrono::seconds> timeLeft, const RegionalFormats& formats);

// The strip's words while a read keeps the copy waiting: "waiting for the source: 12 s at
// 4.2 MB".
QString waitingForSource(std::chrono::steady_clock::duration waited, std::int64_t position,
    const RegionalFormats& formats);

// "last good read 12 s ago": shown beside a wait once no read has delivered for a while.
QString sinceGoodRead(std::chrono::steady_clock::duration since);

// "the source still has a read under way (12 s)": a read that a stop left in the kernel.
QString readStillInKernel(std::chrono::steady_clock::duration held);

// A duration as the strip shows it: "42 s", "4:05", "1:02:03".
QString duration(std::chrono::seconds length);

// The line that closes a copy's report; an empty line follows it.
QString separator();

} // namespace run_log
