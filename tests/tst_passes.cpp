#include "damaged_media.h"
#include "map_truth.h"
#include "mapfile.h"
#include "rescue.h"
#include "temporary_files.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

using Ranges = QList<DamagedMedia::Range>;

// Runs a rescue to its end; returns the stages in the order they were seen.
QList<RescueStage> rescueToTheEnd(Rescue& rescue)
{
    QList<RescueStage> stages;
    bool more;
    int steps = 0;
    do {
        more = rescue.step();
        const RescueStage stage = rescue.snapshot().stage;
        if (stages.isEmpty() || stages.last() != stage)
            stages << stage;
    } while (more && ++steps < 10000000);
    rescue.finish();
    return stages;
}

} // namespace

// After the block pass the rescue goes back over what failed, sector by sector, until every
// sector that can be read is in the copy: whatever the block size, the copy then holds every
// readable byte at its offset and zeros in exactly the sectors that cannot be read, and the map
// says so. The kernel reads these sources in pages of 4096 bytes, the sector of a file.
class PassesTest : public QObject
{
    Q_OBJECT

private slots:
    void rescuesEveryReadableSector_data();
    void rescuesEveryReadableSector();
    void withoutTheSectorPassesTheBlockPassIsAll();
    void resumesInTheStageWhereItStopped();
};

void PassesTest::rescuesEveryReadableSector_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Ranges>("bad");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<bool>("skip");
    const qint64 mib = 1048576;
    const Ranges scars {{5000, 10}, {300000, 200000}, {3 * mib - 100, 100}};
    for (const int blockSize : {1000, 4096, 65536, 1048576}) {
        for (const bool skip : {false, true}) {
            QTest::addRow("scars, %d-byte blocks%s", blockSize, skip ? ", skipping" : "")
                << 3 * mib << scars << blockSize << skip;
        }
    }
    QTest::newRow("bad at the start and the end, 1 MiB blocks")
        << 2 * mib + 777 << Ranges {{0, 4096}, {2 * mib, 777}} << 1048576 << false;
    QTest::newRow("a long scar, 1 MiB blocks, skipping")
        << 4 * mib << Ranges {{100000, 2 * mib}} << 1048576 << true;
    QTest::newRow("all bad") << qint64(64 * 1024) << Ranges {{0, 64 * 1024}} << 65536 << false;
    QTest::newRow("one-byte blocks")
        << qint64(40000) << Ranges {{9000, 3}, {20480, 4096}} << 1 << false;
}

void PassesTest::rescuesEveryReadableSector()
{
    QFETCH(qint64, size);
    QFETCH(Ranges, bad);
    QFETCH(int, blockSize);
    QFETCH(bool, skip);
    QTemporaryDir dir;
    const QByteArray image = patternBytes(size, 21);
    QVERIFY(writeFile(dir.filePath("image"), image));
    DamagedMedia media(dir.path(), dir.filePath("image"), bad);
    REQUIRE_DAMAGED_MEDIA(media);

    Rescue rescue;
    Rescue::Settings settings;
    settings.sourcePath = media.path().toStdString();
    settings.copyPath = dir.filePath("copy").toStdString();
    settings.blockSize = blockSize;
    settings.resume = false;
    settings.skipBadAreas = skip;
    rescue.open(settings);
    QCOMPARE(rescue.sectorSize(), 4096);
    rescueToTheEnd(rescue);

    const QByteArray copied = readFile(dir.filePath("copy"));
    QCOMPARE(copied.size(), size);
    const RescueMap& map = rescue.map();
    QCOMPARE(map.bytes(BlockState::nonTried), 0);
    QCOMPARE(map.bytes(BlockState::nonTrimmed), 0);
    QCOMPARE(map.bytes(BlockState::nonScraped), 0);
    // Sector by sector against the truth: readable sectors rescued and equal to the source,
    // unreadable ones bad and zeros.
    const QString wrong = rescueDisagreement(map, copied, SourceTruth(image, media), 4096);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // The map on disk says the same and that the rescue is finished.
    const Mapfile saved = mapfile::read(rescue.mapPath());
    QVERIFY(saved.map == map);
    QCOMPARE(saved.currentStatus, RescuePhase::finished);
}

void PassesTest::withoutTheSectorPassesTheBlockPassIsAll()
{
    QTemporaryDir dir;
    const qint64 size = 1048576;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(size, 2)));
    DamagedMedia media(dir.path(), dir.filePath("image"), {{70000, 10}});
    REQUIRE_DAMAGED_MEDIA(media);
    Rescue rescue;
    Rescue::Settings settings;
    settings.sourcePath = media.path().toStdString();
    settings.copyPath = dir.filePath("copy").toStdString();
    settings.blockSize = 65536;
    settings.resume = false;
    settings.trimAndScrape = false;
    rescue.open(settings);
    QCOMPARE(
        rescueToTheEnd(rescue), (QList<RescueStage> {RescueStage::blockPass, RescueStage::done}));
    // The failed block stays as the block pass left it: not trimmed from the page the read
    // failed on (70000 lies in the page at 69632) to the block's end.
    QCOMPARE(rescue.map().bytes(BlockState::nonTrimmed), 131072 - 69632);
    QCOMPARE(rescue.snapshot().failedBlocks, 1);
    QVERIFY(rescue.stageReports().empty());
}

void PassesTest::resumesInTheStageWhereItStopped()
{
    QTemporaryDir dir;
    const qint64 size = 1048576;
    const QByteArray image = patternBytes(size, 8);
    QVERIFY(writeFile(dir.filePath("image"), image));
    DamagedMedia media(dir.path(), dir.filePath("image"), {{200000, 30000}});
    REQUIRE_DAMAGED_MEDIA(media);
    Rescue::Settings settings;
    settings.sourcePath = media.path().toStdString();
    settings.copyPath = dir.filePath("copy").toStdString();
    settings.blockSize = 262144;
    settings.resume = true;
    settings.retries = 2;
    RescueStage stoppedIn = RescueStage::blockPass;
    {
        Rescue first;
        first.open(settings);
        // Stop in the middle of trimming.
        while (first.step() && first.snapshot().stage != RescueStage::trimming) { }
        first.step();
        stoppedIn = first.snapshot().stage;
        first.finish();
    }
    QCOMPARE(stoppedIn, RescueStage::trimming);
    QCOMPARE(
        mapfile::read(dir.filePath("copy.map").toStdString()).currentStatus, RescuePhase::trimming);

    Rescue second;
    second.open(settings);
    QVERIFY(second.resumed());
    const QList<RescueStage> stages = rescueToTheEnd(second);
    QCOMPARE(stages.first(), RescueStage::trimming);
    QVERIFY(!stages.contains(RescueStage::blockPass));
    const QString wrong = readableCopyDisagreement(
        readFile(dir.filePath("copy")), SourceTruth(image, media), 4096);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // Two retry passes over the bad sectors.
    int retryPasses = 0;
    for (const auto& report : second.stageReports())
        retryPasses += report.stage == RescueStage::retrying && report.reads > 0;
    QCOMPARE(retryPasses, 2);
}

QTEST_GUILESS_MAIN(PassesTest)
#include "tst_passes.moc"
