/*
 * Runs a program or syncs a file and measures the wall and CPU time it took. runTimed starts a
 * child with its standard streams redirected, waits for it and takes its CPU time from that same
 * wait. fsyncTimed has no child to wait for, so it subtracts two readings of the calling thread's
 * CPU usage. Both hand a failure back through the result's default values.
 */
#include "timed_process.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

double secondsOf(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

TimedRun runTimed(const QString& program, const QStringList& arguments, const QString& errorLogPath)
{
    TimedRun run;
    std::vector<std::string> argumentText {program.toLocal8Bit().toStdString()};
    for (const QString& argument : arguments)
        argumentText.push_back(argument.toLocal8Bit().toStdString());
    // The pointers are taken only once argumentText is complete: a later push_back could move the
    // strings and leave argv dangling.
    std::vector<char*> argv;
    for (std::string& argument : argumentText)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray errorLog = QFile::encodeName(errorLogPath);
    posix_spawn_file_actions_addopen(
        &actions, 2, errorLog.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // posix_spawn, not QProcess: the start costs the peers as little as it can.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp gives its error as the return value; run then goes back with started still
    // false.
    if (spawned != 0)
        return run;
    run.started = true;
    int status = 0;
    // wait4 fills usage for this one child, so earlier children do not count. A signal that
    // interrupts the wait only repeats it; another failure leaves started true with exitStatus -1
    // and zero times.
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.userSeconds = secondsOf(usage.ru_utime);
    run.systemSeconds = secondsOf(usage.ru_stime);
    return run;
}

namespace {

std::int64_t threadCpuNanoseconds()
{
    rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return (std::int64_t {usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1'000'000'000
        + (std::int64_t {usage.ru_utime.tv_usec} + usage.ru_stime.tv_usec) * 1000;
}

} // namespace

FsyncTime fsyncTimed(const QString& path)
{
    const std::int64_t cpuBefore = threadCpuNanoseconds();
    const auto start = std::chrono::steady_clock::now();
    // A read-only descriptor is enough: fsync writes out the file's dirty pages whichever
    // descriptor wrote them.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0)
        return {};
    return {std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count(),
        threadCpuNanoseconds() - cpuBefore};
}
