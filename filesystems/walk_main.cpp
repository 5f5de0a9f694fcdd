// ombrix-walk: the child process in which the program reads a copy's filesystems with The Sleuth
// Kit's library, so that a library that loops or crashes on a damaged image costs the walk,
// never the program (child_walk.h starts it and reads its lines).
//
//   ombrix-walk look COPY LENGTH [faults]  the look at the used space (probe_filesystems.h) of
//                                          a copy of a source of LENGTH bytes (-1: the copy's)
//   ombrix-walk damaged COPY [faults]   the damaged files; the holes on descriptor 3 (hole_set.h)
//
// It writes its findings as lines to its standard output, and leaves with status 0 when it is
// done, 2 when its command line is wrong, 3 when the parent has stopped reading or is gone, 4
// when the walk failed in a way it could not say in a line, 5 when it could not have the memory
// it asked for (walk_limits).

#include "child_walk.h"
#include "damaged_files.h"
#include "hole_set.h"
#include "interrupted_calls.h"
#include "probe_filesystems.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// The number an environment variable holds; nothing (-1) when it is not set or holds anything
// else.
long long numberIn(const char* name)
{
    const char* text = std::getenv(name);
    if (!text)
        return -1;
    const std::string_view value = text;
    long long number = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < 0)
        return -1;
    return number;
}

[[noreturn]] void leave(const char* sentence, int status)
{
    std::fprintf(stderr, "ombrix-walk: %s\n", sentence);
    ::_exit(status);
}

// Sets a limit no higher than the one this process was started with, which it may not raise.
bool lowerLimit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit limit {};
    if (::getrlimit(resource, &limit) != 0)
        return false;
    if (limit.rlim_max != RLIM_INFINITY) {
        hard = std::min(hard, limit.rlim_max);
        soft = std::min(soft, hard);
    }
    limit = {soft, hard};
    return ::setrlimit(resource, &limit) == 0;
}

// Ties this process to the program that started it, before anything else: it dies with the
// thread that started it (the kernel sends SIGKILL), and leaves at once when that one had gone
// before the tie was made. Then bounds what it may spend should the parent be unable to stop
// it. Run by hand, without a parent that says who it is, it is only bounded.
void tieToParent()
{
    const long long parent = numberIn(walkParentVariable);
    if (parent > 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            leave("Cannot ask to end with the program that started the walk.", 3);
        if (::getppid() != static_cast<pid_t>(parent))
            leave("The program that started the walk has ended.", 3);
    }
    const long long seconds = numberIn(walkProcessorSecondsVariable);
    if (seconds > 0) {
        // SIGXCPU at the soft limit, which ends the walk; SIGKILL a second later otherwise.
        if (!lowerLimit(RLIMIT_CPU, static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds + 1)))
            leave("Cannot bound the processor time of the walk.", 4);
    }
    const auto memory = static_cast<rlim_t>(walk_limits::addressSpace);
    if (walk_limits::boundsAddressSpace && !lowerLimit(RLIMIT_AS, memory, memory))
        leave("Cannot bound the memory of the walk.", 4);
    // An allocation the limit refuses ends the walk with a status that says so, wherever it
    // happens: a failure sentence made from std::bad_alloc would say nothing of why.
    std::set_new_handler([] {
        static constexpr char sentence[]
            = "ombrix-walk: The walk needed more memory than it may use.\n";
        [[maybe_unused]] const ssize_t wrote
            = ::write(STDERR_FILENO, sentence, sizeof sentence - 1);
        ::_exit(walk_limits::outOfMemoryStatus);
    });
}

// Writes lines to standard output; leaves at once when no one reads them any more.
void emit(const std::string& lines)
{
    size_t done = 0;
    while (done < lines.size()) {
        const ssize_t wrote = retryInterrupted(
            [&] { return ::write(STDOUT_FILENO, lines.data() + done, lines.size() - done); });
        if (wrote <= 0)
            ::_exit(3);
        done += static_cast<size_t>(wrote);
    }
}

// All that descriptor 3 holds.
std::string input()
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = retryInterrupted([&] { return ::read(3, buffer, sizeof buffer); });
        if (got < 0)
            throw std::runtime_error("Cannot read what the program handed over.");
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

int run(const std::string& kind, const std::string& copy, std::int64_t length,
    const ChildFaults& faults)
{
    if (faults.hangAtStart)
        ::sleep(60);
    if (faults.crashAtStart)
        ::raise(SIGKILL);
    for (volatile bool spin = faults.spinAtStart; spin;) { }
    // Kept, so that nothing frees or leaves out what it took.
    std::vector<std::unique_ptr<char[]>> hoard;
    while (faults.hoardAtStart)
        hoard.push_back(std::make_unique_for_overwrite<char[]>(std::size_t(256) << 20));
    if (kind == "look") {
        lookAtCopy(
            copy, length,
            [&faults](std::int64_t offset) {
                if (faults.crashAfterReadPast >= 0 && offset > faults.crashAfterReadPast)
                    ::raise(SIGKILL);
            },
            emit);
        return 0;
    }
    walkForDamagedFiles(copy, HoleSet::fromBytes(input()), emit);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    tieToParent();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool look = !arguments.empty() && arguments[0] == "look";
    std::int64_t length = -1;
    if (arguments.size() < (look ? 3u : 2u) || (!look && arguments[0] != "damaged")
        || (look
            && std::from_chars(
                   arguments[2].data(), arguments[2].data() + arguments[2].size(), length)
                    .ptr
                != arguments[2].data() + arguments[2].size())) {
        std::fputs("Usage: ombrix-walk look COPY LENGTH | damaged COPY, then [--hang] [--crash] "
                   "[--spin] [--hoard] [--crash-after-read-past OFFSET]\n"
                   "It is started by Ombrix, which reads what it writes.\n",
            stderr);
        return 2;
    }
    try {
        const ChildFaults faults
            = ChildFaults::fromArguments({arguments.begin() + (look ? 3 : 2), arguments.end()});
        return run(arguments[0], arguments[1], length, faults);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "ombrix-walk: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ombrix-walk: %s\n", error.what());
        return 4;
    }
}
