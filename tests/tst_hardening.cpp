#include "io_error.h"
#include "needs.h"
#include "mapfile.h"
#include "rescue.h"
#include "temporary_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// What lies around a rescue cannot turn it against the user's files: a second rescue of the
// same copy, a link, a device or a named pipe where a file is expected, a map that claims more
// than the copy holds, a copy and map of another file of the same name, a source that changes
// length while it is read.

namespace {

constexpr qint64 sourceSize = 64 * 1024 + 300;
constexpr int blockSize = 4096;

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

struct Folder
{
    QString source() const { return dir.filePath(QStringLiteral("source")); }
    QString copy() const { return dir.filePath(QStringLiteral("copy")); }
    QString map() const { return copy() + QStringLiteral(".map"); }
    Rescue::Settings settings(bool resume = true) const
    {
        return {local(source()), local(copy()), blockSize, resume};
    }

    QTemporaryDir dir;
};

// What open() raised, or an empty string when it opened.
QString refusalOf(Rescue& rescue, const Rescue::Settings& settings)
{
    try {
        rescue.open(settings);
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    }
    return {};
}

void runToEnd(Rescue& rescue)
{
    while (rescue.step()) { }
    rescue.finish();
}

} // namespace

class HardeningTest : public QObject
{
    Q_OBJECT

private slots:
    void aSecondRescueOfTheSameCopyIsRefused_data();
    void aSecondRescueOfTheSameCopyIsRefused();
    void theCopysPathMustHoldARegularFile_data();
    void theCopysPathMustHoldARegularFile();
    void whatIsNoFileAtTheMapsPathIsARefusedMap_data();
    void whatIsNoFileAtTheMapsPathIsARefusedMap();
    void aHugeMapIsRefusedAtItsFirstWrongLine_data();
    void aHugeMapIsRefusedAtItsFirstWrongLine();
    void aMapThatClaimsMoreThanTheCopyHoldsIsRefused();
    void aCopyLongerThanTheSourceIsCutToIt();
    void aCopyOfAnotherFileOfTheSameNameIsRefused();
    void aFreshRescueKeepsTheEarlierMap();
    void aSourceThatShrinksIsNotCalledUnreadable_data();
    void aSourceThatShrinksIsNotCalledUnreadable();
    void aSourceThatGrowsIsSaid();
};

void HardeningTest::aSecondRescueOfTheSameCopyIsRefused_data()
{
    QTest::addColumn<bool>("resume"); // the second rescue's option
    QTest::newRow("resuming") << true;
    QTest::newRow("starting afresh") << false;
}

// Two windows on the same copy: the second would empty the first's copy under it, or replace
// its map; it is refused, and the first ends as if alone.
void HardeningTest::aSecondRescueOfTheSameCopyIsRefused()
{
    QFETCH(bool, resume);
    Folder folder;
    const QByteArray source = patternBytes(sourceSize, 5);
    QVERIFY(writeFile(folder.source(), source));
    Rescue first;
    first.open(folder.settings());
    for (int step = 0; step < 5; ++step)
        QVERIFY(first.step());
    const QByteArray copyBefore = readFile(folder.copy());
    const QByteArray mapBefore = readFile(folder.map());

    Rescue second;
    QCOMPARE(refusalOf(second, folder.settings(resume)),
        "Cannot rescue into \"" + folder.copy()
            + "\": a rescue of that copy is under way, in this window or another. Wait for it "
              "to end, or choose another destination folder.");
    QCOMPARE(readFile(folder.copy()), copyBefore);
    QCOMPARE(readFile(folder.map()), mapBefore);
    QVERIFY(!QFileInfo::exists(folder.map() + QStringLiteral(".bak")));

    runToEnd(first);
    QCOMPARE(readFile(folder.copy()), source);
    QCOMPARE(mapfile::read(local(folder.map())).map.bytes(BlockState::finished), sourceSize);

    // Once the first has ended, the copy is free again.
    Rescue third;
    QCOMPARE(refusalOf(third, folder.settings()), QString());
    runToEnd(third);
}

void HardeningTest::theCopysPathMustHoldARegularFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("named");
    QTest::newRow("a link to a file") << "link" << "a symbolic link";
    QTest::newRow("a link that points nowhere") << "dangling link" << "a symbolic link";
    QTest::newRow("a block device") << "block device" << "a block device";
    QTest::newRow("a named pipe") << "pipe" << "a named pipe";
    QTest::newRow("a folder") << "folder" << "a folder";
}

// The program runs as root to image disks: something planted at the copy's path must never
// redirect its writes, to another file or to a disk.
void HardeningTest::theCopysPathMustHoldARegularFile()
{
    QFETCH(QString, what);
    QFETCH(QString, named);
    Folder folder;
    QVERIFY(writeFile(folder.source(), patternBytes(sourceSize, 6)));
    const QString victim = folder.dir.filePath(QStringLiteral("victim"));
    const QByteArray victimBytes = patternBytes(1000, 7);
    QVERIFY(writeFile(victim, victimBytes));
    const QByteArray copy = QFile::encodeName(folder.copy());
    if (what == QLatin1String("link")) {
        QVERIFY(QFile::link(victim, folder.copy()));
    } else if (what == QLatin1String("dangling link")) {
        QVERIFY(QFile::link(folder.dir.filePath(QStringLiteral("nowhere")), folder.copy()));
    } else if (what == QLatin1String("block device")) {
        // A node of the first loop device: never opened for writing, whatever it stands for.
        REQUIRE_OR_SKIP(::mknod(copy.constData(), S_IFBLK | 0600, makedev(7, 0)) == 0,
            QStringLiteral("Making a device node needs root"));
    } else if (what == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(copy.constData(), 0600), 0);
    } else {
        QVERIFY(QDir(folder.dir.path()).mkdir(QStringLiteral("copy")));
    }
    struct stat before;
    QCOMPARE(::lstat(copy.constData(), &before), 0);

    for (const bool resume : {true, false}) {
        Rescue rescue;
        const QString refusal = refusalOf(rescue, folder.settings(resume));
        QVERIFY2(refusal.startsWith("Cannot write to \"" + folder.copy() + "\": "),
            qPrintable(refusal));
        QVERIFY2(refusal.contains(what == QLatin1String("folder") ? QStringLiteral("directory")
                                                                  : named + ", not a regular file"),
            qPrintable(refusal));
    }
    QCOMPARE(readFile(victim), victimBytes);
    QVERIFY(!QFileInfo::exists(folder.dir.filePath(QStringLiteral("nowhere"))));
    QVERIFY(!QFileInfo::exists(folder.map()));
    struct stat after;
    QCOMPARE(::lstat(copy.constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_ino, before.st_ino);
}

void HardeningTest::whatIsNoFileAtTheMapsPathIsARefusedMap_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("copyThere");
    for (const bool copyThere : {true, false}) {
        const QByteArray copy = copyThere ? ", the copy there" : ", no copy";
        // Opening a named pipe for reading waits for a writer for ever.
        QTest::newRow("a named pipe" + copy)
            << QStringLiteral("pipe") << QStringLiteral("a named pipe") << copyThere;
        // The first save would put a file in the link's place, its target left behind.
        QTest::newRow("a link to a map" + copy)
            << QStringLiteral("link") << QStringLiteral("a symbolic link") << copyThere;
        QTest::newRow("a folder" + copy)
            << QStringLiteral("folder") << QStringLiteral("a folder") << copyThere;
    }
}

// Anything but a regular file at the map's path is refused at once, as a map the rescue will
// not go on from (the program's status 2), and nothing is changed.
void HardeningTest::whatIsNoFileAtTheMapsPathIsARefusedMap()
{
    QFETCH(QString, what);
    QFETCH(QString, named);
    QFETCH(bool, copyThere);
    Folder folder;
    QVERIFY(writeFile(folder.source(), patternBytes(sourceSize, 8)));
    const QByteArray copyBytes = patternBytes(1000, 9);
    if (copyThere)
        QVERIFY(writeFile(folder.copy(), copyBytes));
    const QByteArray map = QFile::encodeName(folder.map());
    if (what == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(map.constData(), 0600), 0);
    } else if (what == QLatin1String("link")) {
        const QString target = folder.dir.filePath(QStringLiteral("elsewhere.map"));
        Mapfile saved;
        saved.map = RescueMap(sourceSize);
        mapfile::save(local(target), saved);
        QVERIFY(QFile::link(target, folder.map()));
    } else {
        QVERIFY(QDir(folder.dir.path()).mkdir(QStringLiteral("copy.map")));
    }
    struct stat before;
    QCOMPARE(::lstat(map.constData(), &before), 0);

    Rescue rescue;
    try {
        rescue.open(folder.settings());
        QFAIL("The rescue opened");
    } catch (const MapfileError& refusal) {
        QCOMPARE(QString::fromLocal8Bit(refusal.what()),
            "The map \"" + folder.map() + "\" cannot be read: it is " + named
                + ", not a regular file. Remove the map to start afresh, or choose another "
                  "destination folder.");
    }
    if (copyThere)
        QCOMPARE(readFile(folder.copy()), copyBytes);
    else
        QVERIFY(!QFileInfo::exists(folder.copy()));
    struct stat after;
    QCOMPARE(::lstat(map.constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_ino, before.st_ino);
}

void HardeningTest::aHugeMapIsRefusedAtItsFirstWrongLine_data()
{
    // What the file begins with; the rest, to 1 GiB, is a hole of zeros that takes no disk.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("detail");
    QTest::newRow("garbage first")
        << QByteArray("garbage\n") << 1 << "the current position \"garbage\" is not a number";
    QTest::newRow("no line feed at all")
        << QByteArray() << 1
        << "it is longer than 1024 bytes, longer than any line of a map (it begins "
           "\"\\x00\\x00";
    QTest::newRow("a range line without end")
        << QByteArray("0 ? 1\n0x0 ") << 2 << "it is longer than 1024 bytes, longer than any line";
    QTest::newRow("a comment without end") << QByteArray(
        "0 ? 1\n# ") << 2 << "it is longer than 65536 bytes, longer than any comment of a map";
}

// A file at the map's path may be anything: one of 1 GiB is refused at its first wrong line,
// at once, with the memory of a line.
void HardeningTest::aHugeMapIsRefusedAtItsFirstWrongLine()
{
    QFETCH(QByteArray, head);
    QFETCH(int, line);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    QVERIFY(writeFile(path, head));
    QVERIFY(QFile::resize(path, qint64(1) << 30));
    rusage before {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &before), 0);
    QElapsedTimer took;
    took.start();

    try {
        mapfile::read(path.toStdString());
        QFAIL("The map was read");
    } catch (const MapfileError& error) {
        QCOMPARE(error.line(), line);
        const QString sentence = QString::fromLocal8Bit(error.what());
        QVERIFY2(sentence.startsWith(
                     QStringLiteral("The map \"%1\" cannot be read: line %2: ").arg(path).arg(line)
                     + detail),
            qPrintable(sentence));
    }

    rusage after {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &after), 0);
    // ru_maxrss is the peak in KiB: it grows by what the read held at most.
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 16 * 1024,
        qPrintable(QStringLiteral("peak grew by %1 KiB").arg(after.ru_maxrss - before.ru_maxrss)));
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
}

// A map that calls rescued bytes that the copy does not hold (the copy emptied or cut since)
// would end in "Nothing was lost" over a copy of zeros.
void HardeningTest::aMapThatClaimsMoreThanTheCopyHoldsIsRefused()
{
    Folder folder;
    QVERIFY(writeFile(folder.source(), patternBytes(sourceSize, 10)));
    QVERIFY(writeFile(folder.copy(), QByteArray()));
    Mapfile claimed;
    claimed.map = RescueMap(sourceSize);
    claimed.map.mark(0, sourceSize, BlockState::finished);
    claimed.currentStatus = RescuePhase::finished;
    mapfile::save(local(folder.map()), claimed);
    const QByteArray mapBefore = readFile(folder.map());

    Rescue rescue;
    QCOMPARE(refusalOf(rescue, folder.settings()),
        "Cannot resume from \"" + folder.map() + "\": it calls the bytes up to "
            + QString::number(sourceSize) + " rescued, but the copy \"" + folder.copy()
            + "\" holds only 0 bytes. Remove the map to start afresh, or choose another "
              "destination folder.");
    QCOMPARE(readFile(folder.copy()), QByteArray());
    QCOMPARE(readFile(folder.map()), mapBefore);
}

void HardeningTest::aCopyLongerThanTheSourceIsCutToIt()
{
    Folder folder;
    const QByteArray source = patternBytes(sourceSize, 11);
    QVERIFY(writeFile(folder.source(), source));
    QVERIFY(writeFile(folder.copy(), source.left(8192) + QByteArray(sourceSize, 'x')));
    Mapfile saved;
    saved.map = RescueMap(sourceSize);
    saved.map.mark(0, 8192, BlockState::finished);
    mapfile::save(local(folder.map()), saved);

    Rescue rescue;
    rescue.open(folder.settings());
    QVERIFY(rescue.resumed());
    runToEnd(rescue);
    QCOMPARE(readFile(folder.copy()), source);
}

// A stopped rescue of A/photo.bin goes on with B/photo.bin, of the same name and size but other
// bytes, into the same folder: the copy would mix both files.
void HardeningTest::aCopyOfAnotherFileOfTheSameNameIsRefused()
{
    Folder folder;
    const QByteArray first = patternBytes(sourceSize, 12);
    QVERIFY(writeFile(folder.source(), first));
    {
        Rescue rescue;
        rescue.open(folder.settings());
        for (int step = 0; step < 6; ++step)
            QVERIFY(rescue.step());
        rescue.finish();
    }
    const QByteArray copyBefore = readFile(folder.copy());
    const QByteArray mapBefore = readFile(folder.map());
    // Another file: the same length, the same first bytes, other bytes further on.
    QByteArray other = patternBytes(sourceSize, 13);
    other.replace(0, 4096, first.left(4096));
    QVERIFY(writeFile(folder.source(), other));

    Rescue rescue;
    const QString refusal = refusalOf(rescue, folder.settings());
    QVERIFY2(refusal.startsWith("Cannot resume from \"" + folder.map() + "\": at byte "),
        qPrintable(refusal));
    QVERIFY2(refusal.contains(", which the map calls rescued, the copy \"" + folder.copy()
                 + "\" differs from \"" + folder.source() + "\""),
        qPrintable(refusal));
    QCOMPARE(readFile(folder.copy()), copyBefore);
    QCOMPARE(readFile(folder.map()), mapBefore);

    // The same file again goes on.
    QVERIFY(writeFile(folder.source(), first));
    Rescue again;
    QCOMPARE(refusalOf(again, folder.settings()), QString());
    QVERIFY(again.resumed());
    runToEnd(again);
    QCOMPARE(readFile(folder.copy()), first);
}

// A map beside a copy that is gone, or a fresh start over an earlier rescue, keeps the earlier
// map as ".bak" instead of replacing it.
void HardeningTest::aFreshRescueKeepsTheEarlierMap()
{
    Folder folder;
    QVERIFY(writeFile(folder.source(), patternBytes(sourceSize, 14)));
    Mapfile earlier;
    earlier.map = RescueMap(sourceSize);
    earlier.map.mark(0, 4096, BlockState::badSector);
    mapfile::save(local(folder.map()), earlier);
    const QByteArray earlierText = readFile(folder.map());

    Rescue rescue;
    rescue.open(folder.settings());
    QVERIFY(!rescue.resumed());
    QCOMPARE(rescue.notes(),
        std::vector<std::string> {
            "The map of an earlier rescue was kept as \"" + local(folder.map()) + ".bak\"."});
    runToEnd(rescue);
    QCOMPARE(readFile(folder.map() + QStringLiteral(".bak")), earlierText);
    QCOMPARE(mapfile::read(local(folder.map())).map.bytes(BlockState::finished), sourceSize);
}

void HardeningTest::aSourceThatShrinksIsNotCalledUnreadable_data()
{
    QTest::addColumn<bool>("throughUring");
    QTest::newRow("read through pread") << false;
    QTest::newRow("read through io_uring, blocks read ahead") << true;
}

// A file cut short while it is rescued: the bytes past its new end are not unreadable, they
// are not there, and the log says so. Blocks read ahead before the cut were read whole and are
// rescued: what stays not tried starts where a read first met the end.
void HardeningTest::aSourceThatShrinksIsNotCalledUnreadable()
{
    QFETCH(bool, throughUring);
    Folder folder;
    const QByteArray source = patternBytes(sourceSize, 15);
    QVERIFY(writeFile(folder.source(), source));
    Rescue rescue;
    Rescue::Settings settings = folder.settings();
    settings.readThroughUring = throughUring;
    rescue.open(settings);
    const bool readsAhead = rescue.readsThroughUring();
    QVERIFY(rescue.step());
    QVERIFY(::truncate(QFile::encodeName(folder.source()).constData(), 20000) == 0);
    runToEnd(rescue);

    const RescueMap& map = rescue.map();
    const qint64 rescued = map.bytes(BlockState::finished);
    if (!readsAhead)
        QCOMPARE(rescued, 20000);
    QVERIFY(rescued >= 20000 && rescued < sourceSize);
    QCOMPARE(map.rangeAt(0), (MapRange {0, rescued, BlockState::finished}));
    QCOMPARE(map.bytes(BlockState::nonTried), sourceSize - rescued);
    QCOMPARE(map.bytes(BlockState::nonTrimmed) + map.bytes(BlockState::nonScraped)
            + map.bytes(BlockState::badSector),
        0);
    QCOMPARE(rescue.snapshot().failedBlocks, 0);
    const QString said = rescued == 20000
        ? QStringLiteral("The source shrank from %1 to 20000 bytes during the rescue: the bytes "
                         "past 20000 were not there to be read, and stay not tried.")
              .arg(sourceSize)
        : QStringLiteral("The source shrank from %1 to 20000 bytes during the rescue: its bytes "
                         "up to %2 were read before it did; the bytes past %2 were not there to "
                         "be read, and stay not tried.")
              .arg(sourceSize)
              .arg(rescued);
    QCOMPARE(QString::fromStdString(rescue.sourceSizeChange()), said);
    QCOMPARE(readFile(folder.copy()).left(rescued), source.left(rescued));
}

void HardeningTest::aSourceThatGrowsIsSaid()
{
    Folder folder;
    const QByteArray source = patternBytes(sourceSize, 16);
    QVERIFY(writeFile(folder.source(), source));
    Rescue rescue;
    rescue.open(folder.settings());
    QVERIFY(rescue.step());
    QVERIFY(writeFile(folder.source(), source + patternBytes(5000, 17)));
    runToEnd(rescue);
    QCOMPARE(rescue.map().bytes(BlockState::finished), sourceSize);
    QCOMPARE(QString::fromStdString(rescue.sourceSizeChange()),
        QStringLiteral("The source grew from %1 to %2 bytes during the rescue: only its first %1 "
                       "bytes were rescued.")
            .arg(sourceSize)
            .arg(sourceSize + 5000));
    QCOMPARE(readFile(folder.copy()), source);
}

QTEST_MAIN(HardeningTest)
#include "tst_hardening.moc"
