#include "damaged_media.h"
#include "mapfile.h"
#include "peer_tools.h"
#include "rescue.h"
#include "temporary_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <optional>

// A rescue begun by one program and finished by the other: GNU ddrescue goes on from the map
// Ombrix saved in the middle of a copy, and Ombrix from the map ddrescue left. Neither reads
// again what the other's map calls rescued: between the two runs the source changes, so a range
// read again would hold the new bytes instead of the old.

namespace {

constexpr qint64 imageSize = 1024 * 1024;
constexpr int blockSize = 4096;
const QList<DamagedMedia::Range> badRanges {
    {100000, 5000}, {400000, 1}, {700000, 9000}, {imageSize - 3000, 3000}};

constexpr BlockState allStates[] = {BlockState::nonTried, BlockState::nonTrimmed,
    BlockState::nonScraped, BlockState::badSector, BlockState::finished};

const char* stateName(BlockState state)
{
    static const char* const names[]
        = {"non-tried", "non-trimmed", "non-scraped", "bad-sector", "rescued"};
    return names[static_cast<int>(state)];
}

char stateLetter(BlockState state)
{
    return "?*/-+"[static_cast<int>(state)];
}

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Runs a peer to its end; its standard output, or nothing when it failed (said in a warning).
std::optional<QByteArray> runPeer(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(120000);
    if (!finished)
        process.kill();
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s %s: exit %d\n%s", qPrintable(program), qPrintable(arguments.join(' ')),
            process.exitCode(), process.readAllStandardError().constData());
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// Where ddrescuelog's view of the map at mapPath differs from map, or an empty list. Its
// summary (-t) gives the areas of each state exactly, and the bytes exactly up to 999999 (in
// whole kB, MB... above); its list of the blocks of a state (-l) gives the bytes exactly, for a
// map whose ranges are whole blocks of block bytes (0: they are not, and -l is not asked).
QStringList whereDdrescuelogDiffers(
    const QString& ddrescuelog, const QString& mapPath, const RescueMap& map, qint64 block)
{
    QStringList differences;
    const std::optional<QByteArray> summary = runPeer(ddrescuelog, {QStringLiteral("-t"), mapPath});
    if (!summary)
        return {QStringLiteral("ddrescuelog -t failed")};
    const QString text = QString::fromLocal8Bit(*summary);
    for (const BlockState state : allStates) {
        const QRegularExpression line(
            QStringLiteral("%1:\\s+(\\d+) (B|kB|MB),\\s+in\\s+(\\d+) area")
                .arg(QLatin1String(stateName(state))));
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) {
            differences << QStringLiteral("no line for %1 in: %2").arg(stateName(state), text);
            continue;
        }
        const qint64 unit = match.captured(2) == QLatin1String("B") ? 1
            : match.captured(2) == QLatin1String("kB")              ? 1000
                                                                    : 1000000;
        const qint64 shown = match.captured(1).toLongLong() * unit;
        const qint64 ours = map.bytes(state);
        if (std::abs(shown - ours) >= unit || match.captured(3).toLongLong() != map.areas(state)) {
            differences << QStringLiteral("%1: ddrescuelog -t shows %2 %3 in %4 areas, we count "
                                          "%5 bytes in %6")
                               .arg(stateName(state), match.captured(1), match.captured(2),
                                   match.captured(3))
                               .arg(ours)
                               .arg(map.areas(state));
        }
        if (block == 0)
            continue;
        const std::optional<QByteArray> list = runPeer(ddrescuelog,
            {QStringLiteral("-b%1").arg(block), QStringLiteral("-l") + QChar(stateLetter(state)),
                mapPath});
        if (!list) {
            differences << QStringLiteral("ddrescuelog -l failed");
            continue;
        }
        if (list->count('\n') * block != ours) {
            differences << QStringLiteral("%1: ddrescuelog -l lists %2 blocks of %3 bytes, we "
                                          "count %4 bytes")
                               .arg(stateName(state))
                               .arg(list->count('\n'))
                               .arg(block)
                               .arg(ours);
        }
    }
    return differences;
}

// The image as it was, and as it is after it changed, each served with the same bad ranges
// from a folder of its own.
struct Images
{
    Images()
    {
        QDir(dir.path()).mkdir(QStringLiteral("before"));
        QDir(dir.path()).mkdir(QStringLiteral("after"));
        writeFile(dir.filePath(QStringLiteral("before/image")), old);
        writeFile(dir.filePath(QStringLiteral("after/image")), changed);
    }

    std::unique_ptr<DamagedMedia> serve(const QString& which)
    {
        return std::make_unique<DamagedMedia>(
            dir.filePath(which), dir.filePath(which + QStringLiteral("/image")), badRanges);
    }

    QString copy() const { return dir.filePath(QStringLiteral("copy")); }
    QString map() const { return copy() + QStringLiteral(".map"); }

    // The image changes where atStart rescued nothing, so that bytes read from it show as its
    // new ones; where bytes were rescued it stays, or a resume would rightly refuse the copy as
    // another file's.
    void changeOutside(const RescueMap& atStart)
    {
        for (const MapRange& range : atStart.ranges()) {
            if (range.state == BlockState::finished)
                changed.replace(range.pos, range.size, old.mid(range.pos, range.size));
        }
        writeFile(dir.filePath(QStringLiteral("after/image")), changed);
    }

    QTemporaryDir dir;
    const QByteArray old = patternBytes(imageSize, 41);
    QByteArray changed = patternBytes(imageSize, 42);
};

// Where the copy does not hold the old bytes in the ranges that atStart calls rescued and the
// changed ones in every readable page elsewhere; empty when it does.
QString whereCopyDiffers(const QByteArray& copy, const RescueMap& atStart, const Images& images,
    const DamagedMedia& media)
{
    if (copy.size() != imageSize)
        return QStringLiteral("the copy has %1 bytes").arg(copy.size());
    for (const MapRange& range : atStart.ranges()) {
        if (range.state == BlockState::finished) {
            if (copy.mid(range.pos, range.size) != images.old.mid(range.pos, range.size))
                return QStringLiteral("the rescued bytes %1 to %2 were read again")
                    .arg(range.pos)
                    .arg(range.end() - 1);
            continue;
        }
        // Piece by piece within pages: the kernel fails reads in whole pages.
        for (qint64 pos = range.pos; pos < range.end();) {
            const qint64 pageEnd = (pos / DamagedMedia::pageSize + 1) * DamagedMedia::pageSize;
            const qint64 length = std::min<qint64>(pageEnd, range.end()) - pos;
            if (media.isReadable(pos, length)
                && copy.mid(pos, length) != images.changed.mid(pos, length)) {
                return QStringLiteral("the readable bytes %1 to %2, '%3' at the start, were not "
                                      "rescued")
                    .arg(pos)
                    .arg(pos + length - 1)
                    .arg(QLatin1Char(stateLetter(range.state)));
            }
            pos += length;
        }
    }
    return {};
}

} // namespace

class ResumePeersTest : public QObject
{
    Q_OBJECT

private slots:
    void ddrescuelogCountsOurMapAsWeDo_data();
    void ddrescuelogCountsOurMapAsWeDo();
    void ddrescueGoesOnFromOurMap_data();
    void ddrescueGoesOnFromOurMap();
    void weGoOnFromTheMapDdrescueLeft_data();
    void weGoOnFromTheMapDdrescueLeft();
};

void ResumePeersTest::ddrescuelogCountsOurMapAsWeDo_data()
{
    QTest::addColumn<int>("steps"); // of the block pass before the copy stops
    QTest::newRow("before the first bad range") << 20;
    QTest::newRow("past the first bad range") << 60;
    QTest::newRow("past three bad ranges") << 200;
    QTest::newRow("at the end") << 300;
}

void ResumePeersTest::ddrescuelogCountsOurMapAsWeDo()
{
    REQUIRE_PEER(ddrescuelog, "ddrescuelog");
    QFETCH(int, steps);
    Images images;
    const auto media = images.serve(QStringLiteral("before"));
    REQUIRE_DAMAGED_MEDIA(*media);
    Rescue rescue;
    rescue.open({local(media->path()), local(images.copy()), blockSize, true});
    for (int step = 0; step < steps && rescue.step(); ++step) { }
    rescue.finish();

    const Mapfile saved = mapfile::read(local(images.map()));
    QCOMPARE(saved.map, rescue.map());
    QVERIFY(saved.map.bytes(BlockState::finished) > 0);
    const QStringList differences
        = whereDdrescuelogDiffers(ddrescuelog, images.map(), saved.map, blockSize);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));
}

void ResumePeersTest::ddrescueGoesOnFromOurMap_data()
{
    QTest::addColumn<int>("steps");
    QTest::newRow("stopped after its first block") << 1;
    QTest::newRow("stopped past a bad range") << 60;
    QTest::newRow("stopped past three bad ranges") << 200;
}

void ResumePeersTest::ddrescueGoesOnFromOurMap()
{
    REQUIRE_PEER(ddrescue, "ddrescue");
    QFETCH(int, steps);
    Images images;
    RescueMap atStart;
    {
        const auto media = images.serve(QStringLiteral("before"));
        REQUIRE_DAMAGED_MEDIA(*media);
        Rescue rescue;
        rescue.open({local(media->path()), local(images.copy()), blockSize, true});
        for (int step = 0; step < steps; ++step)
            QVERIFY(rescue.step());
        rescue.finish();
        atStart = mapfile::read(local(images.map())).map;
    }
    QVERIFY(atStart.bytes(BlockState::nonTried) > 0);

    const auto media = images.serve(QStringLiteral("after"));
    REQUIRE_DAMAGED_MEDIA(*media);
    QVERIFY(runPeer(ddrescue, {QStringLiteral("-q"), media->path(), images.copy(), images.map()}));
    // ddrescue leaves the copy short of a bad end; zeros stand for what it could not read.
    QByteArray copy = readFile(images.copy());
    copy.resize(imageSize, '\0');
    const QString differs = whereCopyDiffers(copy, atStart, images, *media);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    // ddrescue ends with only bad sectors left, which are the bad pages.
    const Mapfile after = mapfile::read(local(images.map()));
    qint64 badPages = 0;
    for (qint64 page = 0; page < imageSize; page += DamagedMedia::pageSize)
        badPages += media->isReadable(page, DamagedMedia::pageSize) ? 0 : DamagedMedia::pageSize;
    QCOMPARE(after.map.bytes(BlockState::finished), imageSize - badPages);
    QCOMPARE(after.map.bytes(BlockState::badSector), badPages);
}

void ResumePeersTest::weGoOnFromTheMapDdrescueLeft_data()
{
    QTest::addColumn<QStringList>("options"); // ddrescue's, for its part of the rescue
    QTest::newRow("the first 300000 bytes") << QStringList {"-s", "300000"};
    QTest::newRow("a part in the middle") << QStringList {"-i", "250000", "-s", "200000"};
    QTest::newRow("a part in the middle, backwards")
        << QStringList {"-R", "-i", "650000", "-s", "123457"};
    QTest::newRow("its copying phase only, up to 500000")
        << QStringList {"-n", "-N", "-s", "500000"};
    // Nothing left untried: the bad areas that ddrescue did not scrape, or only bad sectors.
    QTest::newRow("all but scraping") << QStringList {"-n"};
    QTest::newRow("a whole rescue") << QStringList {};
}

void ResumePeersTest::weGoOnFromTheMapDdrescueLeft()
{
    REQUIRE_PEER(ddrescue, "ddrescue");
    REQUIRE_PEER(ddrescuelog, "ddrescuelog");
    QFETCH(QStringList, options);
    Images images;
    RescueMap atStart;
    {
        const auto media = images.serve(QStringLiteral("before"));
        REQUIRE_DAMAGED_MEDIA(*media);
        QVERIFY(runPeer(ddrescue,
            options
                + QStringList {QStringLiteral("-q"), media->path(), images.copy(), images.map()}));
        atStart = mapfile::read(local(images.map())).map;
    }
    QCOMPARE(atStart.size(), imageSize);
    QVERIFY(atStart.bytes(BlockState::finished) > 0);
    images.changeOutside(atStart);

    const auto media = images.serve(QStringLiteral("after"));
    REQUIRE_DAMAGED_MEDIA(*media);
    Rescue rescue;
    rescue.open({local(media->path()), local(images.copy()), blockSize, true});
    QVERIFY(rescue.resumed());
    QCOMPARE(rescue.rescuedAtStart(), atStart.bytes(BlockState::finished));
    QStringList readAgain;
    bool more;
    int steps = 0;
    do {
        more = rescue.step();
        const qint64 position = rescue.snapshot().position;
        if (position < imageSize && atStart.rangeAt(position).state == BlockState::finished)
            readAgain << QString::number(position);
    } while (more && ++steps < 10000);
    rescue.finish();
    // ddrescue leaves the copy short of a bad end; ours keeps every byte at its offset, as a
    // rescue of ours alone would have left it.
    QByteArray copy = readFile(images.copy());
    QCOMPARE(copy.size(), imageSize);
    copy.resize(imageSize, '\0');
    QVERIFY2(
        readAgain.isEmpty(), qPrintable("rescued bytes read again at " + readAgain.join(", ")));
    const QString differs = whereCopyDiffers(copy, atStart, images, *media);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    QCOMPARE(rescue.map().bytes(BlockState::nonTried), 0);

    // The map we leave, ddrescuelog reads as we do. Where ddrescue's ranges were not whole
    // sectors, neither are ours, and its summary alone tells.
    const RescueMap& map = rescue.map();
    bool wholeSectors = true;
    for (const MapRange& range : map.ranges())
        wholeSectors = wholeSectors && range.pos % 512 == 0 && range.size % 512 == 0;
    const QStringList differences
        = whereDdrescuelogDiffers(ddrescuelog, images.map(), map, wholeSectors ? 512 : 0);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));
}

QTEST_GUILESS_MAIN(ResumePeersTest)
#include "tst_resume_peers.moc"
