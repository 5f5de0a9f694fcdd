// ombrix-walk: the child process in which the program reads a copy's filesystems with The Sleuth
// Kit's library, so that a library that loops or crashes on a damaged image costs the walk,
// never the program (child_walk.h starts it and reads its lines).
//
//   ombrix-walk look COPY LENGTH [faults]  the look at the used space (probe_filesystems.h) of
//                                          a copy of a source of LENGTH bytes (-1: the copy's)
//   ombrix-walk damaged COPY [faults]   the damaged files; the holes on descriptor 3 (hole_set.h)
//
// It writes its findings as lines to its standard output, and leaves with status 0 when it is
// done, 2 when its command line is wrong, 3 when the parent has stopped reading, 4 when the
// walk failed in a way it could not say in a line.

#include "child_walk.h"
#include "damaged_files.h"
#include "hole_set.h"
#include "interrupted_calls.h"
#include "probe_filesystems.h"

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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
                   "[--crash-after-read-past OFFSET]\n"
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
