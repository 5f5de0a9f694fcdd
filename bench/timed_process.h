#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <sys/time.h>

// A program run to its end and timed from just before its start to its exit.
struct TimedRun
{
    bool started = false;
    int exitStatus = -1; // the exit code, or -1 when it did not exit normally
    double seconds = 0;
    // CPU time of the process, from its start (exec and loading included, about a millisecond)
    // to its exit, as wait4() reports it.
    double userSeconds = 0;
    double systemSeconds = 0;
};

// Runs program (looked up in PATH) with arguments, its output to /dev/null and its standard
// error to errorLogPath.
TimedRun runTimed(
    const QString& program, const QStringList& arguments, const QString& errorLogPath);

// A time of getrusage() or wait4() in seconds.
double secondsOf(const timeval& time);

// An fsync of a file: its time, and the CPU time (user and system) of the calling thread during
// it, which holds the write-back the kernel does on the caller's behalf (ext4 allocates the
// blocks of delayed writes then). Both -1 when the file cannot be opened or synced.
struct FsyncTime
{
    std::int64_t nanoseconds = -1;
    std::int64_t cpuNanoseconds = -1;
};

FsyncTime fsyncTimed(const QString& path);
