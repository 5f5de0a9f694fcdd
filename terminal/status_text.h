#pragma once

#include "rescue_progress.h"

#include <QString>

#include <cstdint>

class RegionalFormats;

// Where a rescue stands, in one line for a terminal: its stage, the share of the source
// rescued, the bytes rescued and unreadable, and the rate with the time left, or how long the
// source has kept a read waiting:
//   "Trimming  45.20%  rescued 12,345,678 bytes, unreadable 4,096 bytes, 31.2 MB/s, 1:05 left"
//   "Copying  3.10%  rescued 1,048,576 bytes, unreadable 0 bytes, waiting for the source: 12 s
//   at 1.0 MB"
namespace status_text {

// The stage's name: "Opening", "Copying", "Trimming", "Retry 1 of 2", ...
QString stageName(RescueStage stage, int pass, int retries);

// pace is the session's wording of the rate and time left, or of the read that keeps the source
// waiting (RescueSession::paceText).
QString line(const RescueSnapshot& now, std::int64_t sourceSize, int retries, const QString& pace,
    const RegionalFormats& formats);

} // namespace status_text
