#include "child_walk.h"

#include "child_process.h"
#include "interrupted_calls.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace child_process;

// How handing the input over ended: done (every piece sent, or the child closed its side, which
// it does only by ending), timedOut, stopped or waitFailed, as takeLines says them.
struct Handed
{
    LinesEnd end = LinesEnd::closed;
    std::string failure;
};

// Sends input's pieces on socket (this side of a stream socket) as fast as the child reads them,
// until the last is sent, the child's side closes, deadline passes or a stop is asked for.
Handed handOver(int socket, const ChildInput& input, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop)
{
    using Clock = std::chrono::steady_clock;
    Handed handed;
    const StopAsked stopAsked(stop);
    std::string_view piece = input();
    while (!piece.empty()) {
        if (stop.stop_requested()) {
            handed.end = LinesEnd::stopped;
            return handed;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            handed.end = LinesEnd::timedOut;
            return handed;
        }
        // No signal for a child that has gone: the send says so.
        const ssize_t sent
            = ::send(socket, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            piece.remove_prefix(static_cast<std::size_t>(sent));
            if (piece.empty())
                piece = input();
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET)
            return handed; // the child has ended; its lines say how
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            handed.end = LinesEnd::waitFailed;
            handed.failure = std::strerror(errno);
            return handed;
        }
        pollfd waiting[2] {{socket, POLLOUT, 0}, {stopAsked.get(), POLLIN, 0}};
        if (::poll(waiting, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0
            && errno != EINTR) {
            handed.end = LinesEnd::waitFailed;
            handed.failure = std::strerror(errno);
            return handed;
        }
    }
    return handed;
}

} // namespace

std::vector<std::string> ChildFaults::arguments() const
{
    std::vector<std::string> said;
    if (hangAtStart)
        said.emplace_back("--hang");
    if (crashAtStart)
        said.emplace_back("--crash");
    if (spinAtStart)
        said.emplace_back("--spin");
    if (hoardAtStart)
        said.emplace_back("--hoard");
    if (hangAtInput)
        said.emplace_back("--hang-at-input");
    if (floodAtStart)
        said.emplace_back("--flood");
    if (crashAfterReadPast >= 0) {
        said.emplace_back("--crash-after-read-past");
        said.push_back(std::to_string(crashAfterReadPast));
    }
    return said;
}

ChildFaults ChildFaults::fromArguments(const std::vector<std::string>& arguments)
{
    ChildFaults faults;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--hang")
            faults.hangAtStart = true;
        else if (argument == "--crash")
            faults.crashAtStart = true;
        else if (argument == "--spin")
            faults.spinAtStart = true;
        else if (argument == "--hoard")
            faults.hoardAtStart = true;
        else if (argument == "--hang-at-input")
            faults.hangAtInput = true;
        else if (argument == "--flood")
            faults.floodAtStart = true;
        else if (argument == "--crash-after-read-past" && i + 1 < arguments.size()) {
            const std::string& number = arguments[++i];
            const auto [end, error] = std::from_chars(
                number.data(), number.data() + number.size(), faults.crashAfterReadPast);
            if (error != std::errc() || end != number.data() + number.size())
                throw std::invalid_argument("Not an offset: \"" + number + "\".");
        } else
            throw std::invalid_argument("Not an option of the walk: \"" + argument + "\".");
    }
    return faults;
}

std::int64_t walk_limits::processorSeconds(std::chrono::milliseconds timeLimit)
{
    // Rounds up: 1500 ms gives 2499 / 1000 = 2, and 7 s with the extra 5. A limit of zero or less
    // leaves the 5 alone.
    const std::int64_t wholeSeconds = (std::max<std::int64_t>(timeLimit.count(), 0) + 999) / 1000;
    return wholeSeconds + extraProcessorSeconds;
}

std::string ChildEnding::abnormalEnd() const
{
    // These come first because the parent kills the child in such cases, and its SIGKILL would
    // otherwise read as a crash.
    if (timedOut || stopped || !waitFailure.empty())
        return {};
    // The kernel sends SIGXCPU at the processor time limit, SIGKILL a second later if that did
    // not end it.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return "used all the " + std::to_string(processorSeconds)
            + " s of processor time it may use and was stopped";
    if (WIFSIGNALED(status))
        return "stopped with signal " + std::to_string(WTERMSIG(status)) + " ("
            + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) == walk_limits::outOfMemoryStatus)
        return "needed more than the " + std::to_string(walk_limits::addressSpace >> 30)
            + " GiB of memory it may use and was stopped";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "failed with status " + std::to_string(WEXITSTATUS(status));
    return {};
}

std::chrono::milliseconds walkTimeLimitFor(const std::string& copyPath)
{
    std::error_code failed;
    const auto bytes = std::filesystem::file_size(copyPath, failed);
    const std::int64_t extraSeconds = failed ? 0 : static_cast<std::int64_t>(bytes >> 24);
    return std::chrono::milliseconds((60 + extraSeconds) * 1000);
}

std::string secondsText(std::chrono::milliseconds time)
{
    // Tenths are cut, not rounded: 1990 ms reads "1.9 s".
    return std::to_string(time.count() / 1000) + "." + std::to_string(time.count() % 1000 / 100)
        + " s";
}

std::string walkProgram()
{
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (self.empty())
        return OMBRIX_WALK_INSTALLED;
    const std::filesystem::path installed = walkProgramBeside(self);
    // Only a program of this build uses the build's walk program: an installed one never runs a
    // program from wherever it was built. The build folder is named as the build was started,
    // perhaps through a symbolic link, where the kernel names the running program by its real
    // path.
    if (::access(installed.c_str(), X_OK) != 0 && liesWithin(self, OMBRIX_BUILD_DIR)
        && ::access(OMBRIX_WALK_IN_BUILD, X_OK) == 0)
        return OMBRIX_WALK_IN_BUILD;
    // Returned even when nothing is there, so that startWalk's error names the place where the
    // program was expected.
    return installed;
}

std::filesystem::path walkProgramBeside(const std::filesystem::path& program)
{
    return (program.parent_path() / OMBRIX_WALK_FROM_BINDIR).lexically_normal();
}

bool liesWithin(const std::filesystem::path& file, const std::filesystem::path& folder)
{
    std::error_code failed;
    // weakly_canonical also takes a path whose last parts do not exist.
    const std::filesystem::path realFile = std::filesystem::weakly_canonical(file, failed);
    if (failed)
        return false;
    const std::filesystem::path realFolder = std::filesystem::weakly_canonical(folder, failed);
    if (failed)
        return false;
    // A folder named with a slash at its end has an empty last part.
    const std::filesystem::path within
        = realFolder.filename().empty() ? realFolder.parent_path() : realFolder;
    // Compares part by part, so "/a/bc" does not lie within "/a/b", as it would by comparing text.
    auto [folderAt, fileAt]
        = std::mismatch(within.begin(), within.end(), realFile.begin(), realFile.end());
    // The file must have at least one part more than the folder, so a folder does not lie within
    // itself.
    return folderAt == within.end() && fileAt != realFile.end();
}

ChildEnding runInChild(const std::vector<std::string>& arguments, const ChildInput& input,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine,
    std::stop_token stop, int handed)
{
    ChildEnding ending;
    ending.processorSeconds = walk_limits::processorSeconds(timeLimit);
    if (stop.stop_requested()) {
        ending.stopped = true;
        return ending;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail(errno, "Cannot make a pipe for the walk");
    Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);
    // The input goes through a socket, not a pipe: a child that ends before it has read it all
    // fails the send (EPIPE), where a pipe would raise SIGPIPE in this process.
    int sockets[2] {-1, -1};
    if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        fail(errno, "Cannot make a way to hand the walk what it needs");
    Descriptor given(sockets[0]);
    Descriptor childSide(sockets[1]);
    const pid_t child
        = startWalk(arguments, ending.processorSeconds, -1, writing.get(), childSide.get(), handed);
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    writing.close();
    childSide.close();

    TakenLines taken;
    try {
        if (input) {
            // The lines until the child asks for its input, then the input, then the rest.
            taken = takeLines(reading.get(), deadline, takeLine, stop, walkInputWanted);
            if (taken.end == LinesEnd::answered) {
                ending.inputAsked = true;
                const Handed handed = handOver(given.get(), input, deadline, stop);
                given.close(); // the end of the input
                taken.end = handed.end;
                taken.failure = handed.failure;
                if (handed.end == LinesEnd::closed)
                    taken = takeLines(reading.get(), deadline, takeLine, stop);
            }
        } else
            taken = takeLines(reading.get(), deadline, takeLine, stop);
    } catch (...) {
        reap(child, true);
        throw;
    }
    given.close();
    reading.close();
    ending.timedOut = taken.end == LinesEnd::timedOut;
    ending.stopped = taken.end == LinesEnd::stopped;
    ending.waitFailure = taken.failure;
    ending.status = reap(child, taken.end != LinesEnd::closed);
    return ending;
}
