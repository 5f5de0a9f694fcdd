/*
 * Checks that a copy with holes can be completed from a second source, and that an unsuitable
 * source leaves the files as they were. The tests build a copy and its map, either by rescuing a
 * damaged fixture or by writing them directly, then run a rescue with otherSource set and compare
 * the copy, map, list of sources and report lines with expectations computed from the fixtures.
 * Runs happen in three ways: in this process through rescueAll, in a runner process that can be
 * killed midway, and through the program itself. The order matters throughout, since a fill needs
 * the copy and map of an earlier rescue. Tests share no files: those that need any work in a
 * temporary directory of their own.
 */
#include "damaged_media.h"
#include "disk_room.h"
#include "io_error.h"
#include "mapfile.h"
#include "regional_formats.h"
#include "rescue.h"
#include "rescue_report.h"
#include "run_rescue.h"
#include "source_ledger.h"
#include "temporary_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <exception>
#include <stop_token>

// A copy's holes filled from another copy of the same data (a twin disc, an older clone): the
// second source must prove, before a byte is written, that it holds what the copy holds; then
// only the holes are read from it, and COPY.sources and the map's comments say what it gave.

namespace {

// pagesWhere walks this length in steps of page, so it has to stay a multiple of the page size or
// the last expected range would reach past the end.
constexpr qint64 size = 4 * 1024 * 1024;
constexpr qint64 page = DamagedMedia::pageSize;

// File names go to the rescue as bytes in the file system's encoding; the expected comments and
// ledger paths are built through the same conversion, so that they compare equal.
std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Runs the rescue to its end through the shipped loop; the error it ended with, if any, as text.
QString rescueAll(Rescue& rescue, const Rescue::Settings& settings)
{
    // Nothing asks this source to stop, so the run ends only by finishing or by failing.
    std::stop_source stop;
    const std::exception_ptr failed = runRescue(rescue, settings, stop.get_token());
    if (!failed)
        return {};
    try {
        std::rethrow_exception(failed);
    } catch (const std::exception& error) {
        // An empty result means success to the callers. Only exceptions derived from
        // std::exception become text; another type would leave this function and end the test.
        return QString::fromLocal8Bit(error.what());
    }
}

// Every in-process run uses these settings. The block size equals the 65536 that runAndKill passes
// to the runner, so that killed and uninterrupted fills work with the same blocks.
Rescue::Settings settingsFor(const QString& source, const QString& copy, bool otherSource)
{
    Rescue::Settings settings;
    settings.sourcePath = local(source);
    settings.copyPath = local(copy);
    settings.blockSize = 65536;
    settings.otherSource = otherSource;
    settings.usedSpaceFirst = false;
    return settings;
}

QString mapPath(const QString& copy)
{
    return copy + QStringLiteral(".map");
}

// A copy of content whose holes (bytes not rescued, zeros in the copy) are marked bad in its map,
// as a first rescue that met them would have left it.
void writeCopyWithHoles(
    const QString& copyPath, const QByteArray& content, const QList<ByteRange>& holes)
{
    // The holes are cut out of a copy, so the caller's content stays whole for later comparisons.
    QByteArray copy = content;
    RescueMap map(content.size());
    // Everything is marked finished first and the holes after it; the other way round, this mark
    // would cover the holes and leave nothing to fill.
    map.mark(0, content.size(), BlockState::finished);
    for (const ByteRange& hole : holes) {
        // The replacement is as long as what it replaces, so later holes keep their offsets. A
        // hole must lie inside content, or the copy would grow beyond the map.
        copy.replace(hole.pos, hole.size, QByteArray(hole.size, '\0'));
        map.mark(hole.pos, hole.size, BlockState::badSector);
    }
    // A failed check here returns from this helper only: the test is marked as failed, but its
    // caller goes on.
    QVERIFY(writeFile(copyPath, copy));
    Mapfile saved;
    saved.currentStatus = RescuePhase::finished;
    saved.comments = {"Source: /first/source"};
    saved.map = map;
    mapfile::save(local(copyPath + QStringLiteral(".map")), saved);
}

QString sourcesPath(const QString& copy)
{
    return copy + QStringLiteral(".sources");
}

// The pages of [0, size) that readable says to take, merged into ranges.
template <typename Readable> QList<ByteRange> pagesWhere(Readable readable)
{
    // Neighbouring pages become one range: if the pages at 0, page and 3 * page are taken, the
    // result is {0, 2 * page} and {3 * page, page}. The tests compare these lists for equality
    // with the map's and the ledger's ranges, so merging is part of the expected result.
    QList<ByteRange> ranges;
    for (qint64 at = 0; at < size; at += page) {
        if (!readable(at))
            continue;
        if (!ranges.isEmpty() && ranges.back().end() == at)
            ranges.back().size += page;
        else
            ranges.append({at, page});
    }
    return ranges;
}

// What two rescues may rescue: the pages either fixture can read.
QList<ByteRange> readableByEither(const DamagedMedia& first, const DamagedMedia& second)
{
    // A page counts only if one fixture can read the whole of it; two halves readable on different
    // fixtures do not add up to a page here.
    return pagesWhere(
        [&](qint64 at) { return first.isReadable(at, page) || second.isReadable(at, page); });
}

// What the second fills: the pages only it can read.
QList<ByteRange> readableOnlyBySecond(const DamagedMedia& first, const DamagedMedia& second)
{
    return pagesWhere(
        [&](qint64 at) { return !first.isReadable(at, page) && second.isReadable(at, page); });
}

// The ranges are taken as the map gives them, without merging. Comparing them with pagesWhere's
// list therefore also checks that the map keeps touching finished areas as one range.
QList<ByteRange> finishedRanges(const RescueMap& map)
{
    QList<ByteRange> ranges;
    map.forEachIn(0, map.size(), [&](const MapRange& range) {
        if (range.state == BlockState::finished)
            ranges.append({range.pos, range.size});
    });
    return ranges;
}

// The copy holds content where ranges say, zeros elsewhere.
bool holdsOnly(const QByteArray& copy, const QByteArray& content, const QList<ByteRange>& ranges)
{
    // Starting from zeros makes the comparison strict both ways: a rescued byte that is missing
    // fails it, and so does a byte written where nothing could be read.
    QByteArray expected(content.size(), '\0');
    for (const ByteRange& range : ranges)
        expected.replace(range.pos, range.size, content.mid(range.pos, range.size));
    return copy == expected;
}

// Expected log lines take their sizes from the same function the library offers, so those checks
// are about which count is reported, not about how it is worded.
QString byteSize(qint64 bytes)
{
    return QString::fromStdString(byteCountText(bytes));
}

QString runnerPath()
{
    // The environment variable goes first; unset or empty, the runner is looked for beside the
    // test program.
    const QString path = qEnvironmentVariable("OMBRIX_RESCUE_RUNNER");
    if (!path.isEmpty())
        return path;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/ombrix_rescue_runner");
}

// Runs the rescue runner filling copy's holes from source, a pause (ms) after every step, and
// kills it (SIGKILL) as ending says: "kN" once it told of N steps, "last" as it begins the map's
// last save, "end" never. Returns whether it ended as asked (killed, or done).
bool runAndKill(const QString& source, const QString& copy, const QString& ending, int pause)
{
    QProcess process;
    process.start(runnerPath(),
        {source, copy, QStringLiteral("65536"), QStringLiteral("--other-source"),
            QStringLiteral("--pause"), QString::number(pause)});
    if (!process.waitForStarted(10000))
        return false;
    // "k3" gives 3. Other endings give -1, which the steps > 0 test below keeps from ever
    // triggering a kill.
    const int steps = ending.startsWith('k') ? ending.mid(1).toInt() : -1;
    int told = 0;
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    // The minute's limit keeps a runner that hangs from blocking the whole test; the short wait
    // inside lets the loop notice soon that the process has ended.
    while (process.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
        process.waitForReadyRead(20);
        pending += process.readAllStandardOutput();
        qsizetype end;
        bool kill = false;
        // Output arrives in arbitrary pieces, so only whole lines are judged and the rest waits
        // for more: after "read a\nrea" one step is counted and "rea" stays pending. Once set,
        // kill stays set while the remaining lines are drained.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            told += line.startsWith("read ") ? 1 : 0;
            kill = kill || (steps > 0 && told >= steps)
                || (ending == QLatin1String("last") && line == "finishing");
        }
        if (kill) {
            // On Unix this is SIGKILL, which the runner cannot catch, so it gets no chance to save
            // or tidy up. Waiting afterwards keeps the next run from starting on the same files
            // while this one still exists.
            process.kill();
            process.waitForFinished(10000);
            return true;
        }
    }
    process.waitForFinished(10000);
    if (process.exitCode() != 0)
        qWarning("The runner failed: %s", process.readAllStandardError().constData());
    // Reaching this point means no kill was sent. A "kN" or "last" ending therefore counts as
    // failed here, even if the runner did its work and exited with 0.
    return ending == QLatin1String("end") && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

// Qt Test runs each private slot as a test, except those ending in _data: they supply the rows
// with which the test of the same name is run, once per row.
class OtherSourceTest : public QObject
{
    Q_OBJECT

private slots:
    void fillsTheHolesFromASecondDamagedSource();
    void refusesASourceOfOtherData_data();
    void refusesASourceOfOtherData();
    void takesALongerSourceAndSaysSo();
    void refusesWithoutACopyAndAMap();
    void refusesASourceThatIsItsOwnList();
    void goesOnWithTheSameSourceAfterAStop();
    void fillsHolesThroughTheProgramWithoutAWindow();
    void listOfSourcesRefusesWhatItCannotTake_data();
    void listOfSourcesRefusesWhatItCannotTake();
    void listOfSourcesIsBoundedAndReadBack();
    void killedAndStartedAgainEndsAsAnUninterruptedFill_data();
    void killedAndStartedAgainEndsAsAnUninterruptedFill();
};

// Takes the whole path with real read errors: a first rescue leaves holes, a second one fills what
// it can, and the copy, map, comments, report and ledger must all agree on the same bytes.
void OtherSourceTest::fillsTheHolesFromASecondDamagedSource()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    QVERIFY(writeFile(dir.filePath("image"), content));
    QVERIFY(QDir(dir.path()).mkpath("first"));
    QVERIFY(QDir(dir.path()).mkpath("second"));
    // Each has a hole the other can read; one area (at 3 MiB) fails on both.
    DamagedMedia first(dir.filePath("first"), dir.filePath("image"),
        {{256 * 1024, 128 * 1024}, {2 * 1024 * 1024 + 100, 9000}, {3 * 1024 * 1024, 8192}});
    REQUIRE_DAMAGED_MEDIA(first);
    // Its hole from 300 to 316 KiB lies inside the first's, from 256 to 384 KiB, so that stretch
    // stays missing and the hole is filled in two pieces. At 3 MiB the holes overlap from 4 to 8
    // KiB in. The last 4096 bytes fail only here and were already rescued from the first.
    DamagedMedia second(dir.filePath("second"), dir.filePath("image"),
        {{300 * 1024, 16 * 1024}, {3 * 1024 * 1024 + 4096, 8192}, {size - 4096, 4096}});
    REQUIRE_DAMAGED_MEDIA(second);
    const QString copy = dir.filePath("copy");

    Rescue firstRescue;
    QCOMPARE(rescueAll(firstRescue, settingsFor(first.path(), copy, false)), QString());
    // Taken before the second run, because the report line further down gives what was filled out
    // of what was missing when that run began.
    const qint64 missing = size - firstRescue.map().bytes(BlockState::finished);
    QVERIFY(missing > 0);
    // A rescue without otherSource writes no list of sources.
    QVERIFY(!QFileInfo::exists(sourcesPath(copy)));

    Rescue rescue;
    QCOMPARE(rescueAll(rescue, settingsFor(second.path(), copy, true)), QString());
    const QList<ByteRange> either = readableByEither(first, second);
    QVERIFY(holdsOnly(readFile(copy), content, either));
    const Mapfile saved = mapfile::read(local(mapPath(copy)));
    QCOMPARE(finishedRanges(saved.map), either);
    // The map still names its first source, and now the second with what it gave.
    const QList<ByteRange> filled = readableOnlyBySecond(first, second);
    qint64 filledBytes = 0;
    for (const ByteRange& range : filled)
        filledBytes += range.size;
    QVERIFY(filledBytes > 0);
    QVERIFY(
        std::find(saved.comments.begin(), saved.comments.end(), "Source: " + local(first.path()))
        != saved.comments.end());
    // The text must match to the byte, count included, since the whole comment line is searched
    // for. The count covers only pages the first could not read, not all that the second could
    // have given.
    const std::string named
        = "Other source: " + local(second.path()) + ": " + std::to_string(filledBytes) + " bytes";
    QVERIFY2(std::find(saved.comments.begin(), saved.comments.end(), named) != saved.comments.end(),
        named.c_str());

    const QStringList log = rescue_report::endLines(rescue, 0, 1, 0, RegionalFormats());
    const QString line = QStringLiteral("From %1: %2 of %3 still missing were read")
                             .arg(second.path(), byteSize(filledBytes), byteSize(missing));
    QVERIFY2(log.contains(line), qPrintable(log.join('\n')));

    // The list is checked by loading it as a continued fill would; the raw text is looked at
    // afterwards only for the source's heading.
    SourceLedger ledger;
    ledger.load(local(sourcesPath(copy)));
    QCOMPARE(ledger.sources().size(), std::size_t {1});
    QCOMPARE(ledger.sources().front().path, local(second.path()));
    QCOMPARE(ledger.sources().front().bytes, filledBytes);
    QCOMPARE(QList<ByteRange>(
                 ledger.sources().front().ranges.begin(), ledger.sources().front().ranges.end()),
        filled);
    const QByteArray text = readFile(sourcesPath(copy));
    QVERIFY(text.contains("# source: " + QFile::encodeName(second.path()) + '\n'));
}

void OtherSourceTest::refusesASourceOfOtherData_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("refusal");
    // The seed is the one the test itself uses for the copy, so these rows match it or differ from
    // it on purpose; seed 8 stands for unrelated data.
    const QByteArray content = patternBytes(size, 7);
    const QByteArray other = patternBytes(size, 8);
    QTest::newRow("other data of the same size")
        << other << QStringLiteral("is not a copy of the same data as");
    // Matching at places fixed in advance (the start of every MiB, where a check at fixed
    // places would look) is not matching.
    QByteArray matchingAtMiBs = other;
    // Four places match: 4096 bytes at 0, 1, 2 and 3 MiB.
    for (qint64 at = 0; at < size; at += 1024 * 1024)
        matchingAtMiBs.replace(at, 4096, content.mid(at, 4096));
    QTest::newRow("the same data at every MiB only")
        << matchingAtMiBs << QStringLiteral("is not a copy of the same data as");
    // The same data around the holes only.
    QByteArray matchingAtHoles = other;
    // The test's hole is 8192 bytes at 1 MiB. The matching stretch is 24576 bytes long: 8192
    // before the hole, the hole itself and 8192 after it.
    matchingAtHoles.replace(
        1024 * 1024 - 8192, 3 * 8192, content.mid(1024 * 1024 - 8192, 3 * 8192));
    QTest::newRow("the same data beside the holes only")
        << matchingAtHoles << QStringLiteral("is not a copy of the same data as");
    // This source does hold the bytes of the hole at 1 MiB. It is refused because the copy has
    // rescued bytes in the last three pages, where the source has nothing to compare.
    QTest::newRow("shorter than the rescued bytes")
        << content.left(size - 3 * page) << QStringLiteral("cannot fill the copy's holes: it has");
    QTest::newRow("an empty source")
        << QByteArray() << QStringLiteral("cannot fill the copy's holes");
}

void OtherSourceTest::refusesASourceOfOtherData()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    const QString copy = dir.filePath("copy");
    writeCopyWithHoles(copy, content, {{1024 * 1024, 8192}});
    // Both files are kept as they were before the attempt, so that the checks at the end show a
    // refusal changed neither and started no list.
    const QByteArray copyBefore = readFile(copy);
    const QByteArray mapBefore = readFile(mapPath(copy));
    QVERIFY(writeFile(dir.filePath("source"), source));

    Rescue rescue;
    const QString error = rescueAll(rescue, settingsFor(dir.filePath("source"), copy, true));
    QVERIFY2(error.contains(refusal), qPrintable(error));
    // Keeps the message to two sentences at most, the last one closed. Every dot in the text
    // counts, including one in a path.
    QVERIFY2(
        error.count(QLatin1Char('.')) <= 2 && error.endsWith(QLatin1Char('.')), qPrintable(error));
    QCOMPARE(readFile(copy), copyBefore);
    QCOMPARE(readFile(mapPath(copy)), mapBefore);
    QVERIFY(!QFileInfo::exists(sourcesPath(copy)));
}

void OtherSourceTest::takesALongerSourceAndSaysSo()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    const QString copy = dir.filePath("copy");
    // The second hole starts off any block boundary and ends exactly with the map, where a read
    // from the longer source could run over into its additional bytes.
    const QList<ByteRange> holes {{100 * 1024, 12 * 1024}, {size - 5000, 5000}};
    writeCopyWithHoles(copy, content, holes);
    QVERIFY(writeFile(dir.filePath("source"), content + patternBytes(65536, 9)));

    Rescue rescue;
    QCOMPARE(rescueAll(rescue, settingsFor(dir.filePath("source"), copy, true)), QString());
    // Equality also proves that the copy did not grow: the 65536 bytes beyond the map are neither
    // written nor, as the next check shows, added to the map.
    QCOMPARE(readFile(copy), content);
    QCOMPARE(rescue.map().size(), size);
    QCOMPARE(rescue.map().bytes(BlockState::finished), size);
    const auto& notes = rescue.notes();
    QVERIFY(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
        return note.find("65,536 bytes longer than the map") != std::string::npos;
    }));
    const QStringList opened = rescue_report::openedLines(rescue, RegionalFormats());
    QVERIFY2(opened.filter("65,536 bytes longer").size() == 1, qPrintable(opened.join('\n')));
    const QStringList log = rescue_report::endLines(rescue, 0, 1, 0, RegionalFormats());
    // Both sizes in the line are the same 17288 bytes, 12288 + 5000, as this source fills every
    // hole.
    QVERIFY2(log.contains(QStringLiteral("From %1: %2 of %2 still missing were read")
                              .arg(dir.filePath("source"), byteSize(12 * 1024 + 5000))),
        qPrintable(log.join('\n')));
}

void OtherSourceTest::refusesWithoutACopyAndAMap()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), patternBytes(65536, 1)));
    const QString copy = dir.filePath("copy");
    Rescue rescue;
    const QString error = rescueAll(rescue, settingsFor(dir.filePath("source"), copy, true));
    QVERIFY2(error.contains("there is no copy with its map"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(copy));
    // A copy without its map is no better.
    QVERIFY(writeFile(copy, patternBytes(65536, 1)));
    // The same Rescue object is used again after its refusal, so a failed start must leave it fit
    // for another.
    const QString again = rescueAll(rescue, settingsFor(dir.filePath("source"), copy, true));
    QVERIFY2(again.contains("there is no copy with its map"), qPrintable(again));
    QCOMPARE(readFile(copy), patternBytes(65536, 1));
    QVERIFY(!QFileInfo::exists(mapPath(copy)));
}

// The list of sources beside the copy is written as the copy and the map are: a source that is
// that very file is refused before anything is written.
void OtherSourceTest::refusesASourceThatIsItsOwnList()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    const QString copy = dir.filePath("copy");
    writeCopyWithHoles(copy, content, {{65536, 4096}});
    // The file holds exactly the right data, so a comparison with the copy could not be what
    // refuses it; only its path can.
    QVERIFY(writeFile(sourcesPath(copy), content));
    const QByteArray mapBefore = readFile(mapPath(copy));
    QVERIFY(!Rescue::whyNotWrite(local(sourcesPath(copy)), local(copy)).empty());
    Rescue rescue;
    const QString error = rescueAll(rescue, settingsFor(sourcesPath(copy), copy, true));
    QVERIFY2(!error.isEmpty(), "A source that is its own list was taken");
    QCOMPARE(readFile(sourcesPath(copy)), content);
    QCOMPARE(readFile(mapPath(copy)), mapBefore);
}

// A rescue from the second source that was stopped goes on from its map when started again
// with the same source: it keeps the first run's list and adds to it, and reads nothing the
// first run read.
void OtherSourceTest::goesOnWithTheSameSourceAfterAStop()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    const QString copy = dir.filePath("copy");
    QList<ByteRange> holes;
    // Gives eight holes of 128 KiB, at 64 KiB, 576 KiB and so on up to 3648 KiB, 1 MiB in all.
    // They lie apart, so each must appear in the ledger as a range of its own.
    for (qint64 at = 64 * 1024; at < size; at += 512 * 1024)
        holes.append({at, 128 * 1024});
    writeCopyWithHoles(copy, content, holes);
    const QString source = dir.filePath("source");
    QVERIFY(writeFile(source, content));
    const Rescue::Settings settings = settingsFor(source, copy, true);

    Rescue stopped;
    std::stop_source stop;
    int steps = 0;
    RunHooks hooks;
    hooks.afterStep = [&] {
        // The stop is asked for once, after the third step, early enough for much of the 1 MiB to
        // be left.
        if (++steps == 3)
            stop.request_stop();
    };
    // A stop that was asked for is no error: the returned exception pointer is null, just as after
    // a full run.
    QVERIFY(!runRescue(stopped, settings, stop.get_token(), hooks));
    const qint64 filledFirst = stopped.otherSourceFilled()->filled;
    QVERIFY(filledFirst > 0);
    // Together with the check above, this makes sure the stop came in the middle; with nothing or
    // everything filled, the second run would prove nothing.
    QVERIFY(filledFirst < 8 * 128 * 1024);

    Rescue rescue;
    QCOMPARE(rescueAll(rescue, settings), QString());
    QCOMPARE(readFile(copy), content);
    // These counts belong to one run: the second run starts with only the remainder missing and
    // fills just that. The ledger, in contrast, adds up both runs to the full 1 MiB.
    QCOMPARE(rescue.otherSourceFilled()->filled, 8 * 128 * 1024 - filledFirst);
    QCOMPARE(rescue.otherSourceFilled()->missing, 8 * 128 * 1024 - filledFirst);
    SourceLedger ledger;
    ledger.load(local(sourcesPath(copy)));
    QCOMPARE(ledger.sources().size(), std::size_t {1});
    QCOMPARE(ledger.sources().front().bytes, 8 * 128 * 1024);
    // Equality with holes means that a hole filled partly before the stop and partly after it is
    // listed as one range, not as two.
    QCOMPARE(QList<ByteRange>(
                 ledger.sources().front().ranges.begin(), ledger.sources().front().ranges.end()),
        holes);
}

void OtherSourceTest::fillsHolesThroughTheProgramWithoutAWindow()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    const QString copy = dir.filePath("copy");
    writeCopyWithHoles(copy, content, {{2 * 1024 * 1024, 64 * 1024}});
    const QString source = dir.filePath("twin");
    QVERIFY(writeFile(source, content));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without these variables the program can neither reach a display nor take a platform plugin
    // chosen by the caller, so it has to manage with --no-window alone.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));

    const auto run = [&](const QString& from) {
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(dir.path());
        // OMBRIX_BINARY must name the program; unlike runnerPath, there is no other place to look.
        program.start(
            qEnvironmentVariable("OMBRIX_BINARY"), {"--no-window", "--other-source", from, copy});
        program.waitForFinished(120000);
        // Both output channels are joined, so the checks hold whichever of them a message is
        // written to.
        return std::pair {
            program.exitCode(), program.readAllStandardOutput() + program.readAllStandardError()};
    };
    const QString other = dir.filePath("other");
    QVERIFY(writeFile(other, patternBytes(size, 8)));
    const QByteArray mapBefore = readFile(mapPath(copy));
    // The refused run comes first, while the hole is still open; the accepted run then also shows
    // that the refusal left the copy usable.
    const auto [refused, refusal] = run(other);
    QVERIFY2(
        refused != 0 && refusal.contains("is not a copy of the same data"), refusal.constData());
    QCOMPARE(readFile(mapPath(copy)), mapBefore);

    const auto [status, output] = run(source);
    QVERIFY2(status == 0, output.constData());
    QVERIFY2(output.contains(QStringLiteral("From %1: 64.0 KiB of 64.0 KiB still missing were read")
                                 .arg(source)
                                 .toLocal8Bit()),
        output.constData());
    QCOMPARE(readFile(copy), content);
    // The hole as the list writes it: 2 MiB is 0x00200000 and 64 KiB is 0x00010000.
    QVERIFY(readFile(sourcesPath(copy)).contains("0x00200000  0x00010000\n"));
}

void OtherSourceTest::listOfSourcesRefusesWhatItCannotTake_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("a range before any source") << QByteArray(
        "# list\n0x1000 0x1000\n") << QStringLiteral("line 2 \"0x1000 0x1000\" comes before");
    QTest::newRow("a size that is no number") << QByteArray("# source: /a\n0x1000 12k\n")
                                              << QStringLiteral("line 2 \"0x1000 12k\" is no");
    QTest::newRow("an empty range")
        << QByteArray("# source: /a\n0x1000 0\n") << QStringLiteral("line 2 \"0x1000 0\" is no");
    QTest::newRow("ranges out of order")
        << QByteArray("# source: /a\n0x2000 0x1000\n0x1000 0x1000\n")
        << QStringLiteral("line 3 \"0x1000 0x1000\" is not after");
    // The start is 2^63 - 4096 and the size 8192, so each number fits in a signed 64-bit integer
    // but their sum does not.
    QTest::newRow("a range past 2^63")
        << QByteArray("# source: /a\n0x7FFFFFFFFFFFF000 0x2000\n") << QStringLiteral("line 2");
    // The limit holds for comment lines too: this one has 71682 bytes.
    QTest::newRow("a line too long") << "# source: /a\n# " + QByteArray(70 * 1024, 'x') + '\n'
                                     << QStringLiteral("line 2 is longer than 65536 bytes");
    QByteArray many = "# source: /a\n";
    // Because of <=, this writes one range more than may be listed. One-byte ranges at 0, 2, 4 and
    // so on are in order and apart, so nothing but their number can be refused.
    for (qint64 k = 0; k <= SourceLedger::maxListed; ++k)
        many += QByteArray::number(2 * k) + " 1\n";
    QTest::newRow("too many ranges") << many << QStringLiteral("lists more than 100000 ranges");
}

// COPY.sources is read back when a fill goes on: what it says is bounded, and refused with its
// line when it cannot be taken.
void OtherSourceTest::listOfSourcesRefusesWhatItCannotTake()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("copy.sources"), text));
    SourceLedger ledger;
    try {
        ledger.load(local(dir.filePath("copy.sources")));
        QFAIL("The list was taken");
    } catch (const MapfileError& error) {
        // The message has to name both the reason and the file. Only MapfileError is accepted;
        // another exception would leave the test function.
        QVERIFY2(QString::fromLocal8Bit(error.what()).contains(refusal), error.what());
        QVERIFY2(QString::fromLocal8Bit(error.what()).contains(dir.filePath("copy.sources")),
            error.what());
    }
}

// A source that filled more apart ranges than are listed keeps its bytes and their count; the
// text it writes is read back as it was.
void OtherSourceTest::listOfSourcesIsBoundedAndReadBack()
{
    constexpr qint64 pieces = SourceLedger::maxListed + 5000;
    // Each piece is 512 finished bytes followed by 512 that are not, so no two pieces touch and
    // none can be merged to stay under the limit.
    RescueMap map(pieces * 2 * 512);
    for (qint64 k = 0; k < pieces; ++k)
        map.mark(k * 1024, 512, BlockState::finished);
    SourceLedger ledger;
    // begin returns false for a source the ledger does not have yet and true when it goes on with
    // one, as the end of this test shows.
    QVERIFY(!ledger.begin("/dev/sr1", "TSSTcorp DVD, serial R8"));
    // The ranges say where to look and the map says what was read there: of the whole map, only
    // the finished half is counted.
    ledger.filled(map, {{0, map.size()}});
    QCOMPARE(ledger.filledInThisRun(), pieces * 512);
    const SourceLedger::Source& source = ledger.sources().front();
    // The limit cuts the list, not the count: 5000 ranges go unlisted while bytes still covers all
    // the pieces.
    QCOMPARE(qint64(source.ranges.size()), SourceLedger::maxListed);
    QCOMPARE(source.unlistedRanges, 5000);
    QCOMPARE(source.bytes, pieces * 512);
    QCOMPARE(ledger.commentLines(),
        std::vector<std::string> {"Other source: /dev/sr1 (TSSTcorp DVD, serial R8): "
            + std::to_string(pieces * 512) + " bytes"});
    QTemporaryDir dir;
    const std::string path = local(dir.filePath("copy.sources"));
    ledger.save(path);
    const QByteArray text = readFile(dir.filePath("copy.sources"));
    QCOMPARE(
        text.count('\n'), SourceLedger::maxListed + 5); // heading, source, identity, bytes, more
    QVERIFY(text.contains("# source: /dev/sr1\n# identity: TSSTcorp DVD, serial R8\n"));
    QVERIFY(text.endsWith("# more: 5000 ranges not listed\n"));
    SourceLedger again;
    again.load(path);
    // The number of unlisted ranges and the full byte count must survive in the text, since they
    // can no longer be worked out from the ranges listed.
    QCOMPARE(again.sources().size(), std::size_t {1});
    QCOMPARE(again.sources().front().bytes, source.bytes);
    QCOMPARE(again.sources().front().ranges, source.ranges);
    QCOMPARE(again.sources().front().unlistedRanges, 5000);
    // The same source again goes on with what it had.
    QVERIFY(again.begin("/dev/sr1", "TSSTcorp DVD, serial R8"));
    QVERIFY(!again.begin("/dev/sr2", ""));
}

// Each row is a series of runs on the same copy, one for each ending. The last must be "end", or
// the fill would not be complete when it is compared.
void OtherSourceTest::killedAndStartedAgainEndsAsAnUninterruptedFill_data()
{
    QTest::addColumn<QStringList>("endings");
    QTest::newRow("killed once") << QStringList {"k3", "end"};
    QTest::newRow("killed at once, again and again") << QStringList {"k1", "k1", "k1", "k2", "end"};
    // The first run is killed in the middle; the second goes on from there and is killed when it
    // announces its last save, so the third has to cope with whatever that left on disk.
    QTest::newRow("killed while saving at the end") << QStringList {"k4", "last", "end"};
}

// The second source's rescue, killed at chosen moments and started again with the same source,
// ends with the copy, the map and the list of sources of a fill never interrupted.
void OtherSourceTest::killedAndStartedAgainEndsAsAnUninterruptedFill()
{
    QFETCH(QStringList, endings);
    QTemporaryDir dir;
    const QByteArray content = patternBytes(size, 7);
    QVERIFY(writeFile(dir.filePath("image"), content));
    for (const char* name : {"first", "second", "whole", "killed"})
        QVERIFY(QDir(dir.path()).mkpath(QString::fromLatin1(name)));
    // 1400 KiB are missing after the first rescue. Both holes of the second source lie inside
    // holes of the first, so some bytes stay missing for good and the fills must agree on those as
    // well.
    DamagedMedia first(dir.filePath("first"), dir.filePath("image"),
        {{200 * 1024, 600 * 1024}, {1536 * 1024, 300 * 1024}, {3 * 1024 * 1024, 500 * 1024}});
    REQUIRE_DAMAGED_MEDIA(first);
    DamagedMedia second(dir.filePath("second"), dir.filePath("image"),
        {{300 * 1024, 20000}, {3 * 1024 * 1024 + 4096, 8192}});
    REQUIRE_DAMAGED_MEDIA(second);
    const QString whole = dir.filePath("whole/copy");
    const QString killed = dir.filePath("killed/copy");
    Rescue firstRescue;
    QCOMPARE(rescueAll(firstRescue, settingsFor(first.path(), whole, false)), QString());
    // The copy and its map are duplicated after the first rescue and before any fill, so both
    // fills start from identical files. QFile::copy does not overwrite, hence the separate
    // directories.
    QVERIFY(QFile::copy(whole, killed));
    QVERIFY(QFile::copy(mapPath(whole), mapPath(killed)));

    Rescue uninterrupted;
    QCOMPARE(rescueAll(uninterrupted, settingsFor(second.path(), whole, true)), QString());
    // The endings run in order, each going on from the files the one before left. The pause of 5
    // ms after each step gives this process time to see a step's line and kill the runner close to
    // it.
    for (const QString& ending : endings)
        QVERIFY2(runAndKill(second.path(), killed, ending, 5), qPrintable(ending));

    QCOMPARE(readFile(killed), readFile(whole));
    const Mapfile wholeMap = mapfile::read(local(mapPath(whole)));
    const Mapfile killedMap = mapfile::read(local(mapPath(killed)));
    // The maps are compared by their finished areas, not as files, so they may differ in how they
    // mark what could not be read.
    QCOMPARE(finishedRanges(killedMap.map), finishedRanges(wholeMap.map));
    QCOMPARE(killedMap.map.bytes(BlockState::finished), wholeMap.map.bytes(BlockState::finished));
    SourceLedger wholeLedger;
    wholeLedger.load(local(sourcesPath(whole)));
    SourceLedger killedLedger;
    killedLedger.load(local(sourcesPath(killed)));
    // However many runs it took, the source is listed once, with the bytes and ranges of all the
    // runs joined as in a single fill.
    QCOMPARE(killedLedger.sources().size(), std::size_t {1});
    QCOMPARE(killedLedger.sources().front().bytes, wholeLedger.sources().front().bytes);
    QCOMPARE(killedLedger.sources().front().ranges, wholeLedger.sources().front().ranges);
}

// Starts a QCoreApplication without a GUI, so the tests need no display. The include after it
// brings in the meta-object code, which is needed here because the class with Q_OBJECT is declared
// in a source file.
QTEST_GUILESS_MAIN(OtherSourceTest)
#include "tst_other_source.moc"
