#pragma once

#include <QString>

#include <cstdint>

class RegionalFormats;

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

// The line that closes a copy's report; an empty line follows it.
QString separator();

} // namespace run_log
