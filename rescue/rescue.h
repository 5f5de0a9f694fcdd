#pragma once

#include "block_copy.h"
#include "rescue_progress.h"

#include <cstdint>
#include <string>

// The rescue engine: owns the source, the copy and where the rescue stands, and does one step
// (one read and its write) per call, so that a worker thread runs it and a test drives it
// step by step. It knows nothing of windows; another thread may take its snapshot at any time.
class Rescue
{
public:
    struct Settings
    {
        std::string sourcePath;
        std::string copyPath;
        int blockSize = 0; // bytes, brought into 1 to BlockCopy::maxBlockSize
    };

    Rescue() = default;
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;

    // Opens the source and creates the copy. Raises IoError; both files are closed again then.
    void open(const Settings& settings);

    // Reads the next block and writes it. Returns false when the rescue has nothing left to do.
    // Raises IoError (the files stay open: closeAfterError).
    bool step();

    // Closes both files at the end of the rescue, done or stopped. Raises IoError.
    void finish();

    // Closes both files after a raised error, reporting nothing more.
    void closeAfterError() noexcept;

    std::int64_t sourceSize() const { return copy_.sourceSize(); }
    std::int64_t totalBlocks() const { return copy_.totalBlocks; }
    int blockSize() const { return copy_.blockSize; }

    // Where the rescue stands; safe from any thread.
    RescueSnapshot snapshot() const { return progress_.snapshot(); }

private:
    BlockCopy copy_;
    RescueProgress progress_;
    RescueSnapshot now_; // the worker's own view, published after each step
};
