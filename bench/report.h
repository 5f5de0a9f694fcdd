#pragma once

#include "copy_check.h"

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <tuple>

// The copiers the benchmark sets side by side.
enum class Tool {
    WindowOffscreen, // the program's window on the offscreen platform
    WindowXcb, // the program's window on xcb, on a private Xvfb
    WindowOffscreenNoMap, // the window on the offscreen platform with its map area hidden
    WindowXcbNoMap, // the window on xcb with its map area hidden
    WindowOffscreenPread, // the window on the offscreen platform, reading through pread
    NoWindow, // ombrix --no-window, a process of its own
    NoWindowPread, // ombrix --no-window reading through pread
    Dd, // dd bs=B conv=noerror,sync
    Ddrescue, // ddrescue without a mapfile: it does not fsync the copy
    DdrescueMapfile, // ddrescue with a mapfile, as it is meant to be run: it fsyncs the copy
};

QString toolName(Tool tool);
bool isWindow(Tool tool);
bool isXcb(Tool tool);
bool showsMap(Tool tool);
// The program's own copies that are held to dd: through the window and without one.
bool isOurs(Tool tool);

// One source that every tool copies, and what a perfect copy of it holds.
struct Source
{
    QString label; // "healthy", "damaged"
    QString description;
    QString path; // what the tools read
    QString truthPath; // the true content, read without damage
    std::int64_t size = 0;
    std::int64_t readableBytes = 0; // the truth: bytes that can be read at all
    std::function<bool(std::int64_t, std::int64_t)> isReadable;
    // Puts what a resumed copy finds beside its copy (the copy and its map) before the click;
    // empty for a fresh copy. The MB/s of such a source count the bytes it copies (size).
    std::function<void(const QString& copyPath)> prepareCopy;
};

// One copy by one tool.
struct Sample
{
    bool ran = false; // the tool ran and its copy could be checked
    double seconds = 0; // the copy; for the window, from the click to the beep
    double fsyncSeconds = -1; // fsync of the copy right after it (for the window, after the beep)
    std::int64_t readErrors = -1; // the window only: its block error count
    // CPU time of the copying process: for a peer its whole life, for the window from the click
    // to the beep (every thread); windowThreadSeconds is the window's own thread, -1 for a peer.
    double userSeconds = 0;
    double systemSeconds = 0;
    double windowThreadSeconds = -1;
    double fsyncCpuSeconds = -1; // CPU time of the fsync after the copy (its write-back)
    double displayCpuSeconds = -1; // on xcb: the X server's CPU time during the copy
    int exitStatus = -1;
    CopyCheck check;
};

// Every sample, by source label, block size and tool, in the order of the rounds.
using SampleKey = std::tuple<QString, int, Tool>;
using Samples = QMap<SampleKey, QList<Sample>>;

// A memory sample: the window copying one source at one block size on one platform.
struct MemorySample
{
    std::int64_t sourceSize = 0;
    int blockSize = 0;
    Tool tool = Tool::WindowOffscreen;
    std::int64_t peakKibBeforeClick = -1;
    std::int64_t peakKib = -1;
};

struct Report
{
    QString header; // the machine, the tools' versions, the files
    QList<Source> sources;
    QList<int> blockSizes; // every block size measured, on any source
    QList<Tool> tools; // every tool that copied
    int rounds = 0;
    Samples samples;
    QList<MemorySample> memory;
    QStringList notes;
};

// Prints the tables, the targets and the raw samples to standard output.
void printReport(const Report& report);

// "4 KiB", "100 KiB", "1 MiB"
QString blockLabel(int blockSize);
