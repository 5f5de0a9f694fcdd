#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// One copy through the program's real window, in a process of its own so that its platform
// (offscreen or xcb) and its peak memory are its own.
struct WindowCopyRequest
{
    QString sourcePath;
    QString destinationFolder;
    int blockSize = 0; // bytes; a multiple of 1024 is set in kilobytes, as a user would
    bool hideMap = false; // the map area hidden before the window is shown: no map painted
};

// What the copy's process reports on its one line of output.
struct WindowCopyResult
{
    std::int64_t copyNanoseconds = 0; // from the click on Start to the copy's beep
    std::int64_t fsyncNanoseconds = 0; // fsync of the copy, right after the beep
    std::int64_t fsyncCpuNanoseconds = 0; // CPU time of that fsync
    std::int64_t readErrors = 0; // the window's block error count
    std::int64_t peakKibBeforeClick = 0; // VmHWM with the window shown, before the copy
    std::int64_t peakKib = 0; // VmHWM after the copy
    // CPU time of the whole process (every thread, the worker's too) and of the window's thread
    // alone, from the click to the beep.
    std::int64_t userNanoseconds = 0;
    std::int64_t systemNanoseconds = 0;
    std::int64_t windowThreadNanoseconds = 0;
    int reportedErrors = 0; // error reports the window raised
    int beeps = 0;
};

// The arguments that make the benchmark run one window copy: the mode's flag and its values.
QStringList windowCopyArguments(const WindowCopyRequest& request);

// Parses the arguments after the mode's flag; nothing when they are not a request.
std::optional<WindowCopyRequest> parseWindowCopyArguments(const QStringList& arguments);

// Runs the copy in this process (a QApplication must exist) and prints its result line.
// The click waits for the go: see windowReadyLine.
// Returns the process's exit status.
int runWindowCopy(const WindowCopyRequest& request);

// Reads the result line printed by runWindowCopy; nothing when the output holds none.
std::optional<WindowCopyResult> parseWindowCopyResult(const QByteArray& output);

inline const QString windowCopyFlag = QStringLiteral("--window-copy");

// The copy's process prints this line once its window is shown and settled, then waits for a
// line on its standard input before it clicks Start.
inline constexpr char windowReadyLine[] = "window-ready";
