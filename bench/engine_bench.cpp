// The rescue engine on its own, in this process and on this thread (no window, no worker): a
// 256 MiB source in the page cache copied at 4 KiB blocks afresh, and resumed from maps that
// hold 100,000 bad sectors, to show whether a map of many ranges slows the copy between them.
// Not a test: it prints figures and checks nothing.

#include "pattern_file.h"
#include "statistics.h"

#include "io_error.h"
#include "mapfile.h"
#include "rescue.h"
#include "run_rescue.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t sourceSize = std::int64_t {256} << 20;
constexpr int blockSize = 4096;
constexpr std::int64_t sector = 512;
constexpr std::int64_t badSectorCount = 100'000;

enum class Case {
    fresh, // no map: every block read once, in order
    badBehind, // 100,000 bad sectors among rescued bytes, the rest untried
    badBehindShown, // the same, a picture of the map asked for ten times a second
    badAhead, // 100,000 bad sectors scattered through untried bytes
};

const char* nameOf(Case shape)
{
    switch (shape) {
    case Case::fresh:
        return "fresh, no map";
    case Case::badBehind:
        return "resume, bad behind";
    case Case::badBehindShown:
        return "  and map shown";
    case Case::badAhead:
        return "resume, bad ahead";
    }
    return "";
}

// The map a resumed rescue finds beside the copy.
RescueMap mapFor(Case shape)
{
    std::vector<MapRange> ranges;
    if (shape == Case::badBehind || shape == Case::badBehindShown) {
        // Rescued sectors and bad ones in turn over the first 100,000 KiB, then untried bytes:
        // the rescue reads whole blocks from there on, as a fresh one does, with 200,000 ranges
        // in its map.
        std::int64_t at = 0;
        for (std::int64_t k = 0; k < badSectorCount; ++k) {
            ranges.push_back({at, sector, BlockState::finished});
            ranges.push_back({at + sector, sector, BlockState::badSector});
            at += 2 * sector;
        }
        ranges.push_back({at, sourceSize - at, BlockState::nonTried});
    } else {
        // A bad sector every 2,560 bytes through the first 256,000,000 bytes, the rest untried:
        // the rescue reads the 2,048 bytes between two bad sectors, cut at the blocks' edges.
        constexpr std::int64_t spacing = 5 * sector;
        std::int64_t at = 0;
        for (std::int64_t k = 0; k < badSectorCount; ++k) {
            ranges.push_back({at, spacing - sector, BlockState::nonTried});
            ranges.push_back({at + spacing - sector, sector, BlockState::badSector});
            at += spacing;
        }
        ranges.push_back({at, sourceSize - at, BlockState::nonTried});
    }
    return RescueMap::fromRanges(ranges);
}

struct Run
{
    std::int64_t steps = 0;
    std::int64_t bytesRead = 0;
    std::size_t rangesAtStart = 0;
    int pictures = 0; // pictures of the map taken
    double openSeconds = 0;
    double stepSeconds = 0; // every step, wall time
    double userSeconds = 0; // every step, this thread's user time
    double systemSeconds = 0; // and its system time
    double finishSeconds = 0; // the copy flushed and the map saved
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadSeconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

Run runCase(Case shape, const std::string& sourcePath, const std::string& copyPath)
{
    const std::string mapPath = Rescue::mapPathFor(copyPath);
    std::remove(copyPath.c_str());
    std::remove(mapPath.c_str());
    if (shape != Case::fresh) {
        // A copy that holds only what the map calls rescued, as an earlier rescue left it, so
        // that every case writes into new blocks of the file system.
        Mapfile saved;
        saved.map = mapFor(shape);
        const auto lastRescued = saved.map.findBackward(BlockState::finished, saved.map.size());
        std::filesystem::copy_file(
            sourcePath, copyPath, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(copyPath, lastRescued ? lastRescued->end() : 0);
        mapfile::save(mapPath, saved);
    }
    // Nothing of an earlier copy left to write back during this one.
    ::sync();

    Run run;
    auto rescue = std::make_unique<Rescue>();
    auto start = Clock::now();
    // The block pass alone: the passes after it would read the bad sectors of the map again.
    Rescue::Settings settings;
    settings.sourcePath = sourcePath;
    settings.copyPath = copyPath;
    settings.blockSize = blockSize;
    settings.resume = true;
    settings.trimAndScrape = false;
    settings.retries = 0;
    settings.skipBadAreas = false;

    // The shipped loop, timed through its hooks: the open, the steps, the last save.
    rusage before {};
    auto asked = start;
    RunHooks hooks;
    hooks.opened = [&] {
        run.openSeconds = secondsSince(start);
        run.rangesAtStart = rescue->map().rangeCount();
        getrusage(RUSAGE_THREAD, &before);
        start = asked = Clock::now();
    };
    hooks.afterStep = [&] {
        ++run.steps;
        if (shape != Case::badBehindShown)
            return;
        // As the window does while its map view shows the copy: a picture asked for every
        // 100 ms, made by the engine between two steps and taken.
        if (rescue->takeMap())
            ++run.pictures;
        if (Clock::now() - asked >= std::chrono::milliseconds(100)) {
            asked = Clock::now();
            rescue->requestMap();
        }
    };
    hooks.finishing = [&] {
        run.stepSeconds = secondsSince(start);
        rusage after {};
        getrusage(RUSAGE_THREAD, &after);
        run.userSeconds = threadSeconds(after.ru_utime) - threadSeconds(before.ru_utime);
        run.systemSeconds = threadSeconds(after.ru_stime) - threadSeconds(before.ru_stime);
        run.bytesRead = rescue->snapshot().bytesRead;
        start = Clock::now();
    };
    if (const std::exception_ptr error = runRescue(*rescue, settings, {}, hooks))
        std::rethrow_exception(error);
    run.finishSeconds = secondsSince(start);
    return run;
}

using statistics::least;
using statistics::median;

const char usage[]
    = "Usage: ombrix_engine_bench [--rounds N] [--dir FOLDER]\n"
      "Copies a 256 MiB source at 4 KiB blocks with the rescue engine alone, afresh and resumed "
      "from\n"
      "maps of 100,000 bad sectors, and prints the time and CPU time per step.\n"
      "  --rounds N    rounds of each case, at least 5 (default 7)\n"
      "  --dir FOLDER  where the source and the copy go (default: the current folder)\n"
      "  --case NAME   only one case, for a profiler: fresh, behind, shown or ahead\n";

} // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    QString folder = QDir::currentPath();
    std::vector<Case> cases {Case::fresh, Case::badBehind, Case::badBehindShown, Case::badAhead};
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--rounds") == 0 && hasValue) {
            rounds = std::max(statistics::minimumRounds, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--dir") == 0 && hasValue) {
            folder = QDir(QString::fromLocal8Bit(argv[++i])).absolutePath();
        } else if (std::strcmp(argv[i], "--case") == 0 && hasValue) {
            const std::string name = argv[++i];
            if (name == "fresh")
                cases = {Case::fresh};
            else if (name == "behind")
                cases = {Case::badBehind};
            else if (name == "shown")
                cases = {Case::badBehindShown};
            else if (name == "ahead")
                cases = {Case::badAhead};
            else
                cases.clear();
            if (cases.empty()) {
                std::fputs(usage, stderr);
                return 2;
            }
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    const QString sourcePath = QDir(folder).filePath(QStringLiteral("engine-source.bin"));
    const QString copyFolder = QDir(folder).filePath(QStringLiteral("engine-copy"));
    QString error;
    if (!QDir().mkpath(copyFolder)) {
        std::fprintf(stderr, "Cannot create the folder %s.\n", qPrintable(copyFolder));
        return 1;
    }
    std::fprintf(stderr, "Writing the engine's 256 MiB source\n");
    if (!writePatternFile(sourcePath, sourceSize, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    readThrough(sourcePath);
    const std::string source = QFile::encodeName(sourcePath).toStdString();
    const std::string copy
        = QFile::encodeName(QDir(copyFolder).filePath(QStringLiteral("engine-source.bin")))
              .toStdString();

    std::vector<std::vector<Run>> runs(cases.size());
    try {
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // Who goes first changes from round to round.
                const std::size_t c = (i + static_cast<std::size_t>(round)) % cases.size();
                runs[c].push_back(runCase(cases[c], source, copy));
            }
            std::fprintf(stderr, "engine round %d/%d\n", round + 1, rounds);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    std::remove(copy.c_str());
    std::remove(Rescue::mapPathFor(copy).c_str());
    QDir().rmdir(copyFolder);
    QFile::remove(sourcePath);

    std::printf(
        "== The engine alone: Rescue::open, step() until done, finish(), on this thread; a 256 "
        "MiB source in\n"
        "   the page cache, 4 KiB blocks, %d rounds (least and median). A step is one read and "
        "its write.\n"
        "   fresh, no map:      every block read whole, in order\n"
        "   resume, bad behind: a map of 100,000 bad sectors among rescued bytes (the first "
        "100,000 KiB),\n"
        "                       the rest untried: the same whole-block reads as a fresh copy "
        "over that rest,\n"
        "                       so any difference per step is the map's size\n"
        "     and map shown:    the same with a picture of the map (RescueMap::ranges()) asked "
        "for every\n"
        "                       100 ms and taken, as the window's map view does during a copy\n"
        "   resume, bad ahead:  a map of 100,000 bad sectors scattered through untried bytes "
        "(one every\n"
        "                       2,560 bytes): the rescue reads the 2,048 bytes between them, cut "
        "at the blocks'\n"
        "                       edges, so more and shorter reads than a fresh copy: compare its "
        "cost per step\n"
        "                       (user time is the engine and its map; system time the reads and "
        "writes)\n",
        rounds);
    std::printf("%-19s %8s %7s %9s | %7s %7s | %8s %8s | %7s %7s %7s | %8s\n", "case", "ranges",
        "steps", "MB read", "open ms", "finish", "MB/s med", "best", "ns/step", "user", "system",
        "steps s");
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (runs[c].empty())
            continue;
        std::vector<double> open;
        std::vector<double> finish;
        std::vector<double> stepTimes;
        std::vector<double> user;
        std::vector<double> system;
        for (const Run& run : runs[c]) {
            open.push_back(run.openSeconds * 1e3);
            finish.push_back(run.finishSeconds * 1e3);
            stepTimes.push_back(run.stepSeconds);
            user.push_back(run.userSeconds);
            system.push_back(run.systemSeconds);
        }
        const Run& first = runs[c].front();
        const double steps = static_cast<double>(first.steps);
        const double megabytes = static_cast<double>(first.bytesRead) / 1e6;
        std::printf("%-19s %8zu %7lld %9.1f | %7.1f %7.1f | %8.1f %8.1f | %7.0f %7.0f %7.0f | "
                    "%.3f-%.3f\n",
            nameOf(cases[c]), first.rangesAtStart, static_cast<long long>(first.steps), megabytes,
            median(open), median(finish), megabytes / median(stepTimes),
            megabytes / least(stepTimes), median(stepTimes) / steps * 1e9,
            median(user) / steps * 1e9, median(system) / steps * 1e9, least(stepTimes),
            median(stepTimes));
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (cases[c] == Case::badBehindShown && !runs[c].empty())
            std::printf("   and map shown: %d pictures of %zu ranges taken in the first round\n",
                runs[c].front().pictures, runs[c].front().rangesAtStart);
    }
    std::printf("   ns/step, user, system: medians over the rounds of the steps' wall, user and "
                "system time, per step;\n"
                "   open: reading the map (none when fresh) and saving it; finish: the copy "
                "flushed and the map saved\n");
    return 0;
}
