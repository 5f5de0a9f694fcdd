// What the Files page costs with a copy of 100,000 files (and 1,000,000 with --files): the index
// built on the listing's worker, the page filled once it is handed over, a filter and a search
// typed, the map's changes taken, and meanwhile the longest the window's thread left its event
// loop (a 1 ms timer's longest gap between two turns). Min and median of the rounds, and the
// process's CPU time. Not a test: it prints the figures. Runs on the offscreen platform.

#include "files_page.h"
#include "statistics.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <QTreeView>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using statistics::least;
using statistics::median;

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes of the heap in use, small blocks and mapped ones: what an object built between two
// calls holds.
double heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
}

double ms(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The longest gap between two turns of the event loop while it runs: a timer every millisecond.
class GapMeter
{
public:
    GapMeter()
    {
        timer_.setInterval(1);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, ms(since_));
            since_.restart();
        });
    }
    void start()
    {
        longest_ = 0;
        since_.start();
        timer_.start();
    }
    // The longest gap so far, the time since the last turn counted.
    double stop()
    {
        timer_.stop();
        return std::max(longest_, ms(since_));
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    double longest_ = 0;
};

// files files of a sector each in folders of 100; every seventh damaged, every third of the rest
// not read yet.
struct Copy
{
    CopyListing listing;
    RescueMap map;
};

Copy makeCopy(int files)
{
    Copy copy {{}, RescueMap(std::int64_t(files) * 512)};
    copy.map.mark(0, copy.map.size(), BlockState::finished);
    copy.listing.entries.reserve(std::size_t(files) + std::size_t(files) / 100 + 1);
    for (int k = 0; k < files; ++k) {
        const std::string folder = "/folder" + std::to_string(k / 100);
        if (k % 100 == 0) {
            ListedEntry entry;
            entry.kind = ListedEntry::Kind::folder;
            entry.path = folder;
            copy.listing.entries.push_back(std::move(entry));
        }
        ListedEntry entry;
        entry.path = folder + "/file" + std::to_string(k) + ".jpg";
        entry.size = 512;
        entry.modified = 1'700'000'000 + k;
        entry.data = {{std::int64_t(k) * 512, 512}};
        copy.listing.entries.push_back(std::move(entry));
        if (k % 7 == 0)
            copy.map.mark(std::int64_t(k) * 512, 512, BlockState::badSector);
        else if (k % 3 == 0)
            copy.map.mark(std::int64_t(k) * 512, 512, BlockState::nonTried);
    }
    return copy;
}

struct Figures
{
    std::vector<double> build, heap, fill, fillGap, filter, filterGap, search, searchGap, changes,
        changesGap, whole, wholeGap, cpu;
};

void row(QTextStream& out, const char* what, const std::vector<double>& values, const char* unit)
{
    out << QStringLiteral("  %1 %2 %3 %4\n")
               .arg(QString::fromLatin1(what), -44)
               .arg(least(values), 9, 'f', 2)
               .arg(median(values), 9, 'f', 2)
               .arg(QString::fromLatin1(unit));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int rounds = statistics::minimumRounds;
    int files = 100'000;
    for (int k = 1; k + 1 < argc; ++k) {
        if (!std::strcmp(argv[k], "--rounds"))
            rounds = std::max(statistics::minimumRounds, std::atoi(argv[k + 1]));
        if (!std::strcmp(argv[k], "--files"))
            files = std::max(1000, std::atoi(argv[k + 1]));
    }
    QTextStream out(stdout);
    const Copy copy = makeCopy(files);
    out << QStringLiteral("Files page: %1 files in %2 folders, %3 rounds\n")
               .arg(files)
               .arg(files / 100)
               .arg(rounds);
    Figures figures;
    for (int round = 0; round < rounds; ++round) {
        const double cpuAtStart = cpuSeconds();
        QElapsedTimer timer;
        // The index alone, as the listing's worker builds it.
        timer.start();
        {
            const double heapBefore = heapBytes();
            const CopyFiles built(copy.listing, copy.map);
            figures.build.push_back(ms(timer));
            figures.heap.push_back((heapBytes() - heapBefore) / double(built.count()));
        }

        FilesPage page([](int pixels) { return pixels; });
        page.resize(800, 600);
        page.show();
        QTest::qWaitForWindowExposed(&page);
        page.setListFiles(
            [&copy](const std::string&, std::int64_t, std::stop_token) { return copy.listing; });
        page.setMap(copy.map);
        GapMeter gaps;
        bool listed = false;
        QObject::connect(&page, &FilesPage::listed, [&] { listed = true; });
        gaps.start();
        timer.restart();
        page.listCopy(QStringLiteral("copy.img"));
        while (!listed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(); // the first paint of the rows
        figures.fill.push_back(ms(timer));
        figures.fillGap.push_back(gaps.stop());

        auto* filter = page.findChild<QComboBox*>(QStringLiteral("cbFilesFilter"));
        auto* search = page.findChild<QLineEdit*>(QStringLiteral("edFilesSearch"));
        gaps.start();
        timer.restart();
        filter->setCurrentIndex(1);
        QCoreApplication::processEvents();
        figures.filter.push_back(ms(timer));
        figures.filterGap.push_back(gaps.stop());
        filter->setCurrentIndex(0);

        // Key by key, the event loop turning between them as it would for a typist.
        timer.restart();
        double searchGap = 0;
        for (const QChar key : QStringLiteral("file9999")) {
            gaps.start();
            QTest::keyClick(search, key.toLatin1());
            QCoreApplication::processEvents();
            searchGap = std::max(searchGap, gaps.stop());
        }
        figures.search.push_back(ms(timer) / 8);
        figures.searchGap.push_back(searchGap);
        search->clear();

        // A rescue's changes: 1,000 scattered files rescued, as one take.
        MapChanges changes;
        for (int k = 0; k < 1000; ++k)
            changes.pieces.push_back({std::int64_t(k) * 97 * 512, 512, BlockState::finished});
        std::sort(changes.pieces.begin(), changes.pieces.end(),
            [](const MapRange& a, const MapRange& b) { return a.pos < b.pos; });
        gaps.start();
        timer.restart();
        page.apply(changes);
        QCoreApplication::processEvents();
        figures.changes.push_back(ms(timer));
        figures.changesGap.push_back(gaps.stop());

        // Everything changed: the whole map handed over.
        MapChanges whole;
        whole.whole = std::make_shared<const RescueMap>(copy.map);
        gaps.start();
        timer.restart();
        page.apply(whole);
        QCoreApplication::processEvents();
        figures.whole.push_back(ms(timer));
        figures.wholeGap.push_back(gaps.stop());
        figures.cpu.push_back(cpuSeconds() - cpuAtStart);
    }
    out << QStringLiteral("  %1 %2 %3\n").arg(QString(), -44).arg("min", 9).arg("median", 9);
    row(out, "index built (listing's worker)", figures.build, "ms");
    row(out, "  its heap, bytes an entry", figures.heap, "B");
    row(out, "filled: listing handed over, rows shown", figures.fill, "ms");
    row(out, "  longest event-loop gap meanwhile", figures.fillGap, "ms");
    row(out, "filter \"Damaged\"", figures.filter, "ms");
    row(out, "  longest event-loop gap", figures.filterGap, "ms");
    row(out, "search, a key typed", figures.search, "ms");
    row(out, "  longest event-loop gap, a key", figures.searchGap, "ms");
    row(out, "changes of 1,000 files taken", figures.changes, "ms");
    row(out, "  longest event-loop gap", figures.changesGap, "ms");
    row(out, "the whole map taken (everything changed)", figures.whole, "ms");
    row(out, "  longest event-loop gap", figures.wholeGap, "ms");
    row(out, "CPU time of the round (all threads)", figures.cpu, "s");
    return 0;
}
