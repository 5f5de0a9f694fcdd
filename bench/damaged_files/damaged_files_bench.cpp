// How long the damaged-files report takes on a copy and its map (COPY.map), and the peak memory
// of the program and of the walk's child process. Prints figures; checks nothing.
//   ombrix_damaged_files_bench COPY [ROUNDS]   (at least 5 rounds)

#include "damaged_files.h"

#include "../statistics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/resource.h>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc < 2 || argc > 3) {
        std::fputs("Usage: ombrix_damaged_files_bench COPY [ROUNDS]\n", stderr);
        return 2;
    }
    const std::string copy = argv[1];
    // atoi gives 0 for text that is no number, which the minimum then replaces.
    const int rounds = std::max(
        statistics::minimumRounds, argc == 3 ? std::atoi(argv[2]) : statistics::minimumRounds);
    std::vector<double> seconds;
    DamageReport report;
    try {
        for (int round = 0; round < rounds; ++round) {
            // Options are made anew, so each round gets the full ten minutes.
            DamagedFilesOptions options;
            options.timeLimit = std::chrono::minutes(10);
            const auto start = std::chrono::steady_clock::now();
            // Each round replaces the report, so the counts and notes printed below are the last
            // round's, while the times cover every round.
            report = findDamagedFiles(copy, options);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    } catch (const std::exception& error) {
        // One failed round ends the program without figures, even when earlier rounds succeeded.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    rusage self {};
    rusage children {};
    getrusage(RUSAGE_SELF, &self);
    // Counts only children that have ended and been waited for, so it is asked after the rounds.
    // Its peak is that of the largest child, not a sum.
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("filesystems: %zu  damaged files: %zu  complete: %s\n", report.filesystems.size(),
        report.files.size(), report.complete() ? "yes" : report.failure.c_str());
    for (const std::string& note : report.notes)
        std::printf("note: %s\n", note.c_str());
    // The minimum number of rounds keeps the list from being empty, which max_element's result
    // needs before it is dereferenced.
    std::printf("report time: median %.2f s, best %.2f s, worst %.2f s over %d rounds\n",
        statistics::median(seconds), statistics::least(seconds),
        *std::max_element(seconds.begin(), seconds.end()), rounds);
    // Linux gives ru_maxrss in KiB, hence the division: 204800 prints as 200 MiB.
    std::printf("peak memory: program %ld MiB, walk (child) %ld MiB\n", self.ru_maxrss / 1024,
        children.ru_maxrss / 1024);
    return 0;
}
