#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

// A program run to its end and timed from just before its start to its exit.
struct TimedRun
{
    bool started = false;
    int exitStatus = -1; // the exit code, or -1 when it did not exit normally
    double seconds = 0;
};

// Runs program (looked up in PATH) with arguments, its output to /dev/null and its standard
// error to errorLogPath.
TimedRun runTimed(
    const QString& program, const QStringList& arguments, const QString& errorLogPath);

// Nanoseconds to fsync the file at path, or -1 when it cannot be opened or synced.
std::int64_t fsyncNanoseconds(const QString& path);
