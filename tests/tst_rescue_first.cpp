// The files read first: a domain the rescue reads before everything else through every stage,
// kept beside the copy as COPY.first.map. The look at the copy is the test's own (a function that
// says what the filesystems use and where the chosen files lie); the sources are real files read
// through the kernel, damaged ones served by nbdkit through nbdfuse. After every step the test
// keeps the stage, the place read and what the map newly calls tried.

#include "byte_ranges.h"
#include "damaged_media.h"
#include "first_domain.h"
#include "io_error.h"
#include "mapfile.h"
#include "peer_tools.h"
#include "rescue.h"
#include "rescue_thread.h"
#include "temporary_files.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <semaphore>
#include <thread>

namespace {

using namespace byte_ranges;

constexpr qint64 kib = 1024;
constexpr qint64 mib = 1024 * kib;
constexpr int blockSize = 64 * kib;
constexpr qint64 page = DamagedMedia::pageSize;

bool inside(const Ranges& ranges, qint64 pos)
{
    return covers(ranges, {{pos, 1}});
}

// What a look at the copy finds, the same every time: the filesystems' structures (read by the
// look), what they use, and the chosen files.
struct TheLook
{
    Ranges structures;
    Ranges used;
    Ranges first;
};

ProbeFilesystems lookFinding(const TheLook& look)
{
    return [look](const std::string&, std::int64_t, std::stop_token) {
        FilesystemProbe found;
        found.read = look.structures;
        found.metadata = look.structures;
        found.used = look.used;
        found.first = look.first;
        found.filesystems = 1;
        return found;
    };
}

// One step of a rescue as the test saw it after the step.
struct Step
{
    RescueStage stage;
    int pass;
    qint64 position;
    Ranges newlyTried;
};

// Steps rescue to its end (or until stopAt says so of the step just made), logging each, then
// finishes it. False when it did not end within a bound.
bool runLogged(
    Rescue& rescue, QList<Step>& log, const std::function<bool(const Step&)>& stopAt = {})
{
    Ranges tried = triedIn(rescue.map());
    for (int steps = 0; steps < 100'000; ++steps) {
        const bool more = rescue.step();
        const RescueSnapshot now = rescue.snapshot();
        Ranges after = triedIn(rescue.map());
        log.append({now.stage, now.pass, now.position, subtract(after, tried)});
        tried = std::move(after);
        if (!more || (stopAt && stopAt(log.back()))) {
            rescue.finish();
            return true;
        }
    }
    rescue.finish();
    return false;
}

bool isSectorStage(RescueStage stage)
{
    return stage == RescueStage::trimming || stage == RescueStage::scraping
        || stage == RescueStage::retrying;
}

Rescue::Settings settingsFor(const QString& source, const QString& copy, const TheLook& look)
{
    Rescue::Settings settings;
    settings.sourcePath = source.toStdString();
    settings.copyPath = copy.toStdString();
    settings.blockSize = blockSize;
    settings.resume = false;
    settings.lookAtCopy = lookFinding(look);
    settings.firstPaths = {"/DCIM/x.jpg"};
    return settings;
}

bool contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

QString joined(const std::vector<std::string>& lines)
{
    QStringList all;
    for (const std::string& line : lines)
        all << QString::fromStdString(line);
    return all.join(" | ");
}

} // namespace

class RescueFirstTest : public QObject
{
    Q_OBJECT

private slots:
    void readsTheChosenFilesBeforeEverythingElse_data();
    void readsTheChosenFilesBeforeEverythingElse();
    void sectorStagesOfTheChosenFilesComeBeforeTheUsedSpace();
    void firstMapIsADomainForDdrescue();
    void goesOnInTheFirstStagesAfterAStop_data();
    void goesOnInTheFirstStagesAfterAStop();
    void namedAgainAfterTheirStagesTheyAreNotReadAgain();
    void refusesAHostileFirstMap_data();
    void refusesAHostileFirstMap();
    void joinsTheNarrowestGaps_data();
    void joinsTheNarrowestGaps();
    void aChoiceOfManyRangesIsKeptAsOneItCanReadBack();
    void aFreshCopyDropsAStaleFirstMap();
    void aChoiceTooLateIsKeptForTheNextRescue();
    void choiceDuringARescueIsReadNextThenItGoesOn_data();
    void choiceDuringARescueIsReadNextThenItGoesOn();
    void aFirstMapThatIsNoFileIsSaidAndTheRescueGoesOn_data();
    void aFirstMapThatIsNoFileIsSaidAndTheRescueGoesOn();
    void choicesWithoutPauseWhileItRunsEndsAndStops_data();
    void choicesWithoutPauseWhileItRunsEndsAndStops();
};

void RescueFirstTest::readsTheChosenFilesBeforeEverythingElse_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Ranges>("used");
    QTest::addColumn<Ranges>("first");
    QTest::addColumn<bool>("usedSpaceFirst");
    QTest::addColumn<bool>("trim");
    const Ranges used {{0, mib}, {2 * mib, 512 * kib}};
    QTest::newRow("at the end of the source")
        << 4 * mib << used << Ranges {{4 * mib - 256 * kib, 256 * kib}} << true << true;
    QTest::newRow("in pieces, one in the used space, not whole blocks")
        << 4 * mib << used << Ranges {{512 * kib + 100, 3000}, {3 * mib + 5, 70 * kib}} << true
        << true;
    QTest::newRow("used space first off: the look runs for the files alone")
        << 4 * mib << used << Ranges {{4 * mib - 256 * kib, 256 * kib}} << false << true;
    QTest::newRow("without trimming")
        << 4 * mib << used << Ranges {{3 * mib, 128 * kib}} << true << false;
}

// With a look that finds the files late on the source, every byte of them is read before any
// byte outside them (the filesystems' structures the look read aside), then the used space
// before the rest; the run log says what was read first, and COPY.first.map keeps it.
void RescueFirstTest::readsTheChosenFilesBeforeEverythingElse()
{
    QFETCH(qint64, size);
    QFETCH(Ranges, used);
    QFETCH(Ranges, first);
    QFETCH(bool, usedSpaceFirst);
    QFETCH(bool, trim);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    const QByteArray bytes = patternBytes(size, 7);
    QVERIFY(writeFile(source, bytes));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const TheLook look {{{0, 8192}}, used, first};
    Rescue::Settings settings = settingsFor(source, copy, look);
    settings.usedSpaceFirst = usedSpaceFirst;
    settings.trimAndScrape = trim;

    Rescue rescue;
    rescue.open(settings);
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));

    const Ranges structures = look.structures;
    const auto firstOutside = [&](const Ranges& allowed) {
        for (int i = 0; i < log.size(); ++i)
            if (!subtract(log[i].newlyTried, unite(allowed)).empty())
                return i;
        return int(log.size());
    };
    // Tried before step i.
    const auto triedBefore = [&](int i) {
        Ranges tried;
        for (int j = 0; j < i; ++j)
            tried = unite(tried, log[j].newlyTried);
        return tried;
    };
    const int outsideFirst = firstOutside(unite(structures, first));
    QVERIFY2(covers(triedBefore(outsideFirst), first),
        qPrintable(QStringLiteral("step %1 read %2 before the files chosen first were read")
                       .arg(outsideFirst)
                       .arg(describe(log.value(outsideFirst).newlyTried))));
    QVERIFY(outsideFirst < log.size());
    QCOMPARE(log[outsideFirst - 1].stage, RescueStage::firstFiles);
    if (usedSpaceFirst) {
        const int outsideUsed = firstOutside(unite(unite(structures, first), used));
        QVERIFY2(covers(triedBefore(outsideUsed), used),
            qPrintable(QStringLiteral("step %1 read %2 before the used space")
                           .arg(outsideUsed)
                           .arg(describe(log.value(outsideUsed).newlyTried))));
        QCOMPARE(log.value(outsideUsed).stage, RescueStage::freeSpace);
    } else {
        // The rest in order, as without a look.
        QCOMPARE(log[outsideFirst].stage, RescueStage::blockPass);
        QCOMPARE(log[outsideFirst].newlyTried.front().pos, 8192);
    }
    QCOMPARE(readFile(copy), bytes);
    // The run log's line of the files' pass: what it read of them.
    std::int64_t rescuedFirst = -1;
    for (const Rescue::StageReport& report : rescue.stageReports())
        if (report.stage == RescueStage::firstFiles)
            rescuedFirst = report.rescued;
    QCOMPARE(rescuedFirst, bytesIn(subtract(unite(first), structures)));

    QVERIFY2(contains(rescue.firstLines(), "Reading first: 1 file, "),
        qPrintable(joined(rescue.firstLines())));
    QVERIFY2(contains(rescue.firstLines(), "The files chosen first: all rescued."),
        qPrintable(joined(rescue.firstLines())));
    const auto saved = readFirstDomain(copy.toStdString(), size);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, unite(first));
    QVERIFY(saved->done);
}

// Bad sectors inside the files chosen first are trimmed, scraped and retried before the used
// space is read at all; those of the used space and of the rest after it; and no sector is
// retried more often than asked, whichever domain it lies in.
void RescueFirstTest::sectorStagesOfTheChosenFilesComeBeforeTheUsedSpace()
{
    QTemporaryDir dir;
    const qint64 size = 4 * mib;
    const QString image = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(image, patternBytes(size, 3)));
    const Ranges first {{3 * mib, 256 * kib}};
    const Ranges used {{0, 2 * mib}};
    const qint64 badInFirst = 3 * mib + 64 * kib + page;
    const qint64 badInUsed = mib + 2 * page;
    const qint64 badInFree = 3 * mib + 512 * kib;
    DamagedMedia media(
        dir.path(), image, {{badInFirst, page}, {badInUsed, page}, {badInFree, page}});
    REQUIRE_DAMAGED_MEDIA(media);
    const TheLook look {{{0, 8192}}, used, first};
    Rescue::Settings settings
        = settingsFor(media.path(), dir.filePath(QStringLiteral("copy.img")), look);
    const int retries = 2;
    settings.retries = retries;

    Rescue rescue;
    rescue.open(settings);
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));

    int firstUsedSpaceStep = -1;
    QList<int> sectorStepsInFirst;
    std::map<qint64, int> retriesOf; // sector → retry reads
    for (int i = 0; i < log.size(); ++i) {
        Step step = log[i];
        // The last read shows the rescue done; it was its stage's.
        if (step.stage == RescueStage::done && i > 0)
            step.stage = log[i - 1].stage;
        if (step.stage == RescueStage::usedSpace && firstUsedSpaceStep < 0)
            firstUsedSpaceStep = i;
        if (isSectorStage(step.stage) && inside(first, step.position))
            sectorStepsInFirst << i;
        if (step.stage == RescueStage::retrying)
            ++retriesOf[step.position / page * page];
    }
    QVERIFY(firstUsedSpaceStep > 0);
    QVERIFY(!sectorStepsInFirst.isEmpty());
    QVERIFY2(sectorStepsInFirst.last() < firstUsedSpaceStep,
        qPrintable(QStringLiteral("a sector stage read in the files chosen first at step %1, "
                                  "after the used space began at step %2")
                       .arg(sectorStepsInFirst.last())
                       .arg(firstUsedSpaceStep)));
    for (const qint64 bad : {badInFirst, badInUsed, badInFree})
        QCOMPARE(retriesOf[bad], retries);
    for (const auto& [sector, count] : retriesOf)
        QVERIFY2(count <= retries, qPrintable(QString::number(sector)));
    QVERIFY2(contains(rescue.firstLines(), "The files chosen first: 4096 bytes could not be read."),
        qPrintable(joined(rescue.firstLines())));
}

// GNU ddrescue takes COPY.first.map as its domain and reads exactly the files chosen first.
void RescueFirstTest::firstMapIsADomainForDdrescue()
{
    REQUIRE_PEER(ddrescue, "ddrescue");
    QTemporaryDir dir;
    const qint64 size = 2 * mib;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(source, patternBytes(size, 5)));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const Ranges first {{4096, 12288}, {mib + 512, 100000}, {size - 512, 512}};
    Rescue rescue;
    rescue.open(settingsFor(source, copy, {{{0, 4096}}, {{0, mib}}, first}));
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));

    const QString out = dir.filePath(QStringLiteral("peer.img"));
    const QString outMap = dir.filePath(QStringLiteral("peer.map"));
    QProcess peer;
    peer.start(ddrescue,
        {QStringLiteral("-q"), QStringLiteral("-m"),
            QString::fromStdString(firstMapPathFor(copy.toStdString())), source, out, outMap});
    QVERIFY(peer.waitForFinished(60'000));
    QVERIFY2(peer.exitCode() == 0, peer.readAllStandardError().constData());
    const Mapfile read = mapfile::read(outMap.toStdString());
    QCOMPARE(inState(read.map, BlockState::finished), first);
}

void RescueFirstTest::goesOnInTheFirstStagesAfterAStop_data()
{
    QTest::addColumn<bool>("namedAgain");
    QTest::newRow("from COPY.first.map") << false;
    QTest::newRow("the same files named again") << true;
}

// A rescue stopped in the trimming of the files chosen first goes on there when started again,
// taking them from COPY.first.map (the look finds none this time), or from the look when they
// are named again: their sectors come before anything of the used space, and COPY.first.map
// then says they are done.
void RescueFirstTest::goesOnInTheFirstStagesAfterAStop()
{
    QFETCH(bool, namedAgain);
    QTemporaryDir dir;
    const qint64 size = 2 * mib;
    const QString image = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(image, patternBytes(size, 9)));
    const Ranges first {{mib + 256 * kib, 256 * kib}};
    const qint64 bad = mib + 256 * kib + 3 * page;
    // Two bad pages in one block: trimming leaves the sectors between them to scraping.
    DamagedMedia media(dir.path(), image, {{bad, page}, {bad + 8 * page, page}, {4 * page, page}});
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    TheLook look {{{0, 8192}}, {{0, mib}}, first};
    Rescue::Settings settings = settingsFor(media.path(), copy, look);

    {
        Rescue rescue;
        rescue.open(settings);
        QList<Step> log;
        QVERIFY(runLogged(rescue, log, [&](const Step& step) {
            return step.stage == RescueStage::trimming && inside(first, step.position);
        }));
        QCOMPARE(log.last().stage, RescueStage::trimming);
    }
    const auto saved = readFirstDomain(copy.toStdString(), size);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, first);
    QVERIFY(!saved->done);

    if (!namedAgain) {
        look.first.clear();
        settings = settingsFor(media.path(), copy, look);
        settings.firstPaths.clear();
    }
    settings.resume = true;
    Rescue rescue;
    rescue.open(settings);
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));
    int firstSectorStep = -1;
    int firstUsedSpaceStep = -1;
    for (int i = 0; i < log.size(); ++i) {
        if (firstSectorStep < 0 && isSectorStage(log[i].stage))
            firstSectorStep = i;
        if (firstUsedSpaceStep < 0 && log[i].stage == RescueStage::usedSpace)
            firstUsedSpaceStep = i;
    }
    QVERIFY(firstSectorStep >= 0);
    QCOMPARE(log[firstSectorStep].stage, RescueStage::trimming);
    QVERIFY2(inside(first, log[firstSectorStep].position),
        qPrintable(QString::number(log[firstSectorStep].position)));
    QVERIFY(firstSectorStep < firstUsedSpaceStep);
    const auto after = readFirstDomain(copy.toStdString(), size);
    QVERIFY(after);
    QVERIFY(after->done);
    QVERIFY2(contains(rescue.firstLines(),
                 namedAgain ? "Reading first: 1 file, " : "Reading first, as chosen before: "),
        qPrintable(joined(rescue.firstLines())));
}

// The same command run again after the files named first went through every stage: they are
// not read first again, and their bad sector is retried no more often than asked.
void RescueFirstTest::namedAgainAfterTheirStagesTheyAreNotReadAgain()
{
    QTemporaryDir dir;
    const qint64 size = 2 * mib;
    const QString image = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(image, patternBytes(size, 8)));
    const Ranges first {{mib + 256 * kib, 256 * kib}};
    const qint64 bad = mib + 256 * kib + 3 * page;
    DamagedMedia media(dir.path(), image, {{bad, page}, {4 * page, page}});
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    Rescue::Settings settings = settingsFor(media.path(), copy, {{{0, 8192}}, {{0, mib}}, first});
    int retriesOfBad = 0;
    const auto countRetries = [&](const QList<Step>& log) {
        for (const Step& step : log)
            if (step.stage == RescueStage::retrying && step.position / page * page == bad)
                ++retriesOfBad;
    };
    {
        Rescue rescue;
        rescue.open(settings);
        QList<Step> log;
        // Stopped in the retries of the used space, after those of the files first.
        QVERIFY(runLogged(rescue, log, [&](const Step& step) {
            return step.stage == RescueStage::retrying && !inside(first, step.position);
        }));
        countRetries(log);
    }
    QCOMPARE(retriesOfBad, 1);
    QVERIFY(readFirstDomain(copy.toStdString(), size)->done);
    settings.resume = true;
    Rescue rescue;
    rescue.open(settings);
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));
    countRetries(log);
    QCOMPARE(retriesOfBad, 1);
    for (const Step& step : log)
        QVERIFY2(step.stage != RescueStage::firstFiles && !inside(first, step.position),
            qPrintable(QString::number(step.position)));
    QVERIFY2(contains(rescue.firstLines(), "were read through every stage before"),
        qPrintable(joined(rescue.firstLines())));
}

void RescueFirstTest::refusesAHostileFirstMap_data()
{
    QTest::addColumn<QByteArray>("text"); // "lines": ten million range lines
    QTest::addColumn<QString>("note");
    QTest::newRow("garbage") << QByteArray("\x7f"
                                           "ELF\x02\x01 not a map\n")
                             << QStringLiteral("cannot be read: line 1");
    QTest::newRow("another size") << QByteArray("0 + 1\n0 0x1000 +\n0x1000 0x1000 ?\n")
                                  << QStringLiteral("covers 8192 bytes, and the source holds");
    QTest::newRow("ten million lines")
        << QByteArray("lines") << QStringLiteral("more than 131072 ranges");
}

// A COPY.first.map that is no domain of this source is said in a note and not taken, and the
// rescue goes on as planned; one of ten million lines is refused after a bounded read.
void RescueFirstTest::refusesAHostileFirstMap()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, note);
    QTemporaryDir dir;
    const qint64 size = mib;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(source, patternBytes(size, 2)));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    TheLook look {{{0, 4096}}, {{0, 512 * kib}}, {}};
    Rescue::Settings settings = settingsFor(source, copy, look);
    settings.firstPaths.clear();
    {
        Rescue rescue;
        rescue.open(settings);
        QList<Step> log;
        QVERIFY(runLogged(rescue, log, [&](const Step&) { return log.size() >= 3; }));
    }
    const QString firstMap = QString::fromStdString(firstMapPathFor(copy.toStdString()));
    QFile file(firstMap);
    QVERIFY(file.open(QIODevice::WriteOnly));
    if (text == "lines") {
        QByteArray chunk;
        file.write("0 ? 1\n");
        for (qint64 line = 0; line < 10'000'000; ++line) {
            chunk += QByteArray::number(line) + (line % 2 ? " 1 ?\n" : " 1 +\n");
            if (chunk.size() > (1 << 20)) {
                QVERIFY(file.write(chunk) == chunk.size());
                chunk.clear();
            }
        }
        QVERIFY(file.write(chunk) == chunk.size());
    } else {
        QVERIFY(file.write(text) == text.size());
    }
    file.close();

    settings.resume = true;
    Rescue rescue;
    rescue.open(settings);
    QVERIFY2(contains(rescue.notes(), note.toStdString()), qPrintable(joined(rescue.notes())));
    QVERIFY(contains(rescue.notes(), firstMap.toStdString()));
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));
    for (const Step& step : log)
        QVERIFY(step.stage != RescueStage::firstFiles);
    QVERIFY(rescue.firstLines().empty());
    QCOMPARE(readFile(copy), patternBytes(size, 2));
}

// A rescue that makes a new copy takes away the COPY.first.map an earlier one left.
void RescueFirstTest::joinsTheNarrowestGaps_data()
{
    QTest::addColumn<Ranges>("ranges");
    QTest::addColumn<int>("most");
    QTest::addColumn<Ranges>("joined");
    const Ranges three {{0, 10}, {12, 10}, {40, 10}}; // gaps of 2 and 18
    QTest::newRow("few enough") << three << 3 << three;
    QTest::newRow("the narrow gap closed") << three << 2 << Ranges {{0, 22}, {40, 10}};
    QTest::newRow("into one") << three << 1 << Ranges {{0, 50}};
    QTest::newRow("none asked: one") << three << 0 << Ranges {{0, 50}};
    QTest::newRow("empty") << Ranges {} << 1 << Ranges {};
    // Gaps of 5, 5, 5: the first two in order.
    QTest::newRow("even gaps, in order")
        << Ranges {{0, 1}, {6, 1}, {12, 1}, {18, 1}} << 2 << Ranges {{0, 13}, {18, 1}};
    // Gaps of 3, 1, 3, 1: the two of 1, then the first of 3.
    QTest::newRow("narrowest first")
        << Ranges {{0, 1}, {4, 1}, {6, 1}, {10, 1}, {12, 1}} << 2 << Ranges {{0, 7}, {10, 3}};
}

void RescueFirstTest::joinsTheNarrowestGaps()
{
    QFETCH(Ranges, ranges);
    QFETCH(int, most);
    QFETCH(Ranges, joined);
    const Ranges got = joinedToAtMost(ranges, std::size_t(most));
    QVERIFY2(got == joined, qPrintable(describe(got)));
    QVERIFY(covers(got, ranges));
}

// A choice of more scattered ranges than a COPY.first.map is read back with (a ticked folder of
// many fragmented files) is kept joined, so that the next rescue takes it rather than refuse
// it: every byte chosen is in it still.
void RescueFirstTest::aChoiceOfManyRangesIsKeptAsOneItCanReadBack()
{
    QTemporaryDir dir;
    const qint64 size = 1024 * mib;
    const std::string copy = dir.filePath(QStringLiteral("copy.img")).toStdString();
    Ranges chosen;
    for (qint64 at = 0; at + 4096 <= size && chosen.size() < 3 * mostFirstRanges; at += 8192)
        chosen.push_back({at + (at / 8192 % 3) * 512, 4096});
    QVERIFY(chosen.size() > mostFirstRanges);

    writeFirstDomain(copy, chosen, size);

    const std::optional<SavedFirstDomain> saved = readFirstDomain(copy, size);
    QVERIFY(saved);
    QVERIFY(saved->ranges.size() <= mostFirstRanges);
    QVERIFY(covers(saved->ranges, chosen));
}

void RescueFirstTest::aFreshCopyDropsAStaleFirstMap()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(source, patternBytes(mib, 4)));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    writeFirstDomain(copy.toStdString(), {{0, 4096}}, mib);
    const std::string firstMap = firstMapPathFor(copy.toStdString());
    QVERIFY(QFile::exists(QString::fromStdString(firstMap)));
    Rescue::Settings settings = settingsFor(source, copy, {{{0, 4096}}, {{0, mib}}, {}});
    settings.firstPaths.clear();
    settings.replaceCopy = true;
    Rescue rescue;
    rescue.open(settings);
    QVERIFY(!QFile::exists(QString::fromStdString(firstMap)));
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));
    QVERIFY(!QFile::exists(QString::fromStdString(firstMap)));
}

// A choice the rescue did not take before it finished, and one made after, go to COPY.first.map
// for the next start; no files clear it.
void RescueFirstTest::aChoiceTooLateIsKeptForTheNextRescue()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(source, patternBytes(mib, 4)));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    Rescue::Settings settings = settingsFor(source, copy, {{{0, 4096}}, {{0, mib}}, {}});
    settings.firstPaths.clear();
    Rescue rescue;
    rescue.open(settings);
    QVERIFY(rescue.step());
    rescue.chooseFirst({{8192, 4096}});
    rescue.finish();
    auto saved = readFirstDomain(copy.toStdString(), mib);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, Ranges({{8192, 4096}}));
    QVERIFY(!saved->done);
    rescue.chooseFirst({{mib - 10, 100}, {0, 10}});
    saved = readFirstDomain(copy.toStdString(), mib);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, Ranges({{0, 10}, {mib - 10, 10}}));
    rescue.chooseFirst({});
    QVERIFY(!QFile::exists(QString::fromStdString(firstMapPathFor(copy.toStdString()))));
}

void RescueFirstTest::choiceDuringARescueIsReadNextThenItGoesOn_data()
{
    QTest::addColumn<QList<qint64>>("bad"); // pages
    QTest::addColumn<RescueStage>("stage"); // the choice comes during it,
    QTest::addColumn<int>("after"); // after this many of its steps
    QTest::addColumn<int>("retries");
    QTest::newRow("during the block pass") << QList<qint64> {} << RescueStage::blockPass << 10 << 1;
    // Pages in blocks of their own, one in the files chosen: the retry pass under way goes on
    // from the sector it stood at, and keeps out of the files chosen.
    QTest::newRow("during the retries")
        << QList<qint64> {2 * page, 20 * page, 40 * page, 60 * page, 3 * mib + 64 * kib}
        << RescueStage::retrying << 2 << 1;
}

// Files chosen while the rescue runs (from another thread, between two of its steps) are read
// next through every stage, and kept in COPY.first.map; then the stage under way goes on from
// where it stood, not from its start, and no sector is read more often than asked.
void RescueFirstTest::choiceDuringARescueIsReadNextThenItGoesOn()
{
    QFETCH(QList<qint64>, bad);
    QFETCH(RescueStage, stage);
    QFETCH(int, after);
    QFETCH(int, retries);
    QTemporaryDir dir;
    const qint64 size = 4 * mib;
    const QString image = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(image, patternBytes(size, 6)));
    QList<DamagedMedia::Range> badRanges;
    for (const qint64 pos : bad)
        badRanges.append({pos, page});
    std::optional<DamagedMedia> media;
    if (!bad.isEmpty()) {
        media.emplace(dir.path(), image, badRanges);
        REQUIRE_DAMAGED_MEDIA(*media);
    }
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    Rescue::Settings settings;
    settings.sourcePath = (media ? media->path() : image).toStdString();
    settings.copyPath = copy.toStdString();
    settings.blockSize = blockSize;
    settings.resume = false;
    settings.retries = retries;
    settings.readThroughUring = false; // one block a step, none read ahead
    const Ranges chosen {{3 * mib, 200 * kib}};

    std::binary_semaphore reached {0};
    std::binary_semaphore go {0};
    QList<Step> log; // the worker's until it has ended
    int choiceAt = -1; // the last step before the choice, in log
    int stepsInStage = 0;
    RescueThread thread;
    thread.start(settings, [&] {
        const RescueSnapshot now = thread.snapshot();
        log.append({now.stage, now.pass, now.position, {}});
        if (now.stage == stage && ++stepsInStage == after) {
            choiceAt = int(log.size()) - 1;
            reached.release();
            go.acquire();
        }
    });
    QVERIFY(reached.try_acquire_for(std::chrono::seconds(30)));
    thread.chooseFirst(chosen);
    go.release();
    // The run log's lines of the files first, taken as the rescue adds them, as a front does.
    std::vector<std::string> linesWhileRunning;
    while (thread.isRunning()) {
        for (std::string& line : thread.rescue()->firstLinesFrom(linesWhileRunning.size()))
            linesWhileRunning.push_back(std::move(line));
    }
    thread.join();
    QVERIFY(!thread.error());
    const Rescue& rescue = *thread.rescue();
    const qint64 stoodAt = log[choiceAt].position;
    QVERIFY(!inside(chosen, stoodAt));

    // The next reads are of the files chosen (their pass, or where that has nothing left to
    // read, as here in the retries, their sector stages).
    int i = choiceAt + 1;
    QVERIFY2(
        inside(chosen, log.value(i).position), qPrintable(QString::number(log.value(i).position)));
    if (stage == RescueStage::blockPass)
        QCOMPARE(log[i].stage, RescueStage::firstFiles);
    while (i < log.size() && inside(chosen, log[i].position))
        ++i;
    QVERIFY(i < log.size());
    QCOMPARE(log[i].stage, stage);
    if (stage == RescueStage::blockPass)
        QCOMPARE(log[i].position, stoodAt + blockSize);
    QVERIFY2(log[i].position > stoodAt, qPrintable(QString::number(log[i].position)));
    for (; i < log.size(); ++i)
        QVERIFY2(!inside(chosen, log[i].position), qPrintable(QString::number(log[i].position)));
    // Each bad page retried as often as asked, the one chosen first too.
    std::map<qint64, int> retriesOf;
    for (int j = 0; j < log.size(); ++j) {
        const RescueStage readIn
            = log[j].stage == RescueStage::done && j > 0 ? log[j - 1].stage : log[j].stage;
        if (readIn == RescueStage::retrying)
            ++retriesOf[log[j].position / page * page];
    }
    for (const qint64 pos : bad)
        QVERIFY2(retriesOf[pos] == retries,
            qPrintable(QStringLiteral("the page at %1 was retried %2 times")
                           .arg(pos)
                           .arg(retriesOf[pos])));
    if (bad.isEmpty())
        QCOMPARE(readFile(copy), patternBytes(size, 6));
    const auto saved = readFirstDomain(copy.toStdString(), size);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, chosen);
    QVERIFY(saved->done);
    QVERIFY2(contains(rescue.firstLines(), "Reading first: the files chosen, "),
        qPrintable(joined(rescue.firstLines())));
    const std::vector<std::string> all = rescue.firstLines();
    QVERIFY(linesWhileRunning.size() <= all.size());
    QVERIFY(std::equal(linesWhileRunning.begin(), linesWhileRunning.end(), all.begin()));
}

void RescueFirstTest::aFirstMapThatIsNoFileIsSaidAndTheRescueGoesOn_data()
{
    QTest::addColumn<QString>("kind"); // link, pipe, folder
    QTest::addColumn<bool>("freshCopy"); // a new copy, or one the rescue goes on with
    for (const char* kind : {"link", "pipe", "folder"}) {
        QTest::addRow("a %s, a new copy", kind) << QString(kind) << true;
        QTest::addRow("a %s, a copy gone on with", kind) << QString(kind) << false;
    }
}

// Something at COPY.first.map that is no regular file (a link to a file elsewhere, a named pipe,
// a folder) is never read, written through nor replaced: a note names it, nothing is read first
// from it, and the rescue goes on to its end; the link's file is as it was.
void RescueFirstTest::aFirstMapThatIsNoFileIsSaidAndTheRescueGoesOn()
{
    QFETCH(QString, kind);
    QFETCH(bool, freshCopy);
    QTemporaryDir dir;
    const qint64 size = mib;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(source, patternBytes(size, 6)));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    TheLook look {{{0, 4096}}, {{0, 512 * kib}}, {{64 * kib, 8192}}};
    Rescue::Settings settings = settingsFor(source, copy, look);
    if (!freshCopy) {
        Rescue rescue;
        settings.firstPaths.clear();
        rescue.open(settings);
        QList<Step> log;
        QVERIFY(runLogged(rescue, log, [&](const Step&) { return log.size() >= 3; }));
        settings.resume = true;
        settings.firstPaths = {"/DCIM/x.jpg"};
    }
    const std::string firstMap = firstMapPathFor(copy.toStdString());
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.txt"));
    QVERIFY(writeFile(elsewhere, "the user's own file"));
    if (kind == "link")
        QVERIFY(::symlink(elsewhere.toLocal8Bit().constData(), firstMap.c_str()) == 0);
    else if (kind == "pipe")
        QVERIFY(::mkfifo(firstMap.c_str(), 0600) == 0);
    else {
        QVERIFY(::mkdir(firstMap.c_str(), 0700) == 0);
        QVERIFY(writeFile(QString::fromStdString(firstMap + "/inside"), "kept"));
    }
    struct stat before;
    QVERIFY(::lstat(firstMap.c_str(), &before) == 0);

    Rescue rescue;
    rescue.open(settings);
    QList<Step> log;
    QVERIFY(runLogged(rescue, log));
    // The chosen file is read first still: COPY.first.map only keeps it.
    QVERIFY(std::any_of(log.begin(), log.end(),
        [](const Step& step) { return step.stage == RescueStage::firstFiles; }));
    std::vector<std::string> said = rescue.notes();
    const std::vector<std::string> first = rescue.firstLines();
    said.insert(said.end(), first.begin(), first.end());
    QVERIFY2(contains(said, "\"" + firstMap + "\""), qPrintable(joined(said)));
    QCOMPARE(readFile(copy), patternBytes(size, 6));
    struct stat after;
    QVERIFY(::lstat(firstMap.c_str(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(readFile(elsewhere), QByteArray("the user's own file"));
}

void RescueFirstTest::choicesWithoutPauseWhileItRunsEndsAndStops_data()
{
    QTest::addColumn<bool>("stop"); // asked for while the choices come
    QTest::newRow("to its end") << false;
    QTest::newRow("stopped") << true;
}

// Another thread chooses without pause from the rescue's start to past its end: files, none
// (while the files named first are read), files again; a stop may come meanwhile. The rescue
// ends as it would, its copy whole when it was not stopped, and the choice made after it ended
// is the one COPY.first.map keeps.
void RescueFirstTest::choicesWithoutPauseWhileItRunsEndsAndStops()
{
    QFETCH(bool, stop);
    QTemporaryDir dir;
    const qint64 size = 4 * mib;
    const QString source = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(source, patternBytes(size, 7)));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    Rescue::Settings settings
        = settingsFor(source, copy, {{{0, 4096}}, {{0, 2 * mib}}, {{mib, 256 * kib}}});
    settings.readThroughUring = false;
    RescueThread thread;
    std::atomic<int> steps {0};
    thread.start(settings, [&] { ++steps; });
    std::atomic<bool> ended {false};
    std::atomic<int> choices {0};
    std::atomic<int> refused {0};
    std::jthread chooser([&] {
        // On past the end by 64 choices, which the rescue then keeps in COPY.first.map.
        for (qint64 k = 0, afterEnd = 0; afterEnd < 64; ++k) {
            afterEnd += ended.load();
            std::vector<ByteRange> chosen;
            if (k % 3 != 0)
                chosen = {{(k * 64 * kib) % size, 64 * kib}, {size - 512, 4096}, {-10, 20}};
            try {
                thread.chooseFirst(std::move(chosen));
            } catch (const IoError&) {
                ++refused;
            }
            ++choices;
        }
    });
    if (stop) {
        while (steps.load() < 5)
            std::this_thread::yield();
        thread.requestStop();
    }
    thread.join();
    ended = true;
    chooser.join();
    QVERIFY(!thread.error());
    QVERIFY(choices.load() > 64);
    QCOMPARE(refused.load(), 0);
    if (!stop)
        QCOMPARE(readFile(copy), patternBytes(size, 7));
    thread.chooseFirst({{8192, 4096}});
    const auto saved = readFirstDomain(copy.toStdString(), size);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, Ranges({{8192, 4096}}));
}

QTEST_GUILESS_MAIN(RescueFirstTest)
#include "tst_rescue_first.moc"
