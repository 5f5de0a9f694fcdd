// What a big map costs a running rescue: the same 64 MiB rescued afresh, and at the end of a
// source whose first bytes a map of 1,000,000 and of 5,000,000 ranges describes (tiny rescued
// and bad ranges in turn), resumed from that map. Each runs through the shipped loop
// (runRescue) on a worker thread while this thread asks for a picture of the map every 100 ms
// and takes it, as the window does. Prints the pace of the 64 MiB against the fresh rescue's,
// and the worker's share of time in pictures and in saves of the map. A rescue that still
// steps after --step-limit seconds is stopped and its pace taken from what it read.
// Not a test: it prints figures and checks nothing.

#include "pattern_file.h"
#include "statistics.h"

#include "mapfile.h"
#include "rescue.h"
#include "run_rescue.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t tailSize = std::int64_t {64} << 20; // the bytes every case rescues
constexpr std::int64_t tinyRange = 512;
constexpr int blockSize = 4096;
constexpr auto pictureInterval = std::chrono::milliseconds(100);

struct Case
{
    const char* name;
    std::int64_t rangesBehind; // 0: a fresh rescue of the 64 MiB alone
};

struct Run
{
    double openSeconds = 0; // reading the map and the first save
    double stepSeconds = 0; // from the first step to the last
    double cpuSeconds = 0; // the worker's user + system time over the steps
    double finishSeconds = 0; // the copy flushed, the last save
    double pictureSeconds = 0; // the worker's time making pictures during the steps
    double saveSeconds = 0; // and saving the map during them
    int pictures = 0;
    int saves = 0;
    double lastSaveSeconds = 0; // the save at the end
    std::int64_t bytesRead = 0; // by the steps: the 64 MiB, or less when the time ran out
    std::size_t rangesAtStart = 0;
};

// How long one rescue may step before it is stopped: a picture that costs more than the time
// between two asks is made after every step, and the 64 MiB would then take hours.
double stepLimitSeconds = 30;

double seconds(Clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

double threadCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    auto toSeconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A source of prefix bytes of hole followed by the 64 MiB of tail: only the tail is ever read.
void writeSource(const std::string& path, std::int64_t prefix, const std::string& tail)
{
    const int in = ::open(tail.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("Cannot open " + tail);
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        fail("Cannot create " + path);
    if (::ftruncate(out, prefix) != 0)
        fail("Cannot size " + path);
    std::vector<char> buffer(1 << 20);
    for (std::int64_t at = 0; at < tailSize;) {
        const ssize_t got = ::pread(in, buffer.data(), buffer.size(), at);
        if (got <= 0)
            fail("Cannot read " + tail);
        if (::pwrite(out, buffer.data(), static_cast<std::size_t>(got), prefix + at) != got)
            fail("Cannot write " + path);
        at += got;
    }
    ::close(in);
    ::close(out);
}

// The map an earlier rescue left: ranges tiny rescued and bad ranges in turn, then the tail
// untried.
Mapfile mapBehind(std::int64_t ranges)
{
    std::vector<MapRange> list;
    list.reserve(static_cast<std::size_t>(ranges) + 1);
    for (std::int64_t k = 0; k < ranges; ++k)
        list.push_back({k * tinyRange, tinyRange,
            k % 2 == 0 ? BlockState::finished : BlockState::badSector});
    list.push_back({ranges * tinyRange, tailSize, BlockState::nonTried});
    Mapfile saved;
    saved.map = RescueMap::fromRanges(list);
    saved.currentPos = ranges * tinyRange;
    return saved;
}

struct Files
{
    std::string source;
    std::string copy;
    std::string pristineMap; // the map as the earlier rescue left it, laid anew each round
};

Run runCase(const Case& shape, const Files& files)
{
    const std::string mapPath = Rescue::mapPathFor(files.copy);
    if (shape.rangesBehind == 0) {
        std::remove(files.copy.c_str());
        std::remove(mapPath.c_str());
    } else {
        std::filesystem::copy_file(
            files.pristineMap, mapPath, std::filesystem::copy_options::overwrite_existing);
    }
    ::sync();

    Rescue rescue;
    Rescue::Settings settings;
    settings.sourcePath = files.source;
    settings.copyPath = files.copy;
    settings.blockSize = blockSize;
    settings.resume = true;
    settings.trimAndScrape = false;
    settings.retries = 0;

    Run run;
    Clock::time_point started = Clock::now();
    Clock::time_point stepsStarted;
    Clock::time_point finishing;
    double cpuAtStart = 0;
    Rescue::MapCosts atStart;
    Rescue::MapCosts atFinish;
    RunHooks hooks;
    hooks.opened = [&] {
        stepsStarted = Clock::now();
        cpuAtStart = threadCpuSeconds();
        atStart = rescue.mapCosts();
        run.rangesAtStart = rescue.map().rangeCount();
    };
    hooks.finishing = [&] {
        finishing = Clock::now();
        run.cpuSeconds = threadCpuSeconds() - cpuAtStart;
        atFinish = rescue.mapCosts();
        run.bytesRead = rescue.snapshot().bytesRead;
    };
    std::stop_source stop;
    std::atomic<bool> ended {false};
    std::exception_ptr error;
    std::thread worker([&] {
        error = runRescue(rescue, settings, stop.get_token(), hooks);
        ended.store(true, std::memory_order_release);
    });
    // As the window's frames do: ask every 100 ms, take what the worker made since.
    bool openedSeen = false;
    Clock::time_point openedAt;
    while (!ended.load(std::memory_order_acquire)) {
        if (!openedSeen && rescue.snapshot().opened) {
            openedSeen = true;
            openedAt = Clock::now();
        }
        if (openedSeen && seconds(Clock::now() - openedAt) > stepLimitSeconds)
            stop.request_stop();
        rescue.requestMap();
        const Clock::time_point asked = Clock::now();
        while (!ended.load(std::memory_order_acquire) && Clock::now() - asked < pictureInterval) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            (void) rescue.takeMap();
        }
    }
    worker.join();
    if (error)
        std::rethrow_exception(error);
    const Clock::time_point done = Clock::now();
    const Rescue::MapCosts& atEnd = rescue.mapCosts();
    run.openSeconds = seconds(stepsStarted - started);
    run.stepSeconds = seconds(finishing - stepsStarted);
    run.finishSeconds = seconds(done - finishing);
    run.pictureSeconds = seconds(atFinish.pictures - atStart.pictures);
    run.pictures = atFinish.pictureCount - atStart.pictureCount;
    run.saveSeconds = seconds(atFinish.saves - atStart.saves);
    run.saves = atFinish.saveCount - atStart.saveCount;
    run.lastSaveSeconds = seconds(atEnd.saves - atFinish.saves);
    return run;
}

using statistics::least;
using statistics::median;

double most(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

template <typename Field>
std::vector<double> column(const std::vector<Run>& runs, Field field)
{
    std::vector<double> values;
    for (const Run& run : runs)
        values.push_back(field(run));
    return values;
}

const char usage[]
    = "Usage: ombrix_map_picture_bench [--rounds N] [--big-rounds N] [--dir FOLDER]\n"
      "Rescues 64 MiB afresh and behind maps of 1,000,000 and 5,000,000 ranges, through the "
      "shipped loop\n"
      "on a worker, a picture of the map asked for every 100 ms; prints the pace and the "
      "worker's share\n"
      "of time in pictures and saves of the map.\n"
      "  --rounds N      rounds of the fresh and the 1,000,000-range case, at least 5 (default "
      "5)\n"
      "  --big-rounds N  rounds of the 5,000,000-range case (default: as --rounds)\n"
      "  --step-limit S  stop a rescue that still steps after S seconds (default 30)\n"
      "  --dir FOLDER    where the sources and copies go (default: the current folder)\n";

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int bigRounds = 0;
    QString folder = QDir::currentPath();
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--rounds") == 0 && hasValue) {
            rounds = std::max(5, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--big-rounds") == 0 && hasValue) {
            bigRounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--step-limit") == 0 && hasValue) {
            stepLimitSeconds = std::max(1.0, std::atof(argv[++i]));
        } else if (std::strcmp(argv[i], "--dir") == 0 && hasValue) {
            folder = QDir(QString::fromLocal8Bit(argv[++i])).absolutePath();
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (bigRounds == 0)
        bigRounds = rounds;
    const std::vector<Case> cases {
        {"fresh 64 MiB", 0},
        {"behind 1,000,000", 1'000'000},
        {"behind 5,000,000", 5'000'000},
    };
    const QDir work(QDir(folder).filePath(QStringLiteral("map-picture")));
    if (!QDir().mkpath(work.path())) {
        std::fprintf(stderr, "Cannot create the folder %s.\n", qPrintable(work.path()));
        return 1;
    }
    auto pathOf = [&](const QString& name) {
        return QFile::encodeName(work.filePath(name)).toStdString();
    };
    std::vector<Files> files;
    std::vector<std::vector<Run>> runs(cases.size());
    try {
        QString error;
        const std::string tail = pathOf(QStringLiteral("tail.bin"));
        if (!writePatternFile(QString::fromStdString(tail), tailSize, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        for (const Case& shape : cases) {
            const QString stem = QStringLiteral("behind-%1").arg(shape.rangesBehind);
            Files made {pathOf(stem + QStringLiteral(".src")), pathOf(stem + QStringLiteral(".img")),
                pathOf(stem + QStringLiteral(".img.map.start"))};
            const std::int64_t prefix = shape.rangesBehind * tinyRange;
            std::fprintf(stderr, "Writing the source and the map of %s\n", shape.name);
            writeSource(made.source, prefix, tail);
            readThrough(QString::fromStdString(made.source));
            if (shape.rangesBehind > 0) {
                // The copy as the earlier rescue left it: as long as the source, its rescued
                // bytes (holes, as the source's) in place.
                const int copy = ::open(made.copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (copy < 0 || ::ftruncate(copy, prefix + tailSize) != 0)
                    fail("Cannot create " + made.copy);
                ::close(copy);
                mapfile::save(made.pristineMap, mapBehind(shape.rangesBehind));
            }
            files.push_back(made);
        }
        const int most = std::max(rounds, bigRounds);
        for (int round = 0; round < most; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // Who goes first changes from round to round.
                const std::size_t c = (i + static_cast<std::size_t>(round)) % cases.size();
                if (round >= (cases[c].rangesBehind >= 5'000'000 ? bigRounds : rounds))
                    continue;
                runs[c].push_back(runCase(cases[c], files[c]));
            }
            std::fprintf(stderr, "map picture round %d/%d\n", round + 1, most);
        }
        std::remove(tail.c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    for (const Files& made : files) {
        std::remove(made.source.c_str());
        std::remove(made.copy.c_str());
        std::remove(Rescue::mapPathFor(made.copy).c_str());
        std::remove(made.pristineMap.c_str());
    }
    QDir().rmdir(work.path());

    std::printf("== A big map and a running rescue: 64 MiB rescued at 4 KiB blocks (source in "
                "the page cache),\n"
                "   afresh and behind maps of tiny rescued and bad ranges in turn, resumed; "
                "runRescue on a worker,\n"
                "   a picture asked for every 100 ms and taken. %d rounds (%d for 5,000,000), "
                "least and median.\n",
        rounds, bigRounds);
    std::printf("%-17s %9s | %6s | %8s %8s | %7s %7s | %6s %6s | %7s %7s | %6s %5s | %6s %5s | "
                "%7s %7s\n",
        "case", "ranges", "MB", "steps s", "med", "MB/s", "best", "pace", "[best]", "CPU s", "med",
        "pict%", "n", "save%", "n", "open s", "end s");
    std::vector<double> freshRate;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (runs[c].empty())
            continue;
        const auto steps = column(runs[c], [](const Run& r) { return r.stepSeconds; });
        const auto rate = column(runs[c],
            [](const Run& r) { return static_cast<double>(r.bytesRead) / 1e6 / r.stepSeconds; });
        if (cases[c].rangesBehind == 0)
            freshRate = rate;
        const auto megabytes = column(
            runs[c], [](const Run& r) { return static_cast<double>(r.bytesRead) / 1e6; });
        const auto cpu = column(runs[c], [](const Run& r) { return r.cpuSeconds; });
        const auto pictureShare = column(
            runs[c], [](const Run& r) { return 100 * r.pictureSeconds / r.stepSeconds; });
        const auto saveShare
            = column(runs[c], [](const Run& r) { return 100 * r.saveSeconds / r.stepSeconds; });
        const auto pictures
            = column(runs[c], [](const Run& r) { return static_cast<double>(r.pictures); });
        const auto saves
            = column(runs[c], [](const Run& r) { return static_cast<double>(r.saves); });
        const auto open = column(runs[c], [](const Run& r) { return r.openSeconds; });
        const auto end = column(runs[c], [](const Run& r) { return r.finishSeconds; });
        const double pace = freshRate.empty() ? 0 : median(rate) / median(freshRate);
        const double bestPace = freshRate.empty() ? 0 : most(rate) / most(freshRate);
        std::printf("%-17s %9zu | %6.1f | %8.3f %8.3f | %7.1f %7.1f | %6.3f %6.3f | %7.3f %7.3f | "
                    "%6.1f %5.0f | %6.1f %5.0f | %7.2f %7.2f\n",
            cases[c].name, runs[c].front().rangesAtStart, median(megabytes), least(steps),
            median(steps), median(rate), most(rate), pace, bestPace, least(cpu), median(cpu),
            median(pictureShare), median(pictures), median(saveShare), median(saves), median(open),
            median(end));
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (runs[c].empty() || cases[c].rangesBehind == 0)
            continue;
        const auto lastSave = column(runs[c], [](const Run& r) { return r.lastSaveSeconds; });
        std::printf("   %s: the save at the end %.0f ms (median), %.0f ms (least)\n",
            cases[c].name, median(lastSave) * 1e3, least(lastSave) * 1e3);
    }
    std::printf(
        "   MB: bytes read by the steps (the 64 MiB, less where a run was stopped after %.0f s "
        "of steps);\n"
        "   steps s: from the first step to the last (wall); MB/s: MB over steps s; pace: MB/s "
        "over the fresh\n"
        "   rescue's (goal >= 0.8), by medians [by the best]; CPU s: the worker's user + system "
        "time\n"
        "   over the steps; pict%% and save%%: the worker's time making pictures and saving the "
        "map, as a share\n"
        "   of the steps' time (medians), n how many (medians); open s: reading the map and the "
        "first save;\n"
        "   end s: the copy flushed and the last save\n",
        stepLimitSeconds);
    return 0;
}
