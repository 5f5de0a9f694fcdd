// ombrix-walk: the child process in which the program reads a copy's filesystems with The Sleuth
// Kit's library, so that a library that loops or crashes on a damaged image costs the walk,
// never the program (child_walk.h starts it and reads its lines).
//
//   ombrix-walk look COPY LENGTH [first COUNT PATH...] [faults]  the look at the used space
//                                          (probe_filesystems.h) of a copy of a source of LENGTH
//                                          bytes (-1: the copy's), and at the COUNT PATHs to
//                                          read first
//   ombrix-walk list COPY LENGTH [faults]  every file and folder of the copy (copy_listing.h)
//   ombrix-walk damaged COPY LENGTH [faults]  the damaged files of a copy of a source of LENGTH
//                                          bytes; the holes, once it asks for them (the line
//                                          walkInputWanted), on descriptor 3 (hole_set.h)
//   ombrix-walk looks [faults]          looks one after the other, each asked for on its standard
//                                       input as the command line of a look (kept_walk.h)
//   ombrix-walk save COPY LENGTH skip|keep COUNT [PATH...] [faults]   saves the files at the COUNT
//                                       PATHs (all when none) into the folder on descriptor 4
//                                       (save_files.h); the holes as for damaged
//
// It writes its findings as lines to its standard output, and leaves with status 0 when it is
// done, 2 when its command line is wrong, 3 when the parent has stopped reading or is gone, 4
// when the walk failed in a way it could not say in a line, 5 when it could not have the memory
// it asked for (walk_limits). Taking looks, it leaves as a look would, or with status 0 when the
// parent has closed its side, none came for walk_limits::idleSeconds, or it has taken its share.

#include "child_walk.h"
#include "damaged_files.h"
#include "filesystem_tree.h"
#include "hole_set.h"
#include "interrupted_calls.h"
#include "probe_filesystems.h"
#include "save_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <poll.h>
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
// it: a walk kept for looks may use the processor time it was told of for each of them (and a
// second more each, as a look starts within a second already begun). Run by hand, without a
// parent that says who it is, it is only bounded.
void tieToParent(int looks)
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
        const auto all = static_cast<rlim_t>(looks == 1 ? seconds + 1 : (seconds + 1) * looks + 1);
        if (!lowerLimit(RLIMIT_CPU, static_cast<rlim_t>(seconds), all))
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

// The holes of a map of mapEnd bytes, asked of the program (walkInputWanted) and read from
// descriptor 3 to its end as they come (hole_set.h).
HoleSet askForHoles(std::int64_t mapEnd)
{
    emit(std::string(walkInputWanted) + "\n");
    HoleSetReader reader(mapEnd);
    char buffer[65536];
    for (;;) {
        const ssize_t got = retryInterrupted([&] { return ::read(3, buffer, sizeof buffer); });
        if (got < 0)
            throw std::runtime_error("Cannot read the holes the program handed over: "
                + std::string(std::strerror(errno)) + ".");
        if (got == 0)
            return reader.finish();
        reader.take(std::string_view(buffer, static_cast<size_t>(got)));
    }
}

int run(const std::string& kind, const std::string& copy, std::int64_t length,
    const std::vector<std::string>& firstPaths, const ChildFaults& faults)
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
    if (faults.floodAtStart) {
        // Notes and filesystems' names longer than any sentence, then many short ones.
        const std::string longWords(200'000, 'w');
        for (int k = 0; k < 50; ++k)
            emit("note\t" + longWords + "\nfilesystem\t" + longWords + "\n");
        const std::string words(200, 'w');
        std::string lines;
        for (int k = 0; k < 100'000; ++k) {
            lines += "note\t" + words + std::to_string(k) + "\nfilesystem\tPartition "
                + std::to_string(k) + ": " + words + "\nflood\t" + words + "\n";
            if (lines.size() > 65536) {
                emit(lines);
                lines.clear();
            }
        }
        emit(lines);
    }
    if (faults.hangAtInput) {
        emit(std::string(walkInputWanted) + "\n");
        ::sleep(60);
    }
    const auto afterRead = [&faults](std::int64_t offset) {
        if (faults.crashAfterReadPast >= 0 && offset > faults.crashAfterReadPast)
            ::raise(SIGKILL);
    };
    if (kind == "look") {
        lookAtCopy(copy, length, afterRead, emit, firstPaths);
        return 0;
    }
    if (kind == "list") {
        listCopyInChild(copy, length, afterRead, emit);
        return 0;
    }
    // Asked for once, when the walk first needs them.
    std::optional<HoleSet> holes;
    walkForDamagedFiles(
        copy, length,
        [&holes, length]() -> const HoleSet& {
            if (!holes)
                holes = askForHoles(length);
            return *holes;
        },
        emit);
    return 0;
}

// Runs the walk its command line (without the program's name) asks for; returns the status to
// leave with.
int runCommand(const std::vector<std::string>& arguments)
{
    const bool look = !arguments.empty() && arguments[0] == "look";
    const bool save = !arguments.empty() && arguments[0] == "save";
    const bool list = !arguments.empty() && arguments[0] == "list";
    std::int64_t length = -1;
    if (arguments.size() < 3u || (!look && !save && !list && arguments[0] != "damaged")
        || std::from_chars(arguments[2].data(), arguments[2].data() + arguments[2].size(), length)
                .ptr
            != arguments[2].data() + arguments[2].size()
        || (!look && !list && length < 0)) {
        std::fputs("Usage: ombrix-walk look COPY LENGTH [first COUNT PATH...] | damaged COPY "
                   "LENGTH | list COPY LENGTH, then [--hang] "
                   "[--crash] [--spin] [--hoard] [--hang-at-input]\n"
                   "  [--crash-after-read-past OFFSET] | looks [faults]\n"
                   "  | save COPY LENGTH skip|keep COUNT [PATH...] [faults]\n"
                   "It is started by Ombrix, which reads what it writes.\n",
            stderr);
        return 2;
    }
    try {
        if (save)
            return saveFilesInChild(
                arguments[1], length, {arguments.begin() + 3, arguments.end()}, askForHoles, emit);
        auto rest = arguments.begin() + 3;
        std::vector<std::string> firstPaths;
        if (look && rest != arguments.end() && *rest == "first") {
            std::size_t count = 0;
            const std::string& counted = rest + 1 != arguments.end() ? rest[1] : *rest;
            if (std::from_chars(counted.data(), counted.data() + counted.size(), count).ptr
                    != counted.data() + counted.size()
                || count > first_limits::maxPaths
                || count > static_cast<std::size_t>(arguments.end() - rest) - 2)
                throw std::invalid_argument("The paths to read first are not as the look takes "
                                            "them: first COUNT PATH...");
            firstPaths.assign(rest + 2, rest + 2 + static_cast<std::ptrdiff_t>(count));
            rest += 2 + static_cast<std::ptrdiff_t>(count);
        }
        const ChildFaults faults = ChildFaults::fromArguments({rest, arguments.end()});
        return run(arguments[0], arguments[1], length, firstPaths, faults);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "ombrix-walk: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ombrix-walk: %s\n", error.what());
        return 4;
    }
}

// Reads up to size bytes from standard input, waiting at most idleSeconds for them: the bytes
// read, 0 at the end or after the wait.
ssize_t readRequest(char* buffer, std::size_t size)
{
    pollfd waiting {STDIN_FILENO, POLLIN, 0};
    if (retryInterrupted([&] { return ::poll(&waiting, 1, walk_limits::idleSeconds * 1000); }) <= 0)
        return 0;
    const ssize_t got = retryInterrupted([&] { return ::read(STDIN_FILENO, buffer, size); });
    return std::max<ssize_t>(got, 0);
}

// The next request (kept_walk.h): its arguments; none when the parent has closed its side or
// has asked nothing for idleSeconds. Leaves with status 2 on a request it cannot read.
std::optional<std::vector<std::string>> nextRequest()
{
    // Bytes of a request: a path is at most 4096, and a look may name first_limits::maxPaths.
    constexpr std::size_t longest
        = 65536 + first_limits::maxPaths * (first_limits::maxPathBytes + 1);
    std::string bytes;
    std::size_t count = 0;
    bool counted = false;
    std::vector<std::string> arguments;
    for (;;) {
        std::size_t start = 0;
        for (std::size_t end; !(counted && arguments.size() == count)
             && (end = bytes.find('\0', start)) != std::string::npos;
             start = end + 1) {
            const std::string_view field = std::string_view(bytes).substr(start, end - start);
            if (!counted) {
                const auto [at, error]
                    = std::from_chars(field.data(), field.data() + field.size(), count);
                if (error != std::errc() || at != field.data() + field.size() || count == 0
                    || count > 64 + 2 + first_limits::maxPaths)
                    leave("The program asked for a walk it cannot read.", 2);
                counted = true;
            } else
                arguments.emplace_back(field);
        }
        bytes.erase(0, start);
        if (counted && arguments.size() == count) {
            if (!bytes.empty())
                leave("The program asked for a walk before the last was done.", 2);
            return arguments;
        }
        if (bytes.size() >= longest)
            leave("The program asked for a walk it cannot read.", 2);
        char buffer[4096];
        const ssize_t got = readRequest(buffer, sizeof buffer);
        if (got == 0) {
            if (!bytes.empty() || counted)
                leave("The program asked for a walk it did not finish.", 2);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Takes looks one after the other, each with the processor time the environment gives, and
// faults (its own command line's, after "looks") added to each.
int takeLooks(const std::vector<std::string>& faults)
{
    const long long seconds = numberIn(walkProcessorSecondsVariable);
    for (int taken = 0; taken < walk_limits::looksPerWalk; ++taken) {
        if (seconds > 0) {
            // This look's processor time from what the ones before used.
            rusage used {};
            rlimit limit {};
            if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0)
                leave("Cannot bound the processor time of the walk.", 4);
            const auto spent = static_cast<rlim_t>(std::ceil(used.ru_utime.tv_sec
                + used.ru_stime.tv_sec + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6));
            limit.rlim_cur = spent + static_cast<rlim_t>(seconds);
            // Its share spent: the parent starts another.
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur >= limit.rlim_max)
                return 0;
            if (::setrlimit(RLIMIT_CPU, &limit) != 0)
                leave("Cannot bound the processor time of the walk.", 4);
        }
        std::optional<std::vector<std::string>> arguments = nextRequest();
        if (!arguments)
            return 0;
        if ((*arguments)[0] != "look")
            leave("The program asked for a walk other than a look.", 2);
        arguments->insert(arguments->end(), faults.begin(), faults.end());
        const int status = runCommand(*arguments);
        if (status != 0)
            return status;
        emit(std::string(walkAnswerEnd) + "\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool looks = argc >= 2 && std::string_view(argv[1]) == "looks";
    tieToParent(looks ? walk_limits::looksPerWalk : 1);
    if (looks)
        return takeLooks(std::vector<std::string>(argv + 2, argv + argc));
    return runCommand(std::vector<std::string>(argv + 1, argv + argc));
}
