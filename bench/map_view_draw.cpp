// How long the map view takes to show a map: setMap() and one full paint, for maps of many
// ranges and for a huge source with few. The cost must follow the number of ranges and cells,
// never the source's size, and a map of 1,000,000 ranges must draw in under 50 ms.
// Not a test: it prints the figures. Runs on the offscreen platform unless told otherwise.

#include "map_view.h"
#include "statistics.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTextStream>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// With an odd count, the middle one of the sorted times is itself a measured time.
constexpr int rounds = 9;
// Held against the median of setMap() from ranges plus the paint. The times from a RescueMap and
// of the copies are printed but judged by nothing.
constexpr double budgetMs = 50;

struct Case
{
    const char* name;
    std::int64_t size;
    // 0 asks for the other shape instead: one bad sector a third of the way in.
    int alternatingRanges; // rescued and unreadable in turn from byte 0, 4 KiB each
};

// The whole source is marked finished first, and each bad mark then cuts into it. Only odd slots
// are marked, so slot 1 covers bytes 4096 to 8191 while slots 0 and 2 stay finished. In a source
// larger than the slots, a finished tail follows the last bad one.
RescueMap buildMap(const Case& shape)
{
    RescueMap map(shape.size);
    map.mark(0, shape.size, BlockState::finished);
    for (int range = 1; range < shape.alternatingRanges; range += 2)
        map.mark(std::int64_t {range} * 4096, 4096, BlockState::badSector);
    // Dividing and multiplying by 512 rounds down to a sector start: for 1 MiB, a third is 349525,
    // which becomes 349184.
    if (shape.alternatingRanges == 0)
        map.mark(shape.size / 3 / 512 * 512, 512, BlockState::badSector);
    return map;
}

using statistics::least;
using statistics::median;

double elapsedMs(const QElapsedTimer& timer)
{
    // Nanoseconds keep the fraction of a millisecond that the small maps need.
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication is built, since its constructor picks the platform. A value
    // that the caller has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTextStream out(stdout);

    // Source size and range count vary apart from each other, so a cost that grows with the size
    // shows between two rows of like range count.
    const std::vector<Case> cases {
        {"1 MiB source, 3 ranges", 1 << 20, 0},
        {"2 TB source, 3 ranges", 2'000'000'000'000, 0},
        {"1,000 ranges", 1'000 * 4096LL, 1'000},
        {"100,000 ranges", 100'000 * 4096LL, 100'000},
        {"1,000,000 ranges", 1'000'000 * 4096LL, 1'000'000},
        {"2 TB source, 1,000,000 ranges", 2'000'000'000'000, 1'000'000},
    };
    const std::vector<QSize> sizes {{401, 97}, {1601, 401}};

    out << "setMap() and one full paint of the map view, " << rounds << " rounds, in ms\n"
        << "  from ranges: setMap(std::vector<MapRange>), the array moved in\n"
        << "  from a map:  setMap(const RescueMap&), the engine's own map walked into the view\n"
        << "  copies:      what a caller pays before the call for a copy of the array / of the "
           "RescueMap (medians)\n\n";
    out << QStringLiteral("%1 %2 %3 | %4 %5 | %6 %7 | %8 %9\n")
               .arg(QStringLiteral("map @ view size"), -40)
               .arg(QStringLiteral("ranges"), 8)
               .arg(QStringLiteral("cells"), 6)
               .arg(QStringLiteral("rng min"), 8)
               .arg(QStringLiteral("median"), 7)
               .arg(QStringLiteral("map min"), 8)
               .arg(QStringLiteral("median"), 7)
               .arg(QStringLiteral("copy[]"), 7)
               .arg(QStringLiteral("copy map"), 8);
    out.flush();
    bool allUnder = true;
    // One view serves all maps of a size, so each setMap() after the first replaces an earlier
    // map.
    for (const QSize& size : sizes) {
        MapView view;
        view.resize(size);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        for (const Case& shape : cases) {
            const RescueMap map = buildMap(shape);
            const std::vector<MapRange> ranges = map.ranges();
            std::vector<double> fromRanges;
            std::vector<double> fromMap;
            std::vector<double> rangeCopies;
            std::vector<double> mapCopies;
            int cells = 0;
            for (int round = 0; round < rounds; ++round) {
                QElapsedTimer timer;
                timer.start();
                // Each round needs its own copy, because the call below takes the array over. It
                // is timed apart so that the copying stays out of the setMap() figure.
                std::vector<MapRange> copy = ranges;
                rangeCopies.push_back(elapsedMs(timer));
                timer.restart();
                view.setMap(std::move(copy), shape.size / 2);
                // Painting inside the timed span also counts work that a view may put off until it
                // is drawn.
                view.render(&image);
                fromRanges.push_back(elapsedMs(timer));
                cells = view.cellCount();

                timer.restart();
                view.setMap(map, shape.size / 2);
                view.render(&image);
                fromMap.push_back(elapsedMs(timer));

                timer.restart();
                // The copy is destroyed at the end of the round, after its time is taken, so
                // freeing it is not counted.
                const RescueMap mapCopy = map;
                mapCopies.push_back(elapsedMs(timer));
            }
            // One map at or over the budget, at either view size, makes the whole run fail.
            allUnder = allUnder && median(fromRanges) < budgetMs;
            out << QStringLiteral("%1 %2 %3 | %4 %5 | %6 %7 | %8 %9\n")
                       .arg(QString::fromLatin1(shape.name)
                               + QStringLiteral(" @ %1x%2").arg(size.width()).arg(size.height()),
                           -40)
                       .arg(static_cast<qulonglong>(map.rangeCount()), 8)
                       .arg(cells, 6)
                       .arg(least(fromRanges), 8, 'f', 2)
                       .arg(median(fromRanges), 7, 'f', 2)
                       .arg(least(fromMap), 8, 'f', 2)
                       .arg(median(fromMap), 7, 'f', 2)
                       .arg(median(rangeCopies), 7, 'f', 2)
                       .arg(median(mapCopies), 8, 'f', 2);
            // Shows each row as soon as it is measured.
            out.flush();
        }
    }
    out << "\nMedian from ranges under " << budgetMs
        << " ms for every map: " << (allUnder ? "yes" : "NO") << "\n";
    // The exit status lets a script act on the budget without reading the table.
    return allUnder ? EXIT_SUCCESS : EXIT_FAILURE;
}
