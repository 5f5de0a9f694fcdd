#include "changed_spans.h"
#include "damaged_media.h"
#include "map_changes.h"
#include "rescue.h"
#include "rescue_thread.h"
#include "temporary_files.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>

// The map's changes as the rescue hands them over between two steps: a mirror that takes every
// hand-over in turn is the rescue's map, step after step.

namespace {

std::string local(const QString& path)
{
    return path.toLocal8Bit().toStdString();
}

// Holds the worker after every step until the test lets it go: what the test reads of the
// rescue meanwhile is what that step left.
struct StepGate
{
    std::mutex mutex;
    std::condition_variable turned;
    long long done = 0; // steps the worker has made
    long long allowed = 0; // steps the test lets it make
    bool released = false; // the test has ended: no more holding

    void afterStep()
    {
        std::unique_lock lock(mutex);
        ++done;
        turned.notify_all();
        turned.wait(lock, [&] { return released || allowed >= done; });
    }
    // Waits until the worker is held after another step, or has ended; false after a minute.
    bool waitForStep(long long step, const RescueThread& thread)
    {
        // The worker's end notifies nobody: it is looked for every few milliseconds.
        std::unique_lock lock(mutex);
        for (int waited = 0; waited < 60'000; waited += 5) {
            if (turned.wait_for(lock, std::chrono::milliseconds(5),
                    [&] { return done >= step || !thread.isRunning(); }))
                return true;
        }
        return false;
    }
    void letGo()
    {
        const std::lock_guard lock(mutex);
        ++allowed;
        turned.notify_all();
    }
    void release()
    {
        const std::lock_guard lock(mutex);
        released = true;
        turned.notify_all();
    }
};

// Begins the feed and takes its first changes, the whole map: the mirror they make.
RescueMap firstChanges(MapChangeFeed& feed, RescueMap& map)
{
    feed.begin();
    feed.request();
    feed.makeIfWanted(map);
    RescueMap mirror;
    if (const auto changes = feed.take())
        changes->applyTo(mirror);
    return mirror;
}

} // namespace

class MapChangesTest : public QObject
{
    Q_OBJECT

private slots:
    void spansMergeAndOverflow_data();
    void spansMergeAndOverflow();
    void takesInTurnMakeTheMap();
    void changesNotTakenAreFoldedIntoTheNext();
    void tooManyPiecesHandTheWholeMapOver();
    void aSteppedRescueIsFollowedStepByStep_data();
    void aSteppedRescueIsFollowedStepByStep();
};

void MapChangesTest::spansMergeAndOverflow_data()
{
    QTest::addColumn<QList<qint64>>("adds"); // from, to, from, to, ...
    QTest::addColumn<QList<qint64>>("spans"); // from, to, ...; empty with everything
    QTest::addColumn<bool>("everything");
    QTest::newRow("one") << QList<qint64> {10, 20} << QList<qint64> {10, 20} << false;
    QTest::newRow("apart, out of order")
        << QList<qint64> {30, 40, 10, 20} << QList<qint64> {10, 20, 30, 40} << false;
    QTest::newRow("touching ones join")
        << QList<qint64> {10, 20, 20, 30} << QList<qint64> {10, 30} << false;
    QTest::newRow("going on from the last") << QList<qint64> {10, 20, 20, 30, 25, 40, 60, 70}
                                            << QList<qint64> {10, 40, 60, 70} << false;
    QTest::newRow("one over several")
        << QList<qint64> {10, 20, 30, 40, 50, 60, 15, 55} << QList<qint64> {10, 60} << false;
    QTest::newRow("inside one") << QList<qint64> {10, 60, 20, 30} << QList<qint64> {10, 60}
                                << false;
    QTest::newRow("empty ones are nothing")
        << QList<qint64> {10, 10, 5, 3} << QList<qint64> {} << false;
    // The bound is 3 spans here.
    QTest::newRow("past the bound")
        << QList<qint64> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << QList<qint64> {} << true;
}

void MapChangesTest::spansMergeAndOverflow()
{
    QFETCH(QList<qint64>, adds);
    QFETCH(QList<qint64>, spans);
    QFETCH(bool, everything);
    ChangedSpans changed(3);
    for (qsizetype k = 0; k < adds.size(); k += 2)
        changed.add(adds[k], adds[k + 1]);
    QCOMPARE(changed.everything(), everything);
    std::vector<ByteRange> wanted;
    for (qsizetype k = 0; k < spans.size(); k += 2)
        wanted.push_back({spans[k], spans[k + 1] - spans[k]});
    QCOMPARE(changed.spans(), wanted);
    changed.clear();
    QVERIFY(!changed.everything());
    QCOMPARE(changed.count(), std::size_t(0));
}

void MapChangesTest::takesInTurnMakeTheMap()
{
    RescueMap map(1 << 20);
    MapChangeFeed feed;
    feed.begin();
    QVERIFY(!feed.makeIfWanted(map)); // not asked for
    QVERIFY(!feed.take());
    feed.request();
    QVERIFY(feed.makeIfWanted(map));
    auto first = feed.take();
    QVERIFY(first && first->everything());
    RescueMap mirror;
    first->applyTo(mirror);
    QCOMPARE(mirror, map);
    QRandomGenerator random(5);
    for (int round = 0; round < 100; ++round) {
        for (int marks = random.bounded(0, 6); marks > 0; --marks)
            map.mark(random.bounded(1 << 20), random.bounded(1, 9000),
                static_cast<BlockState>(random.bounded(5)));
        feed.request();
        QVERIFY(feed.makeIfWanted(map));
        const auto changes = feed.take();
        QVERIFY(changes && !changes->everything());
        changes->applyTo(mirror);
        QCOMPARE(mirror, map);
        // Only what changed: pieces no more than the marks can have made.
        QVERIFY(changes->pieces.size() <= 5 * 3);
    }
}

void MapChangesTest::changesNotTakenAreFoldedIntoTheNext()
{
    RescueMap map(100000);
    MapChangeFeed feed;
    RescueMap mirror = firstChanges(feed, map);
    map.mark(1000, 500, BlockState::finished);
    feed.request();
    feed.makeIfWanted(map);
    map.mark(50000, 10, BlockState::badSector);
    map.mark(1200, 100, BlockState::nonTrimmed);
    feed.request();
    feed.makeIfWanted(map);
    const auto changes = feed.take();
    QVERIFY(changes && !changes->everything());
    QCOMPARE(changes->spans(), std::vector<ByteRange>({{1000, 500}, {50000, 10}}));
    changes->applyTo(mirror);
    QCOMPARE(mirror, map);
    QVERIFY(!feed.take());
}

void MapChangesTest::tooManyPiecesHandTheWholeMapOver()
{
    const std::int64_t sectors = MapChangeFeed::maxPieces + 1000;
    RescueMap map(2 * 512 * sectors);
    MapChangeFeed feed;
    RescueMap mirror = firstChanges(feed, map);
    // Every other sector fails: more spans than pieces may be handed over.
    for (std::int64_t sector = 0; sector < sectors; ++sector)
        map.mark(2 * 512 * sector, 512, BlockState::badSector);
    feed.request();
    feed.makeIfWanted(map);
    auto changes = feed.take();
    QVERIFY(changes && changes->everything());
    QVERIFY(changes->pieces.empty());
    changes->applyTo(mirror);
    QCOMPARE(mirror, map);
    // Then again only what changed.
    map.mark(512, 512, BlockState::finished);
    feed.request();
    feed.makeIfWanted(map);
    changes = feed.take();
    QVERIFY(changes && !changes->everything());
    QCOMPARE(changes->spans(), std::vector<ByteRange>({{512, 512}}));
    changes->applyTo(mirror);
    QCOMPARE(mirror, map);
}

void MapChangesTest::aSteppedRescueIsFollowedStepByStep_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::newRow("healthy") << false;
    QTest::newRow("damaged") << true;
}

void MapChangesTest::aSteppedRescueIsFollowedStepByStep()
{
    QFETCH(bool, damaged);
    QTemporaryDir dir;
    const qint64 size = 256 * 1024;
    const QString image = dir.filePath("image");
    QVERIFY(writeFile(image, patternBytes(size, 7)));
    std::unique_ptr<DamagedMedia> media;
    QString source = image;
    if (damaged) {
        media = std::make_unique<DamagedMedia>(
            dir.path(), image, QList<DamagedMedia::Range> {{20000, 9000}, {150000, 3000}});
        REQUIRE_DAMAGED_MEDIA(*media);
        source = media->path();
    }
    StepGate gate;
    RescueThread thread;
    Rescue::Settings settings {local(source), local(dir.filePath("copy")), 16384};
    settings.usedSpaceFirst = false;
    thread.start(settings, [&] { gate.afterStep(); });
    RescueMap mirror;
    bool first = true;
    int steps = 0;
    thread.requestMapChanges();
    for (long long step = 1;; ++step) {
        QVERIFY(gate.waitForStep(step, thread));
        if (!thread.isRunning())
            break;
        // The worker is held after its step: its map is as that step left it.
        const auto changes = thread.takeMapChanges();
        QVERIFY2(changes, qPrintable(QStringLiteral("step %1").arg(step)));
        QCOMPARE(changes->everything(), first);
        first = false;
        changes->applyTo(mirror);
        QCOMPARE(mirror, thread.rescue()->map());
        ++steps;
        thread.requestMapChanges();
        gate.letGo();
    }
    gate.release();
    thread.join();
    QVERIFY(!thread.error());
    // The end's own changes come last.
    if (const auto last = thread.takeMapChanges())
        last->applyTo(mirror);
    QCOMPARE(mirror, thread.rescue()->map());
    QVERIFY(steps > 16);
    if (damaged)
        QVERIFY(mirror.bytes(BlockState::badSector) > 0);
    else
        QCOMPARE(mirror.bytes(BlockState::finished), size);
}

QTEST_GUILESS_MAIN(MapChangesTest)
#include "tst_map_changes.moc"
