#include "file_size_limit.h"
#include "damaged_media.h"
#include "filesystem_probe.h"
#include "io_error.h"
#include "loop_device.h"
#include "rate_meter.h"
#include "regional_formats.h"
#include "mapfile.h"
#include "peer_tools.h"
#include "rescue.h"
#include "rescue_thread.h"
#include "run_log.h"
#include "run_rescue.h"
#include "temporary_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string local(const QString& path)
{
    return path.toLocal8Bit().toStdString();
}

struct Folder
{
    QTemporaryDir dir;
    QString source(const QByteArray& bytes, const QString& name = QStringLiteral("source"))
    {
        const QString path = dir.filePath(name);
        writeFile(path, bytes);
        return path;
    }
    QString copy() const { return dir.filePath(QStringLiteral("copy")); }
};

} // namespace

class RescueTest : public QObject
{
    Q_OBJECT

private slots:
    void stepsShowWhereTheCopyStands();
    void stepsCountFailedReadsOfADamagedSource();
    void failsNoMoreReadsOfADamagedFileThanDdrescue_data();
    void failsNoMoreReadsOfADamagedFileThanDdrescue();
    void failsNoMoreReadsOfADamagedDiskThanDdrescue_data();
    void failsNoMoreReadsOfADamagedDiskThanDdrescue();
    void picturesInTurnAddUpToTheMap();
    void openFailureClosesTheSource();
    void leavesTheFilesBesideTheCopyAlone();
    void threadRunsToTheEnd();
    void threadStopsAfterTheStepUnderWay();
    void threadHandsAStopToItsEndWork();
    void threadCarriesAWriteErrorToItsOwner_data();
    void threadCarriesAWriteErrorToItsOwner();
    void threadOpensTheRescueAndCarriesARefusal();
    void threadEndsAStalledCopyWhenItsReadReturns_data();
    void threadEndsAStalledCopyWhenItsReadReturns();
    void startsAgainWhileAReadIsLeftBehind();
    void readsAheadPutEveryByteAtItsOffset_data();
    void readsAheadPutEveryByteAtItsOffset();
    void readsAheadLeaveTheMapOfPreadOnDamagedMedia_data();
    void readsAheadLeaveTheMapOfPreadOnDamagedMedia();
    void aStopBetweenStepsLeavesTheReadsAheadBehind();
    void measuresRates_data();
    void measuresRates();
    void writesRateTexts_data();
    void writesRateTexts();
};

// A 250-byte source in blocks of 100: block numbers 1, 2, 2, 3 and percentages 50, 100, 100,
// 150, as the window shows them.
void RescueTest::stepsShowWhereTheCopyStands()
{
    Folder folder;
    const QByteArray bytes = patternBytes(250);
    Rescue rescue;
    rescue.open({local(folder.source(bytes)), local(folder.copy()), 100});
    QCOMPARE(rescue.totalBlocks(), 2);
    QCOMPARE(rescue.snapshot().bytesToRead, 250);

    QList<qint64> blocks;
    QList<qint64> percents;
    QList<qint64> positions;
    QList<qint64> read;
    bool more;
    do {
        more = rescue.step();
        const RescueSnapshot now = rescue.snapshot();
        blocks << now.blockNumber;
        percents << now.percent;
        positions << now.position;
        read << now.bytesRead;
        QVERIFY(!now.reading);
    } while (more && blocks.size() < 10);
    rescue.finish();

    QCOMPARE(blocks, (QList<qint64> {1, 2, 2, 3}));
    QCOMPARE(percents, (QList<qint64> {50, 100, 100, 150}));
    QCOMPARE(positions, (QList<qint64> {0, 100, 200, 300}));
    QCOMPARE(read, (QList<qint64> {100, 200, 250, 250}));
    QCOMPARE(rescue.snapshot().stage, RescueStage::done);
    QCOMPARE(rescue.snapshot().bytesToRead, 0);
    QCOMPARE(readFile(folder.copy()), bytes);
}

void RescueTest::stepsCountFailedReadsOfADamagedSource()
{
    Folder folder;
    const qint64 size = 64 * 1024;
    QVERIFY(writeFile(folder.dir.filePath("image"), patternBytes(size, 3)));
    DamagedMedia media(folder.dir.path(), folder.dir.filePath("image"), {{10000, 5000}});
    REQUIRE_DAMAGED_MEDIA(media);
    Rescue rescue;
    rescue.open({local(media.path()), local(folder.copy()), 4096});
    qint64 failedSeen = 0;
    while (rescue.step()) {
        const qint64 failed = rescue.snapshot().failedBlocks;
        QVERIFY(failed >= failedSeen);
        failedSeen = failed;
    }
    rescue.finish();
    // 10000..15000 touches the pages at 8192, 12288: two blocks of 4 KiB.
    QCOMPARE(rescue.snapshot().failedBlocks, 2);
    QCOMPARE(QFileInfo(folder.copy()).size(), size);
}

void RescueTest::failsNoMoreReadsOfADamagedFileThanDdrescue_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<DamagedMedia::Range>>("bad");
    QTest::addColumn<int>("retries");
    const qint64 mib = 1024 * 1024;
    // Single bad pages: first, in the middle of and last in their 64 KiB blocks.
    const QList<DamagedMedia::Range> pages {{5 * 4096, 4096}, {65536 + 15 * 4096, 4096},
        {3 * 65536, 4096}, {5 * 65536 + 9 * 4096, 4096}, {9 * 65536 + 15 * 4096, 4096},
        {12 * 65536 + 2 * 4096, 4096}, {14 * 65536 + 11 * 4096, 4096}};
    QTest::newRow("single pages") << mib << pages << 0;
    QTest::newRow("single pages, a retry pass") << mib << pages << 1;
    // Scars across block boundaries, and a bad sector within a page.
    QTest::newRow("scars") << mib
                           << QList<DamagedMedia::Range> {{65536 - 8192, 20480},
                                  {6 * 65536 + 4096, 3 * 65536}, {13 * 65536 + 1000, 512}}
                           << 0;
    // Read directly from the first bad page on, up to an end that is not whole pages.
    QTest::newRow("an end not whole pages")
        << mib - 1000 << QList<DamagedMedia::Range> {{2 * 65536, 4096}, {mib - 3 * 4096, 4096}}
        << 0;
}

// A file read through the kernel's cache fails more reads at the source than were asked for (the
// cache reads ahead into bad areas and tries a failed page again): after its first failed read
// the file is read directly, so that the source sees no more failed reads than GNU ddrescue's.
void RescueTest::failsNoMoreReadsOfADamagedFileThanDdrescue()
{
    QFETCH(qint64, size);
    QFETCH(QList<DamagedMedia::Range>, bad);
    QFETCH(int, retries);
    REQUIRE_PEER(ddrescue, "ddrescue");
    Folder folder;
    const QByteArray image = patternBytes(size, 5);
    QVERIFY(writeFile(folder.dir.filePath("image"), image));
    // Each tool reads media mounted afresh, so that nothing the other read is in the cache.
    QVERIFY(QDir(folder.dir.path()).mkpath(QStringLiteral("ours")));
    QVERIFY(QDir(folder.dir.path()).mkpath(QStringLiteral("peer")));
    DamagedMedia ours(folder.dir.filePath("ours"), folder.dir.filePath("image"), bad);
    REQUIRE_DAMAGED_MEDIA(ours);
    Rescue rescue;
    Rescue::Settings settings;
    settings.sourcePath = local(ours.path());
    settings.copyPath = local(folder.copy());
    settings.blockSize = 65536;
    settings.retries = retries;
    rescue.open(settings);
    while (rescue.step()) { }
    rescue.finish();
    const qsizetype ourFailures = ours.failedReadsServed();
    // The first read that fails goes through the cache, which reads ahead and tries the page
    // again; past its block, every failed read at the source is one the rescue asked for: none
    // longer than a block (a read-ahead window), none the same read again at once.
    const QList<DamagedMedia::Read> served = ours.readsServed();
    const auto firstFailed
        = std::find_if(served.begin(), served.end(), [](const auto& r) { return r.failed; });
    QVERIFY(firstFailed != served.end());
    const qint64 firstBlock = firstFailed->offset / settings.blockSize;
    std::optional<DamagedMedia::Read> previous;
    for (const DamagedMedia::Read& read : served) {
        if (!read.failed || read.offset / settings.blockSize == firstBlock)
            continue;
        const QString where = QStringLiteral("%1 bytes at %2").arg(read.length).arg(read.offset);
        QVERIFY2(read.length <= settings.blockSize, qPrintable(where));
        QVERIFY2(!previous || previous->offset != read.offset || previous->length != read.length,
            qPrintable(where + QStringLiteral(" failed twice in a row")));
        previous = read;
    }

    DamagedMedia peer(folder.dir.filePath("peer"), folder.dir.filePath("image"), bad);
    REQUIRE_DAMAGED_MEDIA(peer);
    QProcess run;
    run.start(ddrescue,
        {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("4096"),
            QStringLiteral("-r%1").arg(retries), peer.path(), folder.dir.filePath("peer-copy"),
            folder.dir.filePath("peer-copy.map")});
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 0);
    const qsizetype peerFailures = peer.failedReadsServed();

    QVERIFY2(ourFailures <= peerFailures,
        qPrintable(QStringLiteral("%1 failed reads against ddrescue's %2")
                .arg(ourFailures)
                .arg(peerFailures)));
    // Not by reading less: both rescued every readable byte, and ours are the source's.
    QCOMPARE(rescue.map().bytes(BlockState::finished),
        mapfile::read(local(folder.dir.filePath("peer-copy.map"))).map.bytes(BlockState::finished));
    const QByteArray copied = readFile(folder.copy());
    QCOMPARE(copied.size(), size);
    rescue.map().forEachIn(0, size, [&](const MapRange& piece) {
        if (piece.state == BlockState::finished)
            QVERIFY(copied.mid(piece.pos, piece.size) == image.mid(piece.pos, piece.size));
    });
}

void RescueTest::failsNoMoreReadsOfADamagedDiskThanDdrescue_data()
{
    QTest::addColumn<bool>("direct");
    QTest::addColumn<int>("retries");
    QTest::newRow("read directly") << true << 0;
    QTest::newRow("read directly, a retry pass") << true << 1;
    QTest::newRow("read through its file's cache") << false << 0;
}

// A disk is read directly from the start: every failed read at the source is one the rescue
// asked for (a failed block, then each bad sector once in trimming and scraping, once more in
// each retry pass), so that the source sees no more failed reads than under GNU ddrescue with
// direct reads. A loop device that reads its file through the page cache fails whole pages and
// reads ahead into bad areas in the kernel, for either tool alike.
void RescueTest::failsNoMoreReadsOfADamagedDiskThanDdrescue()
{
    QFETCH(bool, direct);
    QFETCH(int, retries);
    REQUIRE_PEER(ddrescue, "ddrescue");
    Folder folder;
    const qint64 size = 1024 * 1024;
    const qint64 block = 65536;
    const qint64 sector = 512;
    // A single bad sector first in its block, one last in its block, one in the middle of a
    // page; a scar of five sectors across a block boundary; a scar of two pages.
    const QList<DamagedMedia::Range> bad {{2 * block, sector}, {4 * block - sector, sector},
        {6 * block + 4096 + 3 * sector, sector}, {8 * block - 2 * sector, 5 * sector},
        {11 * block + 8192, 8192}};
    qint64 badSectors = 0;
    for (const DamagedMedia::Range& range : bad)
        badSectors += range.length / sector;
    const QByteArray image = patternBytes(size, 7);
    QVERIFY(writeFile(folder.dir.filePath("image"), image));
    QVERIFY(QDir(folder.dir.path()).mkpath(QStringLiteral("ours")));
    QVERIFY(QDir(folder.dir.path()).mkpath(QStringLiteral("peer")));
    const auto reads = direct ? LoopDevice::Reads::Direct : LoopDevice::Reads::Cached;

    qsizetype ourFailures = 0;
    qsizetype mergedFailures = 0; // failed reads of more than a block: reads ahead, merged
    std::int64_t ourRescued = 0;
    {
        DamagedMedia ours(folder.dir.filePath("ours"), folder.dir.filePath("image"), bad);
        REQUIRE_DAMAGED_MEDIA(ours);
        LoopDevice loop(ours.path(), int(sector), reads);
        REQUIRE_LOOP_DEVICE(loop);
        Rescue rescue;
        Rescue::Settings settings;
        settings.sourcePath = local(loop.path());
        settings.copyPath = local(folder.copy());
        settings.blockSize = block;
        settings.retries = retries;
        rescue.open(settings);
        while (rescue.step()) { }
        rescue.finish();
        ourRescued = rescue.map().bytes(BlockState::finished);
        ourFailures = ours.failedReadsServed();
        if (direct) {
            // Every sector but the bad ones, each bad sector failed once by the sector
            // passes and once in each retry pass, and no failed read longer than a block past
            // the first one: reads ahead under way together reach the disk merged into one
            // request, which fails whole at the first bad sector; after it the run of reads
            // ahead ends.
            QCOMPARE(ourRescued, size - badSectors * sector);
            qint64 failedSectorReads = 0;
            bool first = true;
            for (const DamagedMedia::Read& read : ours.readsServed()) {
                if (!read.failed)
                    continue;
                if (read.length > block)
                    ++mergedFailures;
                QVERIFY2(first || read.length <= block,
                    qPrintable(
                        QStringLiteral("%1 bytes at %2 failed").arg(read.length).arg(read.offset)));
                first = false;
                if (read.length == sector)
                    ++failedSectorReads;
            }
            QCOMPARE(failedSectorReads, badSectors * (1 + retries));
        }
        const QByteArray copied = readFile(folder.copy());
        QCOMPARE(copied.size(), size);
        rescue.map().forEachIn(0, size, [&](const MapRange& piece) {
            if (piece.state == BlockState::finished)
                QVERIFY(copied.mid(piece.pos, piece.size) == image.mid(piece.pos, piece.size));
        });
        loop.detach();
    }

    DamagedMedia peer(folder.dir.filePath("peer"), folder.dir.filePath("image"), bad);
    REQUIRE_DAMAGED_MEDIA(peer);
    LoopDevice peerLoop(peer.path(), int(sector), reads);
    REQUIRE_LOOP_DEVICE(peerLoop);
    QProcess run;
    run.start(ddrescue,
        {QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("-b"),
            QStringLiteral("%1").arg(sector), QStringLiteral("-r%1").arg(retries), peerLoop.path(),
            folder.dir.filePath("peer-copy"), folder.dir.filePath("peer-copy.map")});
    QVERIFY(run.waitForFinished(120000));
    QCOMPARE(run.exitCode(), 0);
    const qsizetype peerFailures = peer.failedReadsServed();
    peerLoop.detach();
    QCOMPARE(
        mapfile::read(local(folder.dir.filePath("peer-copy.map"))).map.bytes(BlockState::finished),
        ourRescued);
    // ddrescue reads one block at a time and waits for each: the merged request of the reads
    // ahead, when a bad sector lies among them, is the one failed read the disk sees over its.
    QVERIFY2(ourFailures - mergedFailures <= peerFailures,
        qPrintable(QStringLiteral("%1 failed reads (%2 of them reads ahead, merged) against "
                                  "ddrescue's %3")
                       .arg(ourFailures)
                       .arg(mergedFailures)
                       .arg(peerFailures)));
}

// Each picture holds only the cells changed since the one before; shown in turn, the pictures
// add up to the map, also when one was left untaken and folded into the next.
void RescueTest::picturesInTurnAddUpToTheMap()
{
    Folder folder;
    const qint64 size = 600000; // cells of 10 bytes
    const QByteArray bytes = patternBytes(size, 5);
    // An earlier rescue got every other 4 KiB: this one reads the holes, all over the map.
    std::vector<MapRange> ranges;
    for (qint64 at = 0; at < size; at += 4096)
        ranges.push_back({at, std::min<qint64>(4096, size - at),
            (at / 4096) % 2 == 0 ? BlockState::finished : BlockState::nonTried});
    Mapfile earlier;
    earlier.map = RescueMap::fromRanges(ranges);
    QVERIFY(writeFile(folder.copy(), bytes));
    mapfile::save(local(folder.copy()) + ".map", earlier);
    Rescue rescue;
    rescue.open({local(folder.source(bytes)), local(folder.copy()), 4096});
    QVERIFY(rescue.resumed());

    MapCells shown;
    std::array<std::int64_t, blockStateCount> totals {};
    int taken = 0;
    int partial = 0;
    const auto take = [&] {
        if (std::optional<MapPicture> picture = rescue.takeMap()) {
            ++taken;
            if (!picture->cells.whole())
                ++partial;
            shown.apply(picture->cells);
            totals = picture->bytes;
        }
    };
    bool more;
    int step = 0;
    do {
        rescue.requestMap();
        more = rescue.step();
        // Every third picture is left for the next one to fold in.
        if (++step % 3 != 0)
            take();
    } while (more);
    take();
    rescue.finish();

    QVERIFY(taken > 10);
    QVERIFY(partial > 10);
    const MapCells made(rescue.map());
    QCOMPARE(shown.size(), size);
    QCOMPARE(shown.count(), made.count());
    QCOMPARE(shown.cellBytes(), qint64(10));
    for (int cell = 0; cell < made.count(); ++cell) {
        if (shown.cell(cell) != made.cell(cell))
            QFAIL(qPrintable(QStringLiteral("cell %1 differs").arg(cell)));
    }
    QCOMPARE(totals[static_cast<std::size_t>(BlockState::finished)], size);
    const MapPicture whole = rescue.picture();
    QVERIFY(whole.cells.whole());
    QCOMPARE(whole.cells.count, made.count());
    QCOMPARE(readFile(folder.copy()), bytes);
}

void RescueTest::openFailureClosesTheSource()
{
    Folder folder;
    const int descriptors = openDescriptors();
    Rescue rescue;
    try {
        rescue.open({local(folder.source(patternBytes(10))),
            local(folder.dir.filePath("missing/copy")), 100});
        QFAIL("The copy in a missing folder was created");
    } catch (const IoError& error) {
        QCOMPARE(QString::fromLocal8Bit(error.what()),
            "Cannot create \"" + folder.dir.filePath("missing/copy")
                + "\": No such file or directory");
    }
    QCOMPARE(openDescriptors(), descriptors);
}

// The maps are saved through new files of their own: a user's files named as the maps' new files
// once were stay as they are.
void RescueTest::leavesTheFilesBesideTheCopyAlone()
{
    Folder folder;
    const QByteArray bytes = patternBytes(20000);
    const QString source = folder.source(bytes);
    const QByteArray own = "a user's own file";
    const QStringList users {"copy.map.new", "copy.used.map.new"};
    for (const QString& name : users)
        QVERIFY(writeFile(folder.dir.filePath(name), own));
    Rescue::Settings settings;
    settings.sourcePath = local(source);
    settings.copyPath = local(folder.copy());
    settings.blockSize = 4096;
    // A filesystem whose used space is the first 8 KiB: the used space's map is saved too.
    settings.lookAtCopy = [](const std::string&, std::int64_t, std::stop_token) {
        FilesystemProbe probe;
        probe.read = {{0, 512}};
        probe.metadata = {{0, 512}};
        probe.used = {{0, 8192}};
        probe.filesystems = 1;
        return probe;
    };
    Rescue rescue;
    rescue.open(settings);
    while (rescue.step()) { }
    rescue.finish();

    QCOMPARE(readFile(folder.copy()), bytes);
    QCOMPARE(mapfile::read(rescue.mapPath()).map, rescue.map());
    const Mapfile usedSpace = mapfile::read(Rescue::usedMapPathFor(local(folder.copy())));
    QCOMPARE(usedSpace.map.bytes(BlockState::finished), 8192);
    for (const QString& name : users)
        QCOMPARE(readFile(folder.dir.filePath(name)), own);
    QCOMPARE(QDir(folder.dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList(
            {"copy", "copy.map", "copy.map.new", "copy.used.map", "copy.used.map.new", "source"}));
}

void RescueTest::threadRunsToTheEnd()
{
    Folder folder;
    const QByteArray bytes = patternBytes(3 * 1048576 + 7);
    RescueThread thread;
    thread.start({local(folder.source(bytes)), local(folder.copy()), 4096});
    QTRY_VERIFY_WITH_TIMEOUT(!thread.isRunning(), 30000);
    QVERIFY(!thread.error());
    QCOMPARE(readFile(folder.copy()), bytes);
    QCOMPARE(thread.snapshot().bytesRead, bytes.size());
    QVERIFY(thread.snapshot().opened);
    QCOMPARE(thread.rescue()->map().bytes(BlockState::finished), bytes.size());
}

void RescueTest::threadStopsAfterTheStepUnderWay()
{
    Folder folder;
    const QByteArray bytes = patternBytes(100000);
    RescueThread thread;
    std::atomic<int> steps {0};
    // The stop comes during the third step: the copy ends after it, with three blocks.
    thread.start({local(folder.source(bytes)), local(folder.copy()), 1000}, [&] {
        if (++steps == 3)
            thread.requestStop();
    });
    thread.join();
    QVERIFY(!thread.isRunning());
    QVERIFY(!thread.error());
    QCOMPARE(steps.load(), 3);
    QCOMPARE(readFile(folder.copy()), bytes.left(3000));
}

// The work on the finished copy (the window's walk for damaged files) hears of a stop asked
// for while it runs, so that closing the window never waits for it.
void RescueTest::threadHandsAStopToItsEndWork()
{
    Folder folder;
    const QByteArray bytes = patternBytes(100000);
    RescueThread thread;
    std::atomic<bool> atEnd {false};
    std::atomic<bool> heardTheStop {false};
    thread.start({local(folder.source(bytes)), local(folder.copy()), 4096}, {},
        [&](const Rescue&, std::stop_token stop) {
            atEnd = true;
            for (int waited = 0; waited < 10'000 && !stop.stop_requested(); waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            heardTheStop = stop.stop_requested();
        });
    QTRY_VERIFY_WITH_TIMEOUT(atEnd.load(), 30000);
    QElapsedTimer took;
    took.start();
    thread.requestStop();
    thread.join();
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
    QVERIFY(heardTheStop.load());
    QVERIFY(!thread.error());
}

void RescueTest::threadCarriesAWriteErrorToItsOwner_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<qint64>("room");
    // The copy takes its first two blocks, then no more.
    QTest::newRow("in the first piece") << qint64 {5000} << 1000 << qint64 {2000};
    // Blocks handed to the copy's writes in several pieces, the write failing within a block
    // after more blocks were handed over behind it.
    QTest::newRow("pieces behind the failure")
        << qint64 {(3 << 20) + 5000} << 65536 << qint64 {(3 << 19) + 4096};
}

void RescueTest::threadCarriesAWriteErrorToItsOwner()
{
    QFETCH(qint64, size);
    QFETCH(int, blockSize);
    QFETCH(qint64, room);
    Folder folder;
    const QByteArray bytes = patternBytes(size);
    const QString source = folder.source(bytes);
    const int descriptors = openDescriptors();
    RescueThread thread;
    {
        FileSizeLimit limit(static_cast<rlim_t>(room));
        QVERIFY(limit.isSet());
        thread.start({local(source), local(folder.copy()), blockSize});
        thread.join();
    }
    const std::exception_ptr error = thread.error();
    QVERIFY(error);
    try {
        std::rethrow_exception(error);
    } catch (const IoError& raised) {
        QCOMPARE(raised.code(), EFBIG);
        QCOMPARE(QString::fromLocal8Bit(raised.what()),
            "Cannot write to \"" + folder.copy() + "\": File too large");
    }
    QCOMPARE(openDescriptors(), descriptors); // both files closed on the worker
    // The map saved after it calls rescued what the copy holds and no more: the bytes a write
    // was handed but did not put in the copy are to be read again.
    const RescueMap map = mapfile::read(local(folder.copy() + ".map")).map;
    QCOMPARE(map.bytes(BlockState::finished), room);
    QCOMPARE(map.bytes(BlockState::nonTried), size - room);
    QCOMPARE(readFile(folder.copy()).left(room), bytes.left(room));
}

// Opening is the worker's first step: the one who started it never waits on a file, and a
// refusal reaches it as any other error, with nothing created.
void RescueTest::threadOpensTheRescueAndCarriesARefusal()
{
    Folder folder;
    const QString source = folder.source(patternBytes(5000));
    const QString elsewhere = folder.dir.filePath("elsewhere");
    QVERIFY(writeFile(elsewhere, "kept"));
    QVERIFY(QFile::link(elsewhere, folder.copy()));
    const int descriptors = openDescriptors();
    RescueThread thread;
    thread.start({local(source), local(folder.copy()), 1000});
    thread.join();
    QVERIFY(!thread.snapshot().opened);
    const std::exception_ptr error = thread.error();
    QVERIFY(error);
    try {
        std::rethrow_exception(error);
    } catch (const IoError& raised) {
        QCOMPARE(QString::fromLocal8Bit(raised.what()),
            "Cannot write to \"" + folder.copy() + "\": it is a symbolic link, not a regular file.");
    }
    QVERIFY(!QFileInfo::exists(folder.copy() + ".map"));
    QCOMPARE(readFile(elsewhere), QByteArray("kept"));
    QCOMPARE(openDescriptors(), descriptors);
}

void RescueTest::threadEndsAStalledCopyWhenItsReadReturns_data()
{
    QTest::addColumn<bool>("throughUring"); // else through pread, as where io_uring is refused
    QTest::newRow("reads through io_uring") << true;
    QTest::newRow("reads through pread") << false;
}

// A source whose every read keeps the copy waiting: a stop is taken at once and the thread's
// owner never waits. Through io_uring the rescue ends at once, the read under way left in the
// kernel and not claimed; through pread it ends with the block whose read was under way.
void RescueTest::threadEndsAStalledCopyWhenItsReadReturns()
{
    QFETCH(bool, throughUring);
    Folder folder;
    const qint64 size = 1024 * 1024;
    QVERIFY(writeFile(folder.dir.filePath("image"), patternBytes(size, 9)));
    DamagedMedia media(folder.dir.path(), folder.dir.filePath("image"), {}, 700);
    REQUIRE_DAMAGED_MEDIA(media);
    auto thread = std::make_unique<RescueThread>();
    Rescue::Settings settings;
    settings.sourcePath = local(media.path());
    settings.copyPath = local(folder.copy());
    settings.blockSize = 4096;
    settings.readThroughUring = throughUring;
    thread->start(settings);
    QTRY_VERIFY(thread->snapshot().reading);
    QElapsedTimer asked;
    asked.start();
    thread->requestStop();
    QVERIFY(asked.elapsed() < 50);
    if (throughUring) {
        QTRY_VERIFY_WITH_TIMEOUT(!thread->isRunning(), 300);
        QVERIFY(thread->rescue()->leftAReadBehind());
    } else {
        QVERIFY(thread->isRunning()); // the read is still under way
        QTRY_VERIFY_WITH_TIMEOUT(!thread->isRunning(), 10000);
    }
    QVERIFY(!thread->error());
    thread->join();
    const RescueMap map = mapfile::read(local(folder.copy() + ".map")).map;
    const qint64 rescued = map.bytes(BlockState::finished);
    QCOMPARE(map.findForward(BlockState::finished, 0).value_or(MapRange {}).size, rescued);
    QVERIFY(rescued < size);
    QCOMPARE(readFile(folder.copy()).left(rescued), readFile(folder.dir.filePath("image")).left(rescued));
    if (!throughUring)
        QVERIFY(rescued > 0);
}

// Start again at once after a stop left a read in the kernel: the new rescue goes on from the
// map (its reads queue behind the old one on the same source) and ends right.
void RescueTest::startsAgainWhileAReadIsLeftBehind()
{
    Folder folder;
    const qint64 size = 64 * 1024;
    const QByteArray image = patternBytes(size, 10);
    QVERIFY(writeFile(folder.dir.filePath("image"), image));
    DamagedMedia media(folder.dir.path(), folder.dir.filePath("image"), {}, 400);
    REQUIRE_DAMAGED_MEDIA(media);
    Rescue::Settings settings;
    settings.sourcePath = local(media.path());
    settings.copyPath = local(folder.copy());
    settings.blockSize = 4096;
    RescueThread first;
    first.start(settings);
    QTRY_VERIFY(first.snapshot().reading);
    first.requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(!first.isRunning(), 300);
    QVERIFY(first.rescue()->leftAReadBehind());
    first.join();

    RescueThread again;
    again.start(settings);
    QTRY_VERIFY_WITH_TIMEOUT(!again.isRunning(), 60000);
    QVERIFY(!again.error());
    QVERIFY(again.rescue()->resumed());
    QCOMPARE(readFile(folder.copy()), image);
    QCOMPARE(mapfile::read(local(folder.copy() + ".map")).map.bytes(BlockState::finished), size);
}

void RescueTest::readsAheadPutEveryByteAtItsOffset_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<bool>("resumed"); // from a map whose rescued islands break the runs
    QTest::newRow("4 KiB") << 4096 << false;
    QTest::newRow("1000 bytes, resumed") << 1000 << true;
    QTest::newRow("100 KiB") << 100 * 1024 << false;
    QTest::newRow("100 KiB, resumed") << 100 * 1024 << true;
    QTest::newRow("1 MiB, resumed") << 1024 * 1024 << true;
}

// The block pass reads ahead while its reads give everything, several reads under way at once,
// each into a buffer of the queue's: every byte still lands at its own offset, whatever the
// block size, across the rescued islands of a resumed map that end one run and start another.
void RescueTest::readsAheadPutEveryByteAtItsOffset()
{
    QFETCH(int, blockSize);
    QFETCH(bool, resumed);
    Folder folder;
    const qint64 size = 3 * 1024 * 1024 + 1234;
    const QByteArray bytes = patternBytes(size, 11);
    const QString source = folder.source(bytes);
    if (resumed) {
        // Rescued islands of odd sizes at odd places; the copy holds garbage elsewhere.
        QByteArray held = patternBytes(size, 12);
        std::vector<MapRange> ranges;
        qint64 at = 0;
        for (const qint64 island : {qint64(5000), qint64(700000), qint64(1500000), qint64(2900001)}) {
            ranges.push_back({at, island - at, BlockState::nonTried});
            ranges.push_back({island, 7777, BlockState::finished});
            held.replace(island, 7777, bytes.mid(island, 7777));
            at = island + 7777;
        }
        ranges.push_back({at, size - at, BlockState::nonTried});
        Mapfile earlier;
        earlier.map = RescueMap::fromRanges(ranges);
        QVERIFY(writeFile(folder.copy(), held));
        mapfile::save(local(folder.copy()) + ".map", earlier);
    }
    Rescue rescue;
    Rescue::Settings settings;
    settings.sourcePath = local(source);
    settings.copyPath = local(folder.copy());
    settings.blockSize = blockSize;
    settings.trimAndScrape = false;
    settings.retries = 0;
    rescue.open(settings);
    if (!rescue.readsThroughUring())
        QSKIP("The system refuses io_uring here.");
    QCOMPARE(rescue.resumed(), resumed);
    while (rescue.step()) { }
    rescue.finish();
    QCOMPARE(rescue.map().bytes(BlockState::finished), size);
    const QByteArray copied = readFile(folder.copy());
    QCOMPARE(copied.size(), bytes.size());
    for (qint64 at = 0; at < size; at += 4096) {
        if (copied.mid(at, 4096) != bytes.mid(at, 4096))
            QFAIL(qPrintable(QStringLiteral("The copy differs in the page at %1").arg(at)));
    }
}

void RescueTest::readsAheadLeaveTheMapOfPreadOnDamagedMedia_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<bool>("skipBadAreas");
    QTest::newRow("4 KiB") << 4096 << false;
    QTest::newRow("64 KiB") << 64 * 1024 << false;
    QTest::newRow("1 MiB") << 1024 * 1024 << false;
    QTest::newRow("64 KiB, skipping bad areas") << 64 * 1024 << true;
}

// Reads ahead go only along the run of untried bytes the block pass reads anyway, and a read
// that fails starts none: the rescue through io_uring rescues every byte the same rescue through
// pread does, which reads one block at a time, each at its offset. (Past the first failed read
// the file is read directly, and there the kernel may end a direct read through io_uring short
// at the bad sector where pread fails it whole: the queue may then rescue a few sectors more.)
void RescueTest::readsAheadLeaveTheMapOfPreadOnDamagedMedia()
{
    QFETCH(int, blockSize);
    QFETCH(bool, skipBadAreas);
    Folder folder;
    const qint64 size = 6 * 1024 * 1024;
    const QByteArray image = patternBytes(size, 13);
    QVERIFY(writeFile(folder.dir.filePath("image"), image));
    DamagedMedia media(folder.dir.path(), folder.dir.filePath("image"),
        {{1100 * 1024, 300 * 1024}, {3 * 1024 * 1024 + 8192, 4096}, {5000 * 1024, 40 * 1024}});
    REQUIRE_DAMAGED_MEDIA(media);
    QList<RescueMap> maps;
    QList<QByteArray> copies;
    for (const bool throughUring : {false, true}) {
        const QString copy = folder.dir.filePath(throughUring ? "uring" : "pread");
        Rescue rescue;
        Rescue::Settings settings;
        settings.sourcePath = local(media.path());
        settings.copyPath = local(copy);
        settings.blockSize = blockSize;
        settings.trimAndScrape = false;
        settings.retries = 0;
        settings.skipBadAreas = skipBadAreas;
        settings.readThroughUring = throughUring;
        rescue.open(settings);
        if (throughUring && !rescue.readsThroughUring())
            QSKIP("The system refuses io_uring here.");
        while (rescue.step()) { }
        rescue.finish();
        maps << rescue.map();
        copies << readFile(copy);
    }
    QVERIFY(maps[0].rangeCount() > 3);
    for (const RescueMap& map : maps) {
        QCOMPARE(map.size(), size);
        QCOMPARE(map.bytes(BlockState::nonTried), 0);
    }
    // Every byte pread rescued, the queue rescued; and each copy holds the source's bytes
    // wherever its map says they are rescued.
    maps[0].forEachIn(0, size, [&](const MapRange& range) {
        if (range.state != BlockState::finished)
            return;
        maps[1].forEachIn(range.pos, range.end(), [&](const MapRange& other) {
            if (other.state != BlockState::finished)
                QFAIL(qPrintable(QStringLiteral("pread rescued %1 bytes at %2, the queue not")
                                     .arg(range.size)
                                     .arg(range.pos)));
        });
    });
    QVERIFY(maps[1].bytes(BlockState::finished) >= maps[0].bytes(BlockState::finished));
    QVERIFY(maps[1].bytes(BlockState::finished) < size);
    for (qsizetype k = 0; k < maps.size(); ++k) {
        maps[k].forEachIn(0, size, [&](const MapRange& range) {
            if (range.state == BlockState::finished)
                QCOMPARE(copies[k].mid(range.pos, range.size), image.mid(range.pos, range.size));
        });
    }
}

// A stop taken between two steps, while blocks read ahead are still in the kernel (a source
// whose every read takes seconds): the rescue ends at once without them, says it left reads
// behind (so that its thread is not joined, which would wait for them), and claims only the
// block it read.
void RescueTest::aStopBetweenStepsLeavesTheReadsAheadBehind()
{
    Folder folder;
    const qint64 size = 512 * 1024;
    const qint64 blockSize = 64 * 1024;
    QVERIFY(writeFile(folder.dir.filePath("image"), patternBytes(size, 14)));
    DamagedMedia media(folder.dir.path(), folder.dir.filePath("image"), {}, 1000);
    REQUIRE_DAMAGED_MEDIA(media);
    Rescue rescue;
    Rescue::Settings settings;
    settings.sourcePath = local(media.path());
    settings.copyPath = local(folder.copy());
    settings.blockSize = int(blockSize);
    std::stop_source stop;
    QElapsedTimer sinceStop;
    RunHooks hooks;
    hooks.opened = [&] {
        if (!rescue.readsThroughUring())
            stop.request_stop();
    };
    hooks.afterStep = [&] {
        stop.request_stop();
        sinceStop.start();
    };
    const std::exception_ptr error = runRescue(rescue, settings, stop.get_token(), hooks);
    QVERIFY(!error);
    if (!sinceStop.isValid())
        QSKIP("The system refuses io_uring here.");
    const qint64 took = sinceStop.elapsed();
    const bool stillHeld = UringReads::oldestLeftBehind().has_value();
    // Whatever the checks say, the reads left behind end before the media go.
    const auto drained = qScopeGuard(
        [] { QTRY_VERIFY_WITH_TIMEOUT(!UringReads::oldestLeftBehind(), 30000); });
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    QVERIFY(stillHeld);
    QVERIFY(rescue.leftAReadBehind());
    const RescueMap map = mapfile::read(local(folder.copy() + ".map")).map;
    QCOMPARE(map.bytes(BlockState::finished), blockSize);
    QCOMPARE(readFile(folder.copy()).left(blockSize), patternBytes(size, 14).left(blockSize));
}

void RescueTest::measuresRates_data()
{
    QTest::addColumn<QList<int>>("milliseconds");
    QTest::addColumn<QList<qint64>>("bytes");
    QTest::addColumn<double>("current"); // bytes a second; negative: unknown
    QTest::addColumn<double>("average");
    QTest::addColumn<qint64>("left"); // bytes still to read
    QTest::addColumn<int>("secondsLeft"); // negative: unknown
    QTest::newRow("too early to tell") << QList<int> {100} << QList<qint64> {1000} << -1.0 << -1.0
                                       << qint64(10) << -1;
    QTest::newRow("steady") << QList<int> {1000, 2000} << QList<qint64> {1000000, 2000000}
                            << 1e6 << 1e6 << qint64(5000000) << 5;
    // The current rate looks at the last three seconds only; the time left at the average.
    QTest::newRow("slowing down") << QList<int> {1000, 2000, 3000, 4000, 5000, 6000}
                                  << QList<qint64> {4000000, 8000000, 8100000, 8200000, 8300000,
                                         8400000}
                                  << 1e5 << 1.4e6 << qint64(1400000) << 1;
    QTest::newRow("stalled") << QList<int> {1000, 5000} << QList<qint64> {2000000, 2000000}
                             << 0.0 << 4e5 << qint64(800000) << 2;
    QTest::newRow("nothing read yet") << QList<int> {2000} << QList<qint64> {0} << 0.0 << -1.0
                                      << qint64(100) << -1;
}

void RescueTest::measuresRates()
{
    QFETCH(QList<int>, milliseconds);
    QFETCH(QList<qint64>, bytes);
    QFETCH(double, current);
    QFETCH(double, average);
    QFETCH(qint64, left);
    QFETCH(int, secondsLeft);
    RateMeter meter;
    const auto start = RateMeter::Clock::now();
    meter.start(start);
    for (int i = 0; i < milliseconds.size(); ++i)
        meter.sample(start + std::chrono::milliseconds(milliseconds[i]), bytes[i]);
    const auto compare = [](std::optional<double> got, double expected) {
        if (expected < 0)
            return !got.has_value();
        return got.has_value() && std::abs(*got - expected) <= 1e-6 * std::max(1.0, expected);
    };
    QVERIFY2(compare(meter.currentRate(), current),
        qPrintable(QString::number(meter.currentRate().value_or(-1))));
    QVERIFY2(compare(meter.averageRate(), average),
        qPrintable(QString::number(meter.averageRate().value_or(-1))));
    const auto timeLeft = meter.timeLeft(left);
    QCOMPARE(timeLeft ? int(timeLeft->count()) : -1, secondsLeft);
}

void RescueTest::writesRateTexts_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("rate"); // negative: unknown
    QTest::addColumn<int>("secondsLeft"); // negative: unknown
    QTest::addColumn<QString>("text");
    QTest::newRow("both") << "C" << 12.34e6 << 245 << "12.3 MB/s, 4:05 left";
    QTest::newRow("decimal comma, hours") << "de_DE" << 0.05e6 << 3723 << "0,1 MB/s, 1:02:03 left";
    QTest::newRow("seconds") << "C" << 1e9 << 42 << "1000.0 MB/s, 42 s left";
    QTest::newRow("rate only") << "C" << 2e6 << -1 << "2.0 MB/s";
    QTest::newRow("nothing known") << "C" << -1.0 << -1 << "";
}

void RescueTest::writesRateTexts()
{
    QFETCH(QString, locale);
    QFETCH(double, rate);
    QFETCH(int, secondsLeft);
    QFETCH(QString, text);
    const RegionalFormats formats {QLocale(locale)};
    QCOMPARE(run_log::rateAndTimeLeft(rate < 0 ? std::nullopt : std::optional<double>(rate),
                 secondsLeft < 0 ? std::nullopt
                                 : std::optional<std::chrono::seconds>(secondsLeft),
                 formats),
        text);
    QCOMPARE(run_log::waitingForSource(12500ms, 4200000, formats),
        "waiting for the source: 12 s at 4" + QString(formats.decimalSeparator()) + "2 MB");
    QCOMPARE(run_log::averageRate(5000000, 2.0, formats),
        "Average rate: 2" + QString(formats.decimalSeparator()) + "5 MB/s");
}

QTEST_GUILESS_MAIN(RescueTest)
#include "tst_rescue.moc"
