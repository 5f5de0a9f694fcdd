// How long the look at a copy's filesystems takes (probeFilesystems: the used space, the
// filesystems' own structures and what the look read), in wall time and in CPU time of the look's
// child processes. Prints figures; checks nothing.
//   ombrix_used_space_bench COPY [ROUNDS]   (at least 5 rounds)

#include "probe_filesystems.h"

#include "../statistics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || argc > 3) {
        std::fputs("Usage: ombrix_used_space_bench COPY [ROUNDS]\n", stderr);
        return 2;
    }
    const std::string copy = argv[1];
    // The floor also catches an argument that is no number: atoi gives 0 for it, and max makes
    // that 5, as it does 3; 20 stays 20.
    const int rounds = std::max(
        statistics::minimumRounds, argc == 3 ? std::atoi(argv[2]) : statistics::minimumRounds);
    std::vector<double> seconds;
    std::vector<double> cpu;
    // Overwritten in each round, so the ranges and notes printed come from the last one, while the
    // times cover all rounds.
    FilesystemProbe probe;
    try {
        for (int round = 0; round < rounds; ++round) {
            UsedSpaceOptions options;
            options.timeLimit = std::chrono::minutes(10);
            rusage before {};
            // RUSAGE_CHILDREN is a running total over children that have ended and been waited
            // for, so a round's share is the difference between the readings around the look.
            getrusage(RUSAGE_CHILDREN, &before);
            const auto start = std::chrono::steady_clock::now();
            probe = probeFilesystems(copy, options);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            rusage after {};
            getrusage(RUSAGE_CHILDREN, &after);
            cpu.push_back(cpuSeconds(after) - cpuSeconds(before));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("filesystems: %d  complete: %s\n", probe.filesystems,
        probe.complete() ? "yes" : probe.failure.c_str());
    for (const std::string& note : probe.notes)
        std::printf("note: %s\n", note.c_str());
    std::printf("read: %zu ranges, %lld bytes; metadata: %zu ranges, %lld bytes; used: %zu "
                "ranges, %lld bytes\n",
        probe.read.size(), static_cast<long long>(bytesIn(probe.read)), probe.metadata.size(),
        static_cast<long long>(bytesIn(probe.metadata)), probe.used.size(),
        static_cast<long long>(bytesIn(probe.used)));
    // The best wall time and the best CPU time are picked separately and may come from different
    // rounds.
    std::printf("look time: best %.3f s, median %.3f s; CPU (user+sys of the look) best %.3f s, "
                "median %.3f s over %d rounds\n",
        statistics::least(seconds), statistics::median(seconds), statistics::least(cpu),
        statistics::median(cpu), rounds);
    return 0;
}
