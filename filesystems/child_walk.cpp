#include "child_walk.h"

#include "interrupted_calls.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

// The child's whole life: work, then leave without running the parent's exit handlers or
// destructors (they belong to the parent's threads and files).
[[noreturn]] void runChild(int fd, const std::function<void(const EmitLine&)>& work)
{
    int status = 0;
    try {
        work([fd](const std::string& lines) {
            if (!writeAll(fd, lines))
                ::_exit(3);
        });
    } catch (...) {
        status = 4;
    }
    ::_exit(status);
}

} // namespace

std::string ChildEnding::abnormalEnd() const
{
    if (timedOut || !waitFailure.empty())
        return {};
    if (WIFSIGNALED(status))
        return "stopped with signal " + std::to_string(WTERMSIG(status)) + " ("
            + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "failed with status " + std::to_string(WEXITSTATUS(status));
    return {};
}

std::string secondsText(std::chrono::milliseconds time)
{
    return std::to_string(time.count() / 1000) + "." + std::to_string(time.count() % 1000 / 100)
        + " s";
}

ChildEnding runInChild(const std::function<void(const EmitLine&)>& work,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine)
{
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
        runChild(ends[1], work);
    }
    ::close(ends[1]);

    ChildEnding ending;
    bool stopChild = false;
    std::string pending;
    const Clock::time_point deadline = Clock::now() + timeLimit;
    char buffer[65536];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ending.timedOut = true;
            stopChild = true;
            break;
        }
        pollfd waiting {ends[0], POLLIN, 0};
        const int ready
            = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            ending.waitFailure = std::strerror(errno);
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
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            takeLine(std::string_view(pending).substr(start, end - start));
        pending.erase(0, start);
    }
    ::close(ends[0]);
    if (stopChild)
        ::kill(child, SIGKILL);
    while (::waitpid(child, &ending.status, 0) < 0 && errno == EINTR) { }
    return ending;
}
