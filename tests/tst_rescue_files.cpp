/*
 * Copies generated files, healthy ones and ones served with unreadable ranges, through Rescue and
 * compares the copy, the map and the counters with what the source allows. A rescue is opened,
 * stepped until step() returns false, then finished; its snapshot and map are still read after
 * that. Tests that count open descriptors do so before the rescue is built and again after it
 * finished or raised an error, so a file left open shows as a difference. Refusals are checked
 * from both sides: the error that is raised, and the files on disk staying as they were.
 */
#include "rescue_files.h"
#include "damaged_media.h"
#include "io_error.h"
#include "mapfile.h"
#include "progress.h"
#include "rescue.h"
#include "temporary_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

namespace {

// Runs the rescue to its end; returns the block number after each step.
QList<qint64> copyToTheEnd(Rescue& rescue)
{
    // The cap of 100000 steps turns a rescue that never ends into a failing test instead of a
    // hanging one. It leaves ample room: the largest source here, 3146505 bytes, has 3147 blocks
    // at 1000 bytes a block.
    QList<qint64> blockNumbers;
    bool goOn;
    do {
        goOn = rescue.step();
        // Recorded for the step that returns false too, so the list has one entry per call of
        // step() and its last entry is the number the rescue ended on.
        blockNumbers << rescue.snapshot().blockNumber;
    } while (goOn && blockNumbers.size() < 100000);
    rescue.finish();
    return blockNumbers;
}

// Opens a rescue that starts afresh and ends with the block pass.
void openAfresh(Rescue& rescue, const QString& source, const std::string& copy, int blockSize)
{
    // Settings not named here keep their defaults. In particular replacing is not asked for, so
    // callers pass a copy path where nothing stands yet, unless they expect an error.
    Rescue::Settings settings;
    settings.sourcePath = source.toStdString();
    settings.copyPath = copy;
    settings.blockSize = blockSize;
    settings.resume = false;
    // With the later stages off, the block numbers come from the block pass alone, and failed
    // areas stay in the map as that pass left them. The damaged file test relies on this when it
    // expects nonTrimmed.
    settings.trimAndScrape = false;
    rescue.open(settings);
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus _data, so the two must
// be renamed together. A slot without such a partner runs once.
class RescueFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void bringsTheBlockSizeIntoRange_data();
    void bringsTheBlockSizeIntoRange();
    void namesTheCopyAfterTheSource_data();
    void namesTheCopyAfterTheSource();
    void copiesAHealthyFileExactly_data();
    void copiesAHealthyFileExactly();
    void keepsEveryReadableBlockOfADamagedFile_data();
    void keepsEveryReadableBlockOfADamagedFile();
    void refusesToCopyAFileOntoItself_data();
    void refusesToCopyAFileOntoItself();
    void closesBothFilesAfterARaisedError();
    void refusesACopyWithoutAMap_data();
    void refusesACopyWithoutAMap();
    void keepsTheCopysBytesWhereReadsFail_data();
    void keepsTheCopysBytesWhereReadsFail();
    void computesThePercentage_data();
    void computesThePercentage();
};

void RescueFilesTest::bringsTheBlockSizeIntoRange_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("kilobytes");
    QTest::addColumn<int>("blockSize");
    // Kilobytes are units of 1024 bytes: 100 * 1024 = 102400.
    QTest::newRow("default") << 100 << true << 102400;
    QTest::newRow("one byte") << 1 << false << 1;
    QTest::newRow("largest") << 1024 << true << 1048576;
    // The upper limit applies to the count before the unit does. 5000 becomes 1024 in both rows,
    // which gives 1024 * 1024 = 1048576 bytes with kilobytes and only 1024 bytes without.
    QTest::newRow("too many kilobytes") << 5000 << true << 1048576;
    QTest::newRow("too many bytes") << 5000 << false << 1024;
    // Counts below 1 become 1, again before the unit: 0 kilobytes gives 1 * 1024 = 1024, and -3
    // bytes gives 1. A block size of zero would leave the block arithmetic dividing by zero.
    QTest::newRow("zero") << 0 << true << 1024;
    QTest::newRow("negative") << -3 << false << 1;
}

void RescueFilesTest::bringsTheBlockSizeIntoRange()
{
    QFETCH(int, count);
    QFETCH(bool, kilobytes);
    QFETCH(int, blockSize);
    QCOMPARE(RescueFiles::blockSizeFor(count, kilobytes), blockSize);
}

void RescueFilesTest::namesTheCopyAfterTheSource_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("copy");
    QTest::newRow("plain") << "/rescue"
                           << "/media/cd/video.avi"
                           << "/rescue/video.avi";
    // The slash is added without looking at how the folder ends. The doubled slash is harmless,
    // since POSIX paths treat it as one.
    QTest::newRow("folder ending in a slash") << "/rescue/"
                                              << "/media/a"
                                              << "/rescue//a";
    // An empty folder yields a path in the root folder, not one relative to the working directory.
    QTest::newRow("empty folder") << ""
                                  << "/media/a"
                                  << "/a";
    QTest::newRow("source without a folder") << "/rescue"
                                             << "a"
                                             << "/rescue/a";
    // Only the last forward slash separates the name from its folder, so what follows it is kept
    // whole, backslashes and colon included.
    QTest::newRow("backslash and colon are ordinary") << "/rescue"
                                                      << "/media/c:\\dir\\a.b"
                                                      << "/rescue/c:\\dir\\a.b";
}

void RescueFilesTest::namesTheCopyAfterTheSource()
{
    QFETCH(QString, folder);
    QFETCH(QString, source);
    QFETCH(QString, copy);
    QCOMPARE(QString::fromStdString(
                 RescueFiles::destinationPath(folder.toStdString(), source.toStdString())),
        copy);
}

void RescueFilesTest::copiesAHealthyFileExactly_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<QList<qint64>>("blockNumbers");
    // 250 bytes hold two whole blocks. The third step has only 50 bytes left and leaves the number
    // at 2; the fourth returns false and brings it to 3, counting the partial block.
    QTest::newRow("250 bytes in blocks of 100") << 250 << 100 << QList<qint64> {1, 2, 2, 3};
    // With no partial block there is nothing to add at the end: the fourth step returns false and
    // the number stays at 3.
    QTest::newRow("whole blocks") << 300 << 100 << QList<qint64> {1, 2, 3, 3};
    QTest::newRow("shorter than a block") << 50 << 100 << QList<qint64> {0, 1};
    // An empty source still takes one step, which returns false at once.
    QTest::newRow("empty") << 0 << 100 << QList<qint64> {0};
    QTest::newRow("one-byte blocks") << 3 << 1 << QList<qint64> {1, 2, 3, 3};
}

void RescueFilesTest::copiesAHealthyFileExactly()
{
    QFETCH(int, size);
    QFETCH(int, blockSize);
    QFETCH(QList<qint64>, blockNumbers);
    QTemporaryDir dir;
    const QByteArray source = patternBytes(size);
    QVERIFY(writeFile(dir.filePath("source"), source));

    const int descriptors = openDescriptors();
    auto rescue = std::make_unique<Rescue>();
    openAfresh(*rescue, dir.filePath("source"), dir.filePath("copy").toStdString(), blockSize);
    // Only whole blocks count: 250 / 100 = 2, and 50 / 100 = 0. A total of 0 is therefore normal,
    // and percentDone has to cope with it.
    QCOMPARE(rescue->totalBlocks(), size / blockSize);
    QCOMPARE(copyToTheEnd(*rescue), blockNumbers);
    QCOMPARE(rescue->snapshot().failedBlocks, 0);
    // The Rescue object is still alive here, so it is finish(), not the destructor, that must have
    // closed the files.
    QCOMPARE(openDescriptors(), descriptors);
    // Cut to the source's length: nothing of the buffer trails the copy.
    QCOMPARE(readFile(dir.filePath("copy")), source);
    QCOMPARE(rescue->map().bytes(BlockState::finished), size);
    // Neighbouring blocks in the same state must merge into one range, however many steps read
    // them. An empty source has no range at all.
    QCOMPARE(rescue->map().rangeCount(), size > 0 ? 1u : 0u);
}

void RescueFilesTest::keepsEveryReadableBlockOfADamagedFile_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::newRow("4 KiB") << 4096;
    QTest::newRow("64 KiB") << 65536;
    QTest::newRow("100 KiB") << 102400;
    QTest::newRow("1 MiB") << 1048576;
    // Unlike the other sizes, 1000 does not line up with pages or sectors, so block edges fall in
    // the middle of them.
    QTest::newRow("1000 bytes") << 1000;
}

void RescueFilesTest::keepsEveryReadableBlockOfADamagedFile()
{
    QFETCH(int, blockSize);
    QTemporaryDir dir;
    // Not a whole number of pages or blocks; one bad range inside a page, one across pages,
    // one reaching into the last, partial block.
    const qint64 size = 3 * 1048576 + 777;
    const QByteArray image = patternBytes(size, 11);
    QVERIFY(writeFile(dir.filePath("image"), image));
    DamagedMedia media(
        dir.path(), dir.filePath("image"), {{100000, 5000}, {1048576 + 300, 1}, {size - 500, 500}});
    REQUIRE_DAMAGED_MEDIA(media);

    auto rescue = std::make_unique<Rescue>();
    // The copy goes beside the mount, named after the source.
    const std::string copyPath
        = RescueFiles::destinationPath(dir.path().toStdString(), media.path().toStdString());
    openAfresh(*rescue, media.path(), copyPath, blockSize);
    copyToTheEnd(*rescue);

    const QByteArray copied = readFile(QString::fromStdString(copyPath));
    // The last 500 bytes cannot be read, yet the copy must still reach the full length.
    QCOMPARE(copied.size(), size);
    qint64 failedBlocks = 0;
    for (qint64 offset = 0; offset < size; offset += blockSize) {
        const qint64 length = std::min<qint64>(blockSize, size - offset);
        const QByteArray block = copied.mid(offset, length);
        // A negative result means the block is readable throughout; otherwise it is a position in
        // the source, not one relative to the block.
        const qint64 bad = media.firstUnreadable(offset, length);
        if (bad < 0) {
            QVERIFY2(block == image.mid(offset, length),
                qPrintable(QStringLiteral("block at %1 differs").arg(offset)));
            continue;
        }
        ++failedBlocks;
        // Source bytes from before the bad page at most, zeros after them.
        qint64 kept = 0;
        // The first zero is taken as the end of the kept bytes. This works only because the
        // pattern has no zero byte among them: one there would end the count early, and the check
        // for zeros below would fail.
        while (kept < length && block[kept] != '\0')
            ++kept;
        QVERIFY2(offset + kept <= bad,
            qPrintable(QStringLiteral("block at %1 has bytes past the bad page").arg(offset)));
        QCOMPARE(block.left(kept), image.mid(offset, kept));
        QCOMPARE(block.mid(kept), QByteArray(length - kept, '\0'));
    }
    // Three is the fewest that any of the sizes gives: with 1 MiB blocks the bad ranges fall into
    // blocks 0, 1 and 3, the last one holding 777 bytes.
    QVERIFY(failedBlocks >= 3);
    QCOMPARE(rescue->snapshot().failedBlocks, failedBlocks);
    // The map calls rescued exactly what the copy holds of the source; what it calls failed is
    // zeros in the copy and lies in a failed block: left to trimming, or a bad sector when all
    // that failed of the block lay within one sector, which was then read alone.
    const qint64 sector = rescue->sectorSize();
    for (const MapRange& range : rescue->map().ranges()) {
        const QByteArray part = copied.mid(range.pos, range.size);
        if (range.state == BlockState::finished) {
            QVERIFY2(part == image.mid(range.pos, range.size),
                qPrintable(QStringLiteral("rescued bytes at %1 differ").arg(range.pos)));
        } else {
            if (range.state == BlockState::badSector) {
                // Bad sectors of adjoining blocks can merge into one range, so every block it
                // touches is checked. The start is rounded down to a block edge: position 100000
                // in blocks of 4096 gives 24 * 4096 = 98304.
                for (qint64 block = range.pos / blockSize * blockSize; block < range.end();
                     block += blockSize) {
                    const qint64 blockEnd = std::min<qint64>(block + blockSize, size);
                    const qint64 bad = media.firstUnreadable(block, blockEnd - block);
                    QVERIFY(bad >= 0);
                    // Equal quotients mean that the first unreadable byte lies in the same sector
                    // as the block's last byte, so the failure spans a single sector.
                    QCOMPARE(bad / sector, (blockEnd - 1) / sector);
                }
            } else {
                QCOMPARE(range.state, BlockState::nonTrimmed);
            }
            QCOMPARE(part, QByteArray(range.size, '\0'));
            const qint64 block = range.pos / blockSize * blockSize;
            QVERIFY(media.firstUnreadable(block, blockSize) >= 0);
        }
    }
}

void RescueFilesTest::refusesToCopyAFileOntoItself_data()
{
    QTest::addColumn<QString>("folder"); // relative to the temporary folder
    QTest::newRow("same spelling") << "src";
    // This spelling and the link below name the same folder with different text, so comparing the
    // paths as strings would not catch them.
    QTest::newRow("another spelling") << "src/../src/.";
    QTest::newRow("through a linked folder") << "link";
}

void RescueFilesTest::refusesToCopyAFileOntoItself()
{
    QFETCH(QString, folder);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("src"));
    QVERIFY(QFile::link(dir.filePath("src"), dir.filePath("link")));
    const QByteArray source = patternBytes(5000);
    const QString sourcePath = dir.filePath("src/video.avi");
    QVERIFY(writeFile(sourcePath, source));
    const int descriptors = openDescriptors();

    auto rescue = std::make_unique<Rescue>();
    const std::string copyPath
        = RescueFiles::destinationPath(dir.filePath(folder).toStdString(), sourcePath.toStdString());
    try {
        openAfresh(*rescue, sourcePath, copyPath, 1024);
        QFAIL("a copy onto the source was not refused");
    } catch (const IoError& error) {
        // The two paths go into one arg() call, which replaces both markers in a single pass; a
        // "%2" within the first path would otherwise be replaced too.
        QCOMPARE(QString::fromStdString(error.what()),
            QStringLiteral("Cannot copy \"%1\" to \"%2\": that is the source file itself. "
                           "Choose another destination folder.")
                .arg(sourcePath, QString::fromStdString(copyPath)));
    }
    // The refusal must come before the copy is opened for emptying, or the source itself would be
    // lost.
    QCOMPARE(readFile(sourcePath), source);
    QCOMPARE(openDescriptors(), descriptors);
}

void RescueFilesTest::closesBothFilesAfterARaisedError()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), patternBytes(1000)));
    const int descriptors = openDescriptors();
    auto rescue = std::make_unique<Rescue>();
    // The source was open when creating the copy failed.
    QVERIFY_THROWS_EXCEPTION(IoError,
        openAfresh(
            *rescue, dir.filePath("source"), dir.filePath("missing/source").toStdString(), 100));
    QCOMPARE(openDescriptors(), descriptors);
    // The same object copies afresh afterwards.
    openAfresh(*rescue, dir.filePath("source"), dir.filePath("source.copy").toStdString(), 100);
    copyToTheEnd(*rescue);
    QCOMPARE(readFile(dir.filePath("source.copy")), readFile(dir.filePath("source")));
    QCOMPARE(openDescriptors(), descriptors);
}

void RescueFilesTest::refusesACopyWithoutAMap_data()
{
    QTest::addColumn<QByteArray>("copy"); // at the copy's path before the rescue, with no map
    QTest::addColumn<bool>("resume");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<bool>("refused");
    // Longer than the 5000-byte source and of another pattern, so a replaced copy that kept old
    // bytes or its old tail of 2000 would not match.
    const QByteArray another = patternBytes(7000, 5);
    QTest::newRow("another program's copy") << another << true << false << true;
    QTest::newRow("starting afresh, replacing not asked") << another << false << false << true;
    QTest::newRow("replacing asked") << another << true << true << false;
    QTest::newRow("starting afresh, replacing asked") << another << false << true << false;
    // An empty copy has nothing to lose, so it is accepted without asking for replacement.
    QTest::newRow("an empty copy") << QByteArray() << true << false << false;
}

// Without a map nothing says which of a copy's bytes were rescued: a copy that holds anything
// is emptied only when the user asked for it, and left as it is otherwise.
void RescueFilesTest::refusesACopyWithoutAMap()
{
    QFETCH(QByteArray, copy);
    QFETCH(bool, resume);
    QFETCH(bool, replace);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    const QByteArray source = patternBytes(5000, 6);
    QVERIFY(writeFile(dir.filePath("source"), source));
    const QString copyPath = dir.filePath("copy");
    QVERIFY(writeFile(copyPath, copy));
    const int descriptors = openDescriptors();

    Rescue::Settings settings;
    settings.sourcePath = dir.filePath("source").toStdString();
    settings.copyPath = copyPath.toStdString();
    settings.blockSize = 1024;
    settings.resume = resume;
    settings.replaceCopy = replace;
    Rescue rescue;
    try {
        rescue.open(settings);
        QVERIFY2(!refused, "the copy was emptied");
    } catch (const CopyWithoutMap& error) {
        QVERIFY2(refused, error.what());
        QCOMPARE(error.code(), EEXIST);
        QCOMPARE(QString::fromStdString(error.what()),
            "Cannot rescue into \"" + copyPath
                + "\": it exists and has no map beside it, and starting afresh would empty it; "
                  "choose another destination folder, or ask for it to be replaced.");
        QCOMPARE(readFile(copyPath), copy);
        // The listing is sorted by name. It shows that a refused rescue left no map or other
        // visible file behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList({"copy", "source"}));
        QCOMPARE(openDescriptors(), descriptors);
        return;
    }
    copyToTheEnd(rescue);
    QCOMPARE(readFile(copyPath), source);
}

void RescueFilesTest::keepsTheCopysBytesWhereReadsFail_data()
{
    QTest::addColumn<qint64>("copySize"); // of the copy before the rescue
    QTest::addColumn<bool>("resume"); // from a map that calls nothing rescued, else replaced
    const qint64 size = 3 * 1048576 + 777;
    QTest::newRow("resumed, the copy as long as the source") << size << true;
    // The copy ends at 2097152 and the last bad area starts at 2106152, so this row has failed
    // bytes on both sides of the copy's end.
    QTest::newRow("resumed, the copy ends before the last bad area") << qint64(2 * 1048576) << true;
    QTest::newRow("replaced") << size << false;
}

// Where a read fails, a rescue that writes into an existing copy leaves what the copy held
// there, as GNU ddrescue does; only past the copy's end at the start are zeros written, so that
// every byte keeps its offset. A replaced copy is emptied first: zeros wherever reads fail.
void RescueFilesTest::keepsTheCopysBytesWhereReadsFail()
{
    QFETCH(qint64, copySize);
    QFETCH(bool, resume);
    QTemporaryDir dir;
    const qint64 size = 3 * 1048576 + 777;
    const QByteArray image = patternBytes(size, 11);
    QVERIFY(writeFile(dir.filePath("image"), image));
    DamagedMedia media(dir.path(), dir.filePath("image"),
        {{100000, 5000}, {1048576 + 300, 1}, {2 * 1048576 + 9000, 3000}});
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copyPath = dir.filePath("copy");
    // Another seed than the image's, so that bytes left from the old copy can be told from bytes
    // read from the source.
    const QByteArray held = patternBytes(copySize, 12); // an earlier rescue's, another tool's
    QVERIFY(writeFile(copyPath, held));
    // The map is what lets the rescue go on with this copy: without one, a copy that holds
    // anything is refused. As it calls nothing rescued, the whole source is still read.
    if (resume) {
        Mapfile nothingRescued;
        nothingRescued.map = RescueMap(size);
        mapfile::save(Rescue::mapPathFor(copyPath.toStdString()), nothingRescued);
    }

    Rescue::Settings settings;
    settings.sourcePath = media.path().toStdString();
    settings.copyPath = copyPath.toStdString();
    settings.blockSize = 65536;
    settings.resume = resume;
    settings.replaceCopy = !resume;
    Rescue rescue;
    rescue.open(settings);
    copyToTheEnd(rescue);

    const QByteArray copied = readFile(copyPath);
    QCOMPARE(copied.size(), size);
    const qint64 keptUpTo = resume ? copySize : 0;
    qint64 keptFailed = 0;
    qint64 zeroFailed = 0;
    for (const MapRange& range : rescue.map().ranges()) {
        if (range.state == BlockState::finished) {
            QVERIFY2(copied.mid(range.pos, range.size) == image.mid(range.pos, range.size),
                qPrintable(QStringLiteral("rescued bytes at %1 differ").arg(range.pos)));
            continue;
        }
        for (qint64 at = range.pos; at < range.end(); ++at) {
            // The position is tested first because held ends at copySize, and indexing past that
            // would be out of bounds.
            const char expected = at < keptUpTo ? held[at] : '\0';
            if (copied[at] != expected)
                QFAIL(qPrintable(QStringLiteral("failed byte %1 is %2, not %3")
                                     .arg(at)
                                     .arg(int(copied[at]))
                                     .arg(int(expected))));
            // Adds to one counter or the other, so that the checks below can tell that the loop
            // really met failed bytes of the kind the row is about.
            ++(at < keptUpTo ? keptFailed : zeroFailed);
        }
    }
    // Every case has failed bytes on the side it is about.
    QVERIFY(resume ? keptFailed > 0 : zeroFailed > 0);
    if (copySize < size)
        QVERIFY(zeroFailed > 0);
}

void RescueFilesTest::computesThePercentage_data()
{
    QTest::addColumn<qint64>("blockNumber");
    QTest::addColumn<qint64>("totalBlocks");
    QTest::addColumn<qint64>("percent");
    QTest::newRow("half") << qint64(1) << qint64(2) << qint64(50);
    QTest::newRow("truncating") << qint64(1) << qint64(3) << qint64(33);
    // Not capped at 100: a source with a partial last block ends on a number above its total, as
    // 250 bytes in blocks of 100 end on 3 of 2, and 3 * 100 / 2 = 150.
    QTest::newRow("past the last whole block") << qint64(3) << qint64(2) << qint64(150);
    // A total of 0 must give 100 instead of dividing by zero.
    QTest::newRow("shorter than one block") << qint64(0) << qint64(0) << qint64(100);
    QTest::newRow("beyond 32 bits") << qint64(30000000000) << qint64(60000000000) << qint64(50);
}

void RescueFilesTest::computesThePercentage()
{
    QFETCH(qint64, blockNumber);
    QFETCH(qint64, totalBlocks);
    QFETCH(qint64, percent);
    QCOMPARE(percentDone(blockNumber, totalBlocks), percent);
    // A tenth of the largest value times 100 is about ten times too big for 64 bits. It must raise
    // an error, not wrap round to a wrong percentage.
    QVERIFY_THROWS_EXCEPTION(
        std::overflow_error, percentDone(std::numeric_limits<qint64>::max() / 10, 1));
}

// Runs without a display, on a QCoreApplication. The moc output is included below it because the
// Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(RescueFilesTest)
#include "tst_rescue_files.moc"
