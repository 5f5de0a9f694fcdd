// What the rescue map costs the engine: marking block after block as the block pass does, in
// maps that already hold 0 to 1,000,000 scattered bad sectors (the cost must grow like the log
// of the number of ranges, not like the number), and copying, listing, formatting, parsing and
// saving maps of 100,000 and 1,000,000 ranges. Not a test: it prints figures and checks nothing.

#include "mapfile.h"
#include "rescue_map.h"
#include "statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t sector = 512;
constexpr std::int64_t blockSize = 4096;
// A 2 TB source: the map's size is only a number, so the bad sectors can lie far apart.
constexpr std::int64_t sourceSize = 2'000'000'000'000;
// Blocks marked in each round: 1 GiB at 4 KiB, enough to read the clock's noise as nothing.
constexpr std::int64_t blocksMarked = 262'144;

double nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

using statistics::least;
using statistics::median;

// Where the bad sectors lie and how the map's ranges came to be.
enum class Layout {
    // Scattered through untried bytes, the blocks marked from the middle of the map: a block
    // pass resumed over a map that a first pass left.
    through,
    // All behind the marked blocks, among rescued bytes: a first pass that found them on its
    // way, or a resumed one past them. The ranges made in order (as a first pass marks them and
    // as a map is read from its file), so the map's nodes lie in memory in the order of their
    // positions.
    behind,
    // The same map made by marking its bad sectors in order, with a small allocation of a
    // random size after each: the same tree, its nodes no longer a fixed distance apart in
    // memory.
    behindPadded,
    // The same map, its bad sectors marked in a shuffled order: the same ranges, its nodes
    // scattered in memory.
    behindShuffled,
};

// A map and what must live as long as it: the allocations that keep its nodes apart.
struct BuiltMap
{
    RescueMap map;
    std::vector<std::unique_ptr<char[]>> padding;
};

// Bad sectors `spacing` bytes apart, each halfway through its stretch and on no block's edge.
std::int64_t badSectorAt(std::int64_t k, std::int64_t spacing)
{
    return k * spacing + spacing / 2 / blockSize * blockSize + 3 * sector;
}

BuiltMap mapOf(std::int64_t count, Layout layout)
{
    if (count == 0) {
        RescueMap map(sourceSize);
        if (layout != Layout::through)
            map.mark(0, sourceSize / 2, BlockState::finished);
        return {std::move(map), {}};
    }
    const BlockState between
        = layout == Layout::through ? BlockState::nonTried : BlockState::finished;
    const std::int64_t span = layout == Layout::through ? sourceSize : sourceSize / 2;
    const std::int64_t spacing = span / count / sector * sector;
    if (layout == Layout::behindPadded || layout == Layout::behindShuffled) {
        BuiltMap built {RescueMap(sourceSize), {}};
        built.map.mark(0, span, between);
        std::vector<std::int64_t> order(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k)
            order[static_cast<std::size_t>(k)] = k;
        std::mt19937_64 random(20261215);
        if (layout == Layout::behindShuffled)
            std::shuffle(order.begin(), order.end(), random);
        for (std::int64_t k : order) {
            built.map.mark(badSectorAt(k, spacing), sector, BlockState::badSector);
            if (layout == Layout::behindPadded)
                built.padding.emplace_back(new char[16 + random() % 16 * 16]);
        }
        return built;
    }
    std::vector<MapRange> ranges;
    ranges.reserve(2 * count + 2);
    std::int64_t at = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t bad = badSectorAt(k, spacing);
        ranges.push_back({at, bad - at, between});
        ranges.push_back({bad, sector, BlockState::badSector});
        at = bad + sector;
    }
    if (at < span)
        ranges.push_back({at, span - at, between});
    if (span < sourceSize)
        ranges.push_back({span, sourceSize - span, BlockState::nonTried});
    return {RescueMap::fromRanges(ranges), {}};
}

// The pieces the block pass reads and marks, from the middle of the map on: the untried bytes
// from where they start to the end of their block, as Rescue::blockPassStep cuts them.
std::vector<MapRange> blockPassPieces(const RescueMap& map, std::int64_t count)
{
    std::vector<MapRange> pieces;
    pieces.reserve(count);
    std::int64_t position = sourceSize / 2 / blockSize * blockSize;
    while (static_cast<std::int64_t>(pieces.size()) < count) {
        const auto next = map.findForward(BlockState::nonTried, position);
        if (!next)
            break;
        const std::int64_t blockEnd = (next->pos / blockSize + 1) * blockSize;
        const std::int64_t length = std::min(blockEnd, next->end()) - next->pos;
        pieces.push_back({next->pos, length, BlockState::finished});
        position = next->pos + length;
    }
    return pieces;
}

void benchmarkMarking(int rounds, Layout layout)
{
    switch (layout) {
    case Layout::through:
        std::printf("== Marking block after block in a map of bad sectors scattered through "
                    "untried bytes\n");
        break;
    case Layout::behind:
        std::printf("\n== The same with every bad sector behind the marked blocks, among "
                    "rescued bytes: the map's\n"
                    "   ranges made in order, as a first pass makes them and a map is read "
                    "(RescueMap::fromRanges)\n");
        break;
    case Layout::behindPadded:
        std::printf("\n== The same map made by marking its bad sectors in order with a small "
                    "allocation of a random size\n"
                    "   after each: the same tree and the same work, its nodes no longer a fixed "
                    "distance apart in memory\n");
        break;
    case Layout::behindShuffled:
        std::printf("\n== The same map made by marking its bad sectors in a shuffled order: the "
                    "same ranges, the\n"
                    "   map's nodes scattered in memory instead of lying in the order of their "
                    "positions\n");
        break;
    }
    std::printf("   %lld pieces of at most 4 KiB marked finished in order from the middle of a "
                "2 TB map, then as many\n"
                "   more, %d rounds; ns per piece (least and median): mark() alone, then "
                "findForward() + mark() as\n"
                "   the engine's step does\n",
        static_cast<long long>(blocksMarked), rounds);
    std::printf("%-13s %10s %7s | %8s %8s | %8s %8s | %s\n", "bad sectors", "ranges", "log2",
        "mark min", "median", "step min", "median", "mark median / at 1,000");
    double atThousand = 0;
    for (std::int64_t count : {0LL, 1'000LL, 10'000LL, 100'000LL, 1'000'000LL}) {
        std::size_t ranges = 0;
        std::vector<double> markTimes;
        std::vector<double> stepTimes;
        for (int round = 0; round < rounds; ++round) {
            // Made anew each round, not copied: a copy's nodes lie in memory in the order the
            // copy makes them, which is not the order the engine's map has.
            BuiltMap built = mapOf(count, layout);
            RescueMap& map = built.map;
            ranges = map.rangeCount();
            // The first pieces marked alone, then as many more, each found as the step finds it.
            const std::vector<MapRange> pieces = blockPassPieces(map, 2 * blocksMarked);
            const std::size_t half = pieces.size() / 2;
            auto begin = Clock::now();
            for (std::size_t i = 0; i < half; ++i)
                map.mark(pieces[i].pos, pieces[i].size, BlockState::finished);
            markTimes.push_back(nanosecondsSince(begin) / static_cast<double>(half));

            std::int64_t position = pieces[half].pos;
            begin = Clock::now();
            for (std::size_t i = half; i < pieces.size(); ++i) {
                const auto next = map.findForward(BlockState::nonTried, position);
                const std::int64_t blockEnd = (next->pos / blockSize + 1) * blockSize;
                const std::int64_t length = std::min(blockEnd, next->end()) - next->pos;
                map.mark(next->pos, length, BlockState::finished);
                // The failed rest of a read, none here: the engine marks it all the same.
                map.mark(next->pos + length, 0, BlockState::nonTrimmed);
                position = next->pos + length;
            }
            stepTimes.push_back(
                nanosecondsSince(begin) / static_cast<double>(pieces.size() - half));
        }
        const double markMedian = median(markTimes);
        if (count == 1'000)
            atThousand = markMedian;
        std::printf("%-13lld %10zu %7.1f | %8.1f %8.1f | %8.1f %8.1f | %s\n",
            static_cast<long long>(count), ranges, std::log2(static_cast<double>(ranges)),
            least(markTimes), markMedian, least(stepTimes), median(stepTimes),
            atThousand > 0
                ? std::to_string(std::lround(100 * markMedian / atThousand)).append("%").c_str()
                : "-");
    }
    if (layout == Layout::through)
        std::printf("   (from 1,000 to 1,000,000 bad sectors the ranges grow 1000x; a cost that "
                    "grew like n would too,\n"
                    "    one that grows like log n about 2x: log2 of 2,001 ranges is 11, of "
                    "2,000,001 is 21)\n");
}

// A map of `count` ranges: rescued stretches of 64 KiB with a bad sector after each.
Mapfile bigMapfile(std::int64_t count)
{
    std::vector<MapRange> ranges;
    ranges.reserve(count);
    std::int64_t at = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t size = k % 2 ? sector : 64 * 1024;
        ranges.push_back({at, size, k % 2 ? BlockState::badSector : BlockState::finished});
        at += size;
    }
    Mapfile mapfile;
    mapfile.map = RescueMap::fromRanges(ranges);
    mapfile.currentPos = at / 2;
    mapfile.comments = {"Source: /dev/sdz", "Copy: /tmp/copy"};
    return mapfile;
}

void benchmarkMapfiles(int rounds, const std::filesystem::path& folder)
{
    std::printf("\n== Maps of many ranges: ms (least and median of %d rounds)\n"
                "   copy: a RescueMap copied, as each save of the engine starts; list: ranges(), "
                "the picture the window asks\n"
                "   for ten times a second; format/parse: mapfile::format and mapfile::parse; "
                "save: mapfile::save, a new file\n"
                "   written, fsynced and renamed over the old one and its folder fsynced, as the "
                "engine does every 5 s\n",
        rounds);
    std::printf("%-10s %8s | %7s %7s | %7s %7s | %7s %7s | %7s %7s | %7s %7s\n", "ranges", "MB",
        "copy", "median", "list", "median", "format", "median", "parse", "median", "save",
        "median");
    const std::filesystem::path path = folder / "rescue-map-bench.map";
    for (std::int64_t count : {100'000LL, 1'000'000LL}) {
        const Mapfile mapfile = bigMapfile(count);
        std::vector<double> copies;
        std::vector<double> lists;
        std::vector<double> formats;
        std::vector<double> parses;
        std::vector<double> saves;
        std::size_t textSize = 0;
        for (int round = 0; round < rounds; ++round) {
            auto begin = Clock::now();
            const RescueMap copy = mapfile.map;
            copies.push_back(nanosecondsSince(begin) / 1e6);

            begin = Clock::now();
            const std::vector<MapRange> listed = copy.ranges();
            lists.push_back(nanosecondsSince(begin) / 1e6);

            begin = Clock::now();
            const std::string text = mapfile::format(mapfile);
            formats.push_back(nanosecondsSince(begin) / 1e6);
            textSize = text.size();

            begin = Clock::now();
            const Mapfile parsed = mapfile::parse(text);
            parses.push_back(nanosecondsSince(begin) / 1e6);
            if (parsed.map.rangeCount() != listed.size()) {
                std::fprintf(stderr, "The parsed map has %zu ranges, not %zu.\n",
                    parsed.map.rangeCount(), listed.size());
                std::exit(1);
            }

            begin = Clock::now();
            mapfile::save(path.string(), mapfile);
            saves.push_back(nanosecondsSince(begin) / 1e6);
        }
        std::filesystem::remove(path);
        std::printf("%-10lld %8.1f | %7.1f %7.1f | %7.1f %7.1f | %7.1f %7.1f | %7.1f %7.1f | %7.1f "
                    "%7.1f\n",
            static_cast<long long>(count), static_cast<double>(textSize) / 1e6, least(copies),
            median(copies), least(lists), median(lists), least(formats), median(formats),
            least(parses), median(parses), least(saves), median(saves));
    }
}

const char usage[] = "Usage: ombrix_rescue_map_bench [--rounds N] [--dir FOLDER]\n"
                     "Prints what the rescue map costs: ns per block marked in maps of 0 to "
                     "1,000,000 bad sectors,\n"
                     "and ms to copy, list, format, parse and save maps of 100,000 and 1,000,000 "
                     "ranges.\n"
                     "  --rounds N    rounds of each measure, at least 5 (default 7)\n"
                     "  --dir FOLDER  where the saved map goes (default: the current folder)\n";

} // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    std::filesystem::path folder = std::filesystem::current_path();
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--rounds") == 0 && hasValue) {
            rounds = std::max(statistics::minimumRounds, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--dir") == 0 && hasValue) {
            folder = argv[++i];
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    try {
        for (Layout layout :
            {Layout::through, Layout::behind, Layout::behindPadded, Layout::behindShuffled})
            benchmarkMarking(rounds, layout);
        benchmarkMapfiles(rounds, folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
