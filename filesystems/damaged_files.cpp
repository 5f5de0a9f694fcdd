#include "damaged_files.h"

#include "filesystem_walk.h"
#include "hole_set.h"
#include "interrupted_calls.h"
#include "mapfile.h"
#include "report_lines.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of text to fd; false when the parent has gone.
bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote
            = retryInterrupted([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// The child's whole life: walk, hand over, leave without running the parent's exit handlers or
// destructors (they belong to the parent's threads and files).
[[noreturn]] void runChild(
    int fd, const std::string& copyPath, const HoleSet& holes, const DamagedFilesOptions& options)
{
    int status = 0;
    try {
        if (options.inChild)
            options.inChild();
        walkCopy(copyPath, holes, [fd](const std::string& line) {
            if (!writeAll(fd, line))
                ::_exit(3);
        });
    } catch (const std::exception& error) {
        writeAll(fd, report_lines::failureLine(error.what()));
        writeAll(fd, report_lines::doneLine());
        status = 0;
    } catch (...) {
        status = 4;
    }
    ::_exit(status);
}

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// What the end of the child says, as a sentence; empty when it ended well.
std::string howItEnded(int status, const std::string& copyPath)
{
    if (WIFSIGNALED(status))
        return "The walk of the filesystems in " + quoted(copyPath) + " stopped with signal "
            + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status))
            + "); the files listed are those found until then.";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "The walk of the filesystems in " + quoted(copyPath) + " failed with status "
            + std::to_string(WEXITSTATUS(status))
            + "; the files listed are those found until then.";
    return {};
}

} // namespace

DamageReport findDamagedFiles(
    const std::string& copyPath, const RescueMap& map, const DamagedFilesOptions& options)
{
    const HoleSet holes(map);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot make a pipe for the walk");
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::system_error(code, std::generic_category(), "Cannot start the walk");
    }
    if (child == 0) {
        ::close(ends[0]);
        runChild(ends[1], copyPath, holes, options);
    }
    ::close(ends[1]);

    DamageReport report;
    bool done = false;
    bool timedOut = false;
    bool stopChild = false;
    std::string pending;
    const Clock::time_point deadline = Clock::now() + options.timeLimit;
    char buffer[65536];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            stopChild = true;
            break;
        }
        pollfd waiting {ends[0], POLLIN, 0};
        const int ready
            = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            report.failure = std::string("Cannot wait for the walk of the filesystems in ")
                + quoted(copyPath) + ": " + std::strerror(errno) + ".";
            stopChild = true;
            break;
        }
        if (ready <= 0)
            continue;
        const ssize_t got
            = retryInterrupted([&] { return ::read(ends[0], buffer, sizeof buffer); });
        if (got <= 0)
            break; // the child has ended (or the pipe failed, which ends it too)
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            try {
                done = report_lines::take(
                           std::string_view(pending).substr(start, end - start), report)
                    || done;
            } catch (const std::invalid_argument& error) {
                report.notes.push_back(error.what());
            }
        }
        pending.erase(0, start);
    }
    ::close(ends[0]);
    if (stopChild)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (timedOut) {
        report.failure = ("The walk of the filesystems in " + quoted(copyPath) + " took more than "
            + std::to_string(options.timeLimit.count() / 1000) + "."
            + std::to_string(options.timeLimit.count() % 1000 / 100)
            + " s and was stopped; the files listed are those found until then.");
    } else if (!report.failure.empty()) {
        // Said already: the copy could not be opened, or the wait failed.
    } else if (const std::string ending = howItEnded(status, copyPath); !ending.empty() || !done) {
        report.failure = !ending.empty() ? ending
                                         : "The walk of the filesystems in " + quoted(copyPath)
                + " ended before it was done; the files listed are those found until then.";
    }
    return report;
}

DamageReport findDamagedFiles(const std::string& copyPath, const DamagedFilesOptions& options)
{
    const Mapfile mapfile = mapfile::read(copyPath + ".map");
    return findDamagedFiles(copyPath, mapfile.map, options);
}
