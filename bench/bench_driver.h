#pragma once

#include <QList>
#include <QString>

#include <cstdint>

struct BenchOptions
{
    int rounds = 5;
    QString workFolder; // holds the sources and the copies; emptied of them at the end
    QString selfPath; // this program, run again for each copy through the window
    QString programPath; // the program itself, run as `ombrix --no-window` for a copy
    QList<int> blockSizes {4 * 1024, 64 * 1024, 100 * 1024, 1024 * 1024};
    std::int64_t healthySize = std::int64_t {1} << 30;
    std::int64_t damagedSize = std::int64_t {64} << 20;
    QList<std::int64_t> memorySizes {std::int64_t {256} << 20, std::int64_t {2048} << 20};
    // The parts to run: copies of the healthy source against the peers, of the damaged source,
    // the window with its map area shown against hidden (healthy source, at viewBlockSizes),
    // and the window's peak memory (memorySizes).
    bool healthyCopies = true;
    bool damagedCopies = true;
    bool mapViewCost = true;
    bool memory = true;
    QList<int> viewBlockSizes {4 * 1024, 1024 * 1024};
    bool useXcb = true;
    bool keepFiles = false;
};

// Makes the sources, copies each with every tool at every block size for the rounds asked,
// measures the window's peak memory and prints the report. Returns the exit status.
int runBench(const BenchOptions& options);
