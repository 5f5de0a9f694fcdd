/*
 * Runs ddrescue and ddrescuelog as child processes and compares their results with Mapfile and
 * RescueMap in both directions. Maps built here from seeded random marks are saved and handed to
 * the tools; maps the tools write are read back, checked, saved again and checked once more.
 * runPeer starts each tool, peerTotals turns ddrescuelog's text into numbers, and peerAgrees sets
 * those against a Mapfile in memory. The ddrescue tests also compare the copied bytes with
 * generated patterns, so a map that parses but misplaces a range still fails. Each test row works
 * in its own temporary folder.
 */
#include "damaged_media.h"
#include "map_truth.h"
#include "mapfile.h"
#include "peer_tools.h"
#include "temporary_files.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <optional>

// GNU ddrescue and ddrescuelog read the maps we write and write maps we read: their view of a
// map must be ours, byte for byte.

namespace {

constexpr BlockState allStates[] = {BlockState::nonTried, BlockState::nonTrimmed,
    BlockState::nonScraped, BlockState::badSector, BlockState::finished};

// ddrescue's letters and the names ddrescuelog gives the states and the phases.
char stateLetter(BlockState state)
{
    // Indexed by the state's value, so '?' stands for nonTried and '+' for finished. A state added
    // or moved in the enum needs the same change here and in stateName.
    return "?*/-+"[static_cast<int>(state)];
}

const char* stateName(BlockState state)
{
    // These words go into the pattern that peerTotals looks for in ddrescuelog's summary, so they
    // must match its output letter for letter. Note that the finished state is called "rescued"
    // there.
    static const char* const names[]
        = {"non-tried", "non-trimmed", "non-scraped", "bad-sector", "rescued"};
    return names[static_cast<int>(state)];
}

const char* phaseName(RescuePhase phase)
{
    // Indexed by the phase's value. Each name is a single word because peerTotals captures only
    // the first word of the status.
    static const char* const names[]
        = {"copying", "trimming", "scraping", "retrying", "filling", "generating", "finished"};
    return names[static_cast<int>(phase)];
}

// The outcome of one run. Look at finished before exitCode: the exit code means something only for
// a program that ran to its end.
struct PeerRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

PeerRun runPeer(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    PeerRun run;
    // Waits at most two minutes. False means a timeout or a program that could not be started, so
    // callers treat both the same way.
    run.finished = process.waitForFinished(120000);
    if (!run.finished)
        process.kill();
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    // Both output streams are logged here, at the point of failure, so that callers need only
    // return or fail and the test log still shows what the tool said.
    if (!run.finished || run.exitCode != 0) {
        qWarning("%s %s: exit %d\n%s%s", qPrintable(program), qPrintable(arguments.join(' ')),
            run.exitCode, run.output.constData(), run.errors.constData());
    }
    return run;
}

// What ddrescuelog makes of a map: bytes and areas per state, the number of ranges, the phase.
struct PeerTotals
{
    // Both arrays are indexed by the integer value of the state.
    std::array<qint64, 5> bytes {};
    std::array<qint64, 5> areas {};
    // No map can have -1 ranges, so a value left unset could not pass for a real count.
    qint64 ranges = -1;
    QString phase;
};

// Its summary (-t) gives the areas exactly but rounds the bytes, so the bytes are counted from
// its list of the blocks of each state (-l), in blocks of blockSize bytes.
std::optional<PeerTotals> peerTotals(
    const QString& ddrescuelog, const QString& mapPath, qint64 blockSize)
{
    // Any failure from here on, be it a failed run or a line that is not found, gives nullopt
    // instead of partly filled totals.
    const PeerRun summary = runPeer(ddrescuelog, {QStringLiteral("-t"), mapPath});
    if (!summary.finished || summary.exitCode != 0)
        return std::nullopt;
    PeerTotals totals;
    const QString text = QString::fromLocal8Bit(summary.output);
    for (BlockState state : allStates) {
        // [^\n]* keeps the match on the state's own line, so a count cannot be taken from the next
        // state's. From "bad-sector: 1536 B, in 3 area(s)" it captures 3.
        const QRegularExpression line(QStringLiteral("%1:[^\\n]*,\\s+in\\s+(\\d+) area")
                                          .arg(QLatin1String(stateName(state))));
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) {
            qWarning("No line for %s in:\n%s", stateName(state), qPrintable(text));
            return std::nullopt;
        }
        totals.areas[static_cast<int>(state)] = match.captured(1).toLongLong();

        // One more run for each state. The arguments reach the program without a shell, so the '?'
        // and '*' in "-l?" and "-l*" are not expanded to file names.
        const PeerRun list = runPeer(ddrescuelog,
            {QStringLiteral("-b%1").arg(blockSize),
                QStringLiteral("-l") + QChar(stateLetter(state)), mapPath});
        if (!list.finished || list.exitCode != 0)
            return std::nullopt;
        // One line is printed for each block, so the product is exact only if the state's ranges
        // start and end on multiples of blockSize. With a blockSize of 1 it is exact for any map,
        // at the price of a line for every byte.
        totals.bytes[static_cast<int>(state)] = list.output.count('\n') * blockSize;
    }
    const QRegularExpressionMatch extent
        = QRegularExpression(QStringLiteral("mapfile extent:[^\\n]*,\\s+in\\s+(\\d+) area"))
              .match(text);
    // \w+ stops at the first space: only the word that names the phase is kept, without what may
    // follow it.
    const QRegularExpressionMatch phase
        = QRegularExpression(QStringLiteral("current status: (\\w+)")).match(text);
    if (!extent.hasMatch() || !phase.hasMatch()) {
        qWarning("No extent or status in:\n%s", qPrintable(text));
        return std::nullopt;
    }
    totals.ranges = extent.captured(1).toLongLong();
    totals.phase = phase.captured(1);
    return totals;
}

// True when ddrescuelog sees in the file at mapPath what mapfile holds; says what differs.
bool peerAgrees(const QString& ddrescuelog, const QString& mapPath, const Mapfile& mapfile,
    qint64 blockSize = 1)
{
    // The tool's own failure has been logged by now, so false is returned without another message.
    const std::optional<PeerTotals> totals = peerTotals(ddrescuelog, mapPath, blockSize);
    if (!totals)
        return false;
    // Differences are gathered instead of returning at the first, so one run logs every state that
    // disagrees as well as the ranges and the phase.
    bool same = true;
    for (BlockState state : allStates) {
        const int i = static_cast<int>(state);
        if (totals->bytes[i] != mapfile.map.bytes(state)
            || totals->areas[i] != mapfile.map.areas(state)) {
            qWarning("%s: ddrescuelog counts %lld bytes in %lld areas, we count %lld in %lld",
                stateName(state), totals->bytes[i], totals->areas[i],
                static_cast<long long>(mapfile.map.bytes(state)),
                static_cast<long long>(mapfile.map.areas(state)));
            same = false;
        }
    }
    // Position, pass and comments are not compared here. Two maps that differ only in those agree.
    if (totals->ranges != qint64(mapfile.map.rangeCount())
        || totals->phase != QLatin1String(phaseName(mapfile.currentStatus))) {
        qWarning("ddrescuelog counts %lld ranges in phase %s, we count %zu in %s", totals->ranges,
            qPrintable(totals->phase), mapfile.map.rangeCount(), phaseName(mapfile.currentStatus));
        same = false;
    }
    return same;
}

// A map marked at random in whole blocks of blockSize bytes.
RescueMap randomMap(quint32 seed, qint64 blocks, qint64 blockSize, int marks)
{
    // The seed fixes the whole sequence, so a row that fails builds the same map when it is run
    // again.
    QRandomGenerator random(seed);
    RescueMap map(blocks * blockSize);
    for (int i = 0; i < marks; ++i) {
        const qint64 first = random.bounded(blocks);
        // bounded() excludes its limit: 150001 blocks give 150001 / 40 = 3750, so a mark covers 1
        // to 3750 blocks. max() keeps the limit at 1 or more for maps of fewer than 40 blocks. A
        // mark near the end may reach past it, which is left to mark().
        const qint64 count = 1 + random.bounded(std::max<qint64>(blocks / 40, 1));
        // Later marks may cover earlier ones, so the number of ranges and the bytes in each state
        // are known only from the finished map.
        map.mark(first * blockSize, count * blockSize, allStates[random.bounded(5)]);
    }
    return map;
}

Mapfile mapfileOf(RescueMap map)
{
    // Only the map is set; position, phase, pass and comments keep the defaults of Mapfile until a
    // test changes them.
    Mapfile mapfile;
    mapfile.map = std::move(map);
    return mapfile;
}

QByteArray rangeOf(const QByteArray& bytes, const MapRange& range)
{
    // mid() cuts at the end of the array: if a copy is too short the result is shorter too, and
    // the comparison fails instead of reading beyond the data.
    return bytes.mid(range.pos, range.size);
}

} // namespace

// Test data travels in QVariants, which lets the phase be a column of its own. It stands outside
// the unnamed namespace because the macro specializes a Qt template.
Q_DECLARE_METATYPE(RescuePhase)

class MapfilePeersTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slot whose name ends in _data first, then runs the test of the same name
    // once for each row it added. The two names must stay in step.
    void ddrescuelogReadsOurMapsAsWeDo_data();
    void ddrescuelogReadsOurMapsAsWeDo();
    void ddrescueResumesFromOurMap_data();
    void ddrescueResumesFromOurMap();
    void readsMapsDdrescueWrites_data();
    void readsMapsDdrescueWrites();
    void readsMapsDdrescueWritesOfDamagedMedia_data();
    void readsMapsDdrescueWritesOfDamagedMedia();
    void ddrescueCopiesExactlyOurDomain_data();
    void ddrescueCopiesExactlyOurDomain();
};

void MapfilePeersTest::ddrescuelogReadsOurMapsAsWeDo_data()
{
    // The values streamed into a row must have exactly the column's type, hence 1u for quint32 and
    // the qint64(...) around plain numbers.
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<qint64>("blocks");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<RescuePhase>("phase");
    // Ranges of any length and position.
    QTest::newRow("copying") << 1u << qint64(150001) << qint64(1) << RescuePhase::copying;
    QTest::newRow("trimming") << 2u << qint64(70000) << qint64(1) << RescuePhase::trimming;
    QTest::newRow("scraping") << 3u << qint64(70000) << qint64(1) << RescuePhase::scraping;
    QTest::newRow("retrying") << 4u << qint64(70000) << qint64(1) << RescuePhase::retrying;
    QTest::newRow("filling") << 5u << qint64(70000) << qint64(1) << RescuePhase::filling;
    QTest::newRow("generating") << 6u << qint64(70000) << qint64(1) << RescuePhase::generating;
    QTest::newRow("finished") << 7u << qint64(70000) << qint64(1) << RescuePhase::finished;
    // Offsets past 32 bits and more than 8 hexadecimal digits: a 2 TB disk in blocks of 64 MiB.
    QTest::newRow("a 2 TB disk") << 8u << qint64(30000) << qint64(64 * 1024 * 1024)
                                 << RescuePhase::copying;
}

void MapfilePeersTest::ddrescuelogReadsOurMapsAsWeDo()
{
    REQUIRE_PEER(ddrescuelog, "ddrescuelog");
    QFETCH(quint32, seed);
    QFETCH(qint64, blocks);
    QFETCH(qint64, blockSize);
    QFETCH(RescuePhase, phase);

    // Every range is a whole number of blocks, which is what allows peerAgrees to count in blocks
    // of blockSize below. The 2 TB row then lists 30000 blocks instead of 2013265920000 single
    // bytes.
    Mapfile mapfile = mapfileOf(randomMap(seed, blocks, blockSize, 400));
    mapfile.currentPos = mapfile.map.size() / 2;
    mapfile.currentStatus = phase;
    mapfile.currentPass = 2;
    mapfile.comments = {"Command line: ombrix /dev/sdz", "A second comment"};
    // A state without areas would compare 0 with 0 and prove nothing, so the random map must
    // contain all five.
    for (BlockState state : allStates)
        QVERIFY2(mapfile.map.areas(state) > 0, stateName(state));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    // The variable mapfile does not get in the way of the namespace: a name before :: is looked up
    // among namespaces and types only.
    mapfile::save(path.toStdString(), mapfile);
    QVERIFY(peerAgrees(ddrescuelog, path, mapfile, blockSize));
}

void MapfilePeersTest::ddrescueResumesFromOurMap_data()
{
    // otherStates holds the letters that marks other than rescued ones may take; alignment is the
    // unit in bytes of their positions and lengths.
    QTest::addColumn<QByteArray>("otherStates");
    QTest::addColumn<int>("alignment");
    QTest::newRow("rescued and non-tried ranges, at any offset") << QByteArray("?") << 1;
    // ddrescue takes bad sectors in whole sectors (512 bytes by default): it reads the parts of
    // sectors at the edges of a bad range that does not start and end on a sector boundary.
    QTest::newRow("rescued ranges and the others in every state, in whole sectors")
        << QByteArray("?*/-") << 512;
}

void MapfilePeersTest::ddrescueResumesFromOurMap()
{
    // Our map says which ranges the copy holds already. ddrescue must read the others and leave
    // those alone: they hold marker bytes that differ from the source, so a range read again
    // shows. It does not retry bad sectors unless asked, so those keep their markers too.
    REQUIRE_PEER(ddrescue, "ddrescue");
    QFETCH(QByteArray, otherStates);
    QFETCH(int, alignment);

    // 3146962 bytes are 6146 sectors of 512 and 210 bytes more, so the source ends within a sector
    // even in the aligned row.
    constexpr qint64 size = 3 * 1024 * 1024 + 1234;
    const QByteArray source = patternBytes(size, 11);
    QByteArray copy(size, '\0');
    Mapfile mapfile = mapfileOf(RescueMap(size));
    QRandomGenerator random(12);
    for (int i = 0; i < 60; ++i) {
        // Dividing and multiplying rounds down to the alignment. For 512, the length is 1 to 117
        // sectors, 59904 bytes at most; for 1, it is 1 to 60000 bytes.
        const qint64 pos = random.bounded(size) / alignment * alignment;
        const qint64 length = (1 + random.bounded(60000 / alignment)) * alignment;
        const bool rescued = i % 2 == 0;
        const char letter = rescued ? '+' : otherStates[random.bounded(int(otherStates.size()))];
        mapfile.map.mark(pos, length,
            rescued ? BlockState::finished : allStates[QByteArray("?*/-").indexOf(letter)]);
    }
    const QByteArray markers = patternBytes(size, 13);
    // The copy is filled from the final ranges, after all marking, since overlapping marks have
    // replaced one another. Ranges still to be read stay zero. Each replacement has the length of
    // what it replaces, so later offsets hold.
    for (const MapRange& range : mapfile.map.ranges()) {
        if (range.state == BlockState::finished || range.state == BlockState::badSector)
            copy.replace(range.pos, range.size, rangeOf(markers, range));
    }
    // Overlaps could have swallowed or joined most of the 30 rescued marks; this makes sure that
    // enough separate ranges are left to test.
    QVERIFY(mapfile.map.areas(BlockState::finished) > 10);

    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = dir.filePath(QStringLiteral("rescue.map"));
    QVERIFY(writeFile(sourcePath, source));
    QVERIFY(writeFile(copyPath, copy));
    mapfile::save(mapPath.toStdString(), mapfile);

    const PeerRun run = runPeer(ddrescue, {QStringLiteral("-q"), sourcePath, copyPath, mapPath});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    const QByteArray result = readFile(copyPath);
    QCOMPARE(result.size(), size);
    // mapfile still holds the map as it was before the run, while the file at mapPath has been
    // updated by ddrescue. The expected bytes must come from the former.
    for (const MapRange& range : mapfile.map.ranges()) {
        const bool keptByDdrescue
            = range.state == BlockState::finished || range.state == BlockState::badSector;
        const QByteArray& expected = keptByDdrescue ? markers : source;
        QVERIFY2(rangeOf(result, range) == rangeOf(expected, range),
            qPrintable(QStringLiteral("%1 bytes at %2, '%3' in our map, %4")
                           .arg(range.size)
                           .arg(range.pos)
                           .arg(QLatin1Char(stateLetter(range.state)))
                           .arg(keptByDdrescue ? "read again" : "not copied")));
    }

    // Its map, read by us: everything rescued but the bad sectors, which are where they were.
    const Mapfile after = mapfile::read(mapPath.toStdString());
    QCOMPARE(after.map.size(), size);
    QCOMPARE(after.map.bytes(BlockState::badSector), mapfile.map.bytes(BlockState::badSector));
    QCOMPARE(
        after.map.bytes(BlockState::finished), size - mapfile.map.bytes(BlockState::badSector));
    for (const MapRange& range : mapfile.map.ranges()) {
        if (range.state == BlockState::badSector) {
            // ddrescue may have joined ranges, so each old bad range needs only to lie within a
            // new one. Together with the equal byte totals above, this means that the bad sectors
            // are exactly the same bytes.
            const MapRange there = after.map.rangeAt(range.pos);
            QCOMPARE(there.state, BlockState::badSector);
            QVERIFY(there.pos <= range.pos && there.end() >= range.end());
        }
    }
}

void MapfilePeersTest::readsMapsDdrescueWrites_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("a whole copy") << QStringList {};
    QTest::newRow("the first 300000 bytes") << QStringList {"-s", "300000"};
    // Ends at 300001, so the range neither starts nor ends on a sector boundary.
    QTest::newRow("a part in the middle") << QStringList {"-i", "100000", "-s", "200001"};
    QTest::newRow("backwards, a part in the middle")
        << QStringList {"-R", "-i", "250000", "-s", "300000"};
}

void MapfilePeersTest::readsMapsDdrescueWrites()
{
    REQUIRE_PEER(ddrescue, "ddrescue");
    REQUIRE_PEER(ddrescuelog, "ddrescuelog");
    QFETCH(QStringList, options);

    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = dir.filePath(QStringLiteral("ddrescue.map"));
    const QByteArray source = patternBytes(1000003, 21);
    QVERIFY(writeFile(sourcePath, source));
    const PeerRun run
        = runPeer(ddrescue, options + QStringList {"-q", sourcePath, copyPath, mapPath});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    Mapfile mapfile;
    // Turns a map that cannot be parsed into a failure of this row, with the parser's own message.
    try {
        mapfile = mapfile::read(mapPath.toStdString());
    } catch (const MapfileError& error) {
        QFAIL(error.what());
    }
    // Holds for the rows that copy only a part as well: the map must span the whole source, with
    // the remainder not yet rescued.
    QCOMPARE(mapfile.map.size(), source.size());
    // Without rescued bytes the comparison of copy and source below would have nothing to check.
    QVERIFY(mapfile.map.bytes(BlockState::finished) > 0);
    QVERIFY(peerAgrees(ddrescuelog, mapPath, mapfile));
    // Its header is kept as our comments.
    QVERIFY(!mapfile.comments.empty());
    QVERIFY2(mapfile.comments.front().starts_with("Command line: ")
            && mapfile.comments.front().find("ddrescue") != std::string::npos,
        mapfile.comments.front().c_str());

    const QByteArray copy = readFile(copyPath);
    for (const MapRange& range : mapfile.map.ranges()) {
        // Source and copy use the same offsets, because -i without an output position writes at
        // the position it reads from.
        if (range.state == BlockState::finished)
            QVERIFY(rangeOf(copy, range) == rangeOf(source, range));
    }

    // Written again by us, ddrescuelog still sees the same.
    const QString ourPath = dir.filePath(QStringLiteral("ours.map"));
    mapfile::save(ourPath.toStdString(), mapfile);
    QVERIFY(peerAgrees(ddrescuelog, ourPath, mapfile));
}

void MapfilePeersTest::readsMapsDdrescueWritesOfDamagedMedia_data()
{
    QTest::addColumn<QStringList>("options");
    // The letters of the states the map must contain, no more and no fewer; their order is free.
    QTest::addColumn<QByteArray>("states");
    QTest::newRow("a whole rescue") << QStringList {} << QByteArray("+-");
    // Trimming leaves a bad sector at each edge of a failed block.
    QTest::newRow("without scraping") << QStringList {"-n"} << QByteArray("+-/");
    QTest::newRow("without trimming or scraping") << QStringList {"-N", "-n"} << QByteArray("+*");
    // Only the first damaged range, at 200000, lies below the limit of 250000. Everything past it
    // stays non-tried.
    QTest::newRow("stopped early") << QStringList {"-s", "250000"} << QByteArray("+-?");
}

void MapfilePeersTest::readsMapsDdrescueWritesOfDamagedMedia()
{
    // Reads that really fail, from the kernel, leave ranges in every state.
    REQUIRE_PEER(ddrescue, "ddrescue");
    REQUIRE_PEER(ddrescuelog, "ddrescuelog");
    QFETCH(QStringList, options);
    QFETCH(QByteArray, states);

    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("image"));
    const QByteArray image = patternBytes(1024 * 1024, 31);
    QVERIFY(writeFile(imagePath, image));
    // The ranges start and end off sector boundaries, except the last, which covers the image's
    // final 4096 bytes: 1044480 + 4096 = 1048576. media is declared after dir and so is destroyed
    // before the folder it was given.
    DamagedMedia media(dir.path(), imagePath, {{200000, 3000}, {600001, 9000}, {1044480, 4096}});
    REQUIRE_DAMAGED_MEDIA(media);

    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = dir.filePath(QStringLiteral("ddrescue.map"));
    const PeerRun run
        = runPeer(ddrescue, options + QStringList {"-q", media.path(), copyPath, mapPath});
    QVERIFY(run.finished);
    // Unreadable areas are no error to ddrescue: it exits with 0 and records them in the map.
    QCOMPARE(run.exitCode, 0);

    Mapfile mapfile;
    try {
        mapfile = mapfile::read(mapPath.toStdString());
    } catch (const MapfileError& error) {
        QFAIL(error.what());
    }
    QCOMPARE(mapfile.map.size(), image.size());
    QByteArray found;
    for (BlockState state : allStates) {
        if (mapfile.map.areas(state) > 0)
            found += stateLetter(state);
    }
    // Sorting both makes this a comparison of sets: "/-+", gathered in the order of allStates,
    // becomes "+-/" like the row's letters.
    std::sort(found.begin(), found.end());
    std::sort(states.begin(), states.end());
    QCOMPARE(found, states);
    QVERIFY(peerAgrees(ddrescuelog, mapPath, mapfile));

    // The map tells the truth: rescued bytes are the image's, bad sectors really fail.
    const QString wrong
        = mapClaimsDisagreement(mapfile.map, readFile(copyPath), SourceTruth(image, media), 512);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    const QString ourPath = dir.filePath(QStringLiteral("ours.map"));
    mapfile::save(ourPath.toStdString(), mapfile);
    QVERIFY(peerAgrees(ddrescuelog, ourPath, mapfile));
}

void MapfilePeersTest::ddrescueCopiesExactlyOurDomain_data()
{
    QTest::addColumn<QList<qint64>>("ranges"); // pos, size, pos, size, ...
    QTest::addColumn<bool>("copyThere"); // a copy of marker bytes is there before
    // The second and third ranges touch: 300001 + 5 = 300006. ddrescue may report them as one.
    const QList<qint64> inside {4096, 70000, 300001, 5, 300006, 1234, 1000000, 65536};
    QTest::newRow("ranges at any offset, a new copy") << inside << false;
    QTest::newRow("ranges at any offset, over a copy") << inside << true;
    // 2000000 + 97153 = 2097153, the size of the source, so the domain includes its very last
    // byte.
    QTest::newRow("the first and the last bytes, a new copy")
        << QList<qint64> {0, 511, 2000000, 97153} << false;
    QTest::newRow("the first and the last bytes, over a copy")
        << QList<qint64> {0, 511, 2000000, 97153} << true;
}

void MapfilePeersTest::ddrescueCopiesExactlyOurDomain()
{
    // The copy is checked byte for byte: the domain's bytes are the source's, and every other
    // byte is what was there before (zeros, or nothing past the end, for a new copy).
    REQUIRE_PEER(ddrescue, "ddrescue");
    QFETCH(QList<qint64>, ranges);
    QFETCH(bool, copyThere);

    constexpr qint64 size = 2 * 1024 * 1024 + 1;
    const QByteArray source = patternBytes(size, 41);
    const QByteArray markers = patternBytes(size, 43);
    std::vector<ByteRange> domain;
    // Takes the numbers in pairs. The rows must list ranges in ascending order without overlap:
    // the last one is used below as the domain's end, and the sizes are added up as the rescued
    // total.
    for (qsizetype i = 0; i + 1 < ranges.size(); i += 2)
        domain.push_back({ranges.at(i), ranges.at(i + 1)});

    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString domainPath = dir.filePath(QStringLiteral("copy.used.map"));
    const QString mapPath = dir.filePath(QStringLiteral("copy.map"));
    QVERIFY(writeFile(sourcePath, source));
    if (copyThere)
        QVERIFY(writeFile(copyPath, markers));
    // The domain is a map of its own, given with -m; the progress of the rescue goes to mapPath,
    // which does not exist yet.
    mapfile::saveDomain(domainPath.toStdString(), size, domain);

    const PeerRun run = runPeer(ddrescue,
        {QStringLiteral("-q"), QStringLiteral("-m"), domainPath, sourcePath, copyPath, mapPath});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    QByteArray expected = copyThere ? markers : QByteArray(size, '\0');
    qint64 domainBytes = 0;
    for (const ByteRange& range : domain) {
        expected.replace(range.pos, range.size, source.mid(range.pos, range.size));
        domainBytes += range.size;
    }
    // The size is checked before padding because the loop below stops at size and would not notice
    // extra bytes at the end.
    QByteArray copy = readFile(copyPath);
    // A new copy ends with the last byte written; what it lacks reads as the zeros it would be.
    QVERIFY(copy.size() <= size);
    QVERIFY(copy.size() >= domain.back().end());
    copy += QByteArray(size - copy.size(), '\0');
    // Comparing in pieces lets a failure name the place. The last piece is a single byte, as size
    // is 512 * 4096 + 1.
    for (qint64 pos = 0; pos < size; pos += 4096) {
        const qint64 length = std::min<qint64>(4096, size - pos);
        QVERIFY2(copy.mid(pos, length) == expected.mid(pos, length),
            qPrintable(QStringLiteral("the copy's 4096 bytes at %1 differ").arg(pos)));
    }

    // ddrescue's own map says it rescued the domain and tried nothing else.
    const Mapfile after = mapfile::read(mapPath.toStdString());
    QCOMPARE(after.map.bytes(BlockState::finished), domainBytes);
    // With the line above this accounts for all bytes of the source, so no other state can occur
    // in the map.
    QCOMPARE(after.map.bytes(BlockState::nonTried), size - domainBytes);
    for (const ByteRange& range : domain) {
        const MapRange there = after.map.rangeAt(range.pos);
        QCOMPARE(there.state, BlockState::finished);
        QVERIFY(there.pos <= range.pos && there.end() >= range.end());
    }
}

// No application object is created: QProcess is used only through its blocking waits, which need
// no event loop.
QTEST_APPLESS_MAIN(MapfilePeersTest)
#include "tst_mapfile_peers.moc"
