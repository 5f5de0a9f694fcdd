#include "damaged_media.h"
#include "mapfile.h"
#include "temporary_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <optional>

// A rescue killed at any moment (SIGKILL: no chance to save anything) and started again ends
// with the copy and the map of a rescue never interrupted. After every kill the map on disk is
// whole, and everything it calls rescued is in the copy; no run reads again what the map it
// started from called rescued. The rescue runs in a process of its own (rescue_runner.cpp),
// which says after every step where it read.

namespace {

constexpr int blockSize = 4096;
constexpr qint64 imageSize = 1024 * 1024;
// Ranges that really fail to read, in whole pages as the kernel fails them: one inside a page,
// one across two pages, one in the last page.
const QList<DamagedMedia::Range> badRanges {
    {100000, 5000}, {400000, 1}, {700000, 9000}, {imageSize - 3000, 3000}};

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString runnerPath()
{
    const QString path = qEnvironmentVariable("OMBRIX_RESCUE_RUNNER");
    if (!path.isEmpty())
        return path;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/ombrix_rescue_runner");
}

// How a run of the rescue ends.
struct Ending
{
    enum Kind {
        killedAfterSteps, // SIGKILL once the run has told of count steps
        killedAfterMilliseconds, // SIGKILL count ms after it started
        killedWhileFinishing, // SIGKILL as soon as it begins the map's last save
        stopped, // the run stops by itself after count steps, as a click on Stop
        atTheEnd, // the run goes to the end
    };
    Kind kind = atTheEnd;
    int count = 0;
};

// An ending as a row writes it: "k5" killed after 5 steps, "t300" killed after 300 ms, "last"
// killed as it saves the map at its end, "s40" stopped after 40 steps, "end" to the end.
Ending endingOf(const QString& text)
{
    if (text == QLatin1String("end"))
        return {Ending::atTheEnd, 0};
    if (text == QLatin1String("last"))
        return {Ending::killedWhileFinishing, 0};
    const int count = text.mid(1).toInt();
    switch (text[0].toLatin1()) {
    case 'k':
        return {Ending::killedAfterSteps, count};
    case 't':
        return {Ending::killedAfterMilliseconds, count};
    case 's':
        return {Ending::stopped, count};
    }
    qFatal("Not an ending: %s", qPrintable(text));
}

// What one run of the runner told.
struct Run
{
    bool opened = false;
    bool resumed = false;
    qint64 rescuedAtStart = -1;
    QList<qint64> positions; // where each step read
    bool finishing = false; // the run began to save its map for the last time
    bool done = false; // and saved it
    bool killed = false;
    int exitCode = -1;
    QByteArray errors;
};

void takeLines(QByteArray& pending, Run& run)
{
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QList<QByteArray> words = pending.left(end).split(' ');
        pending.remove(0, end + 1);
        if (words[0] == "opened" && words.size() == 3) {
            run.opened = true;
            run.resumed = words[1] == "1";
            run.rescuedAtStart = words[2].toLongLong();
        } else if (words[0] == "read" && words.size() == 2) {
            run.positions << words[1].toLongLong();
        } else if (words[0] == "finishing") {
            run.finishing = true;
        } else if (words[0] == "done") {
            run.done = true;
        } else {
            qWarning("The runner said: %s", words.join(' ').constData());
        }
    }
}

// Runs the rescue of source into copy until the ending, waiting a pause (ms) after each step.
Run runRescue(const QString& source, const QString& copy, const Ending& ending, int pause,
    bool afresh = false)
{
    QStringList arguments {source, copy, QString::number(blockSize), QStringLiteral("--pause"),
        QString::number(pause)};
    if (ending.kind == Ending::stopped)
        arguments << QStringLiteral("--stop-after") << QString::number(ending.count);
    if (afresh)
        arguments << QStringLiteral("--afresh");
    QProcess process;
    process.start(runnerPath(), arguments);
    Run run;
    if (!process.waitForStarted(10000)) {
        qWarning("The runner does not start: %s", qPrintable(process.errorString()));
        return run;
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray pending;
    const auto kill = [&] {
        process.kill();
        run.killed = true;
    };
    while (true) {
        if (ending.kind == Ending::killedAfterMilliseconds && clock.elapsed() >= ending.count) {
            kill();
            break;
        }
        if (ending.kind == Ending::killedAfterSteps && run.positions.size() >= ending.count) {
            kill();
            break;
        }
        if (ending.kind == Ending::killedWhileFinishing && run.finishing) {
            kill();
            break;
        }
        if (process.state() == QProcess::NotRunning || clock.elapsed() > 60000)
            break;
        const int wait = ending.kind == Ending::killedAfterMilliseconds
            ? int(std::clamp<qint64>(ending.count - clock.elapsed(), 0, 20))
            : 20;
        process.waitForReadyRead(wait);
        pending += process.readAllStandardOutput();
        takeLines(pending, run);
    }
    if (process.state() != QProcess::NotRunning && !run.killed) {
        qWarning("The runner did not end within a minute");
        kill();
    }
    process.waitForFinished(10000);
    pending += process.readAllStandardOutput();
    takeLines(pending, run);
    run.errors = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (!run.killed && (run.exitCode != 0 || !run.done))
        qWarning("The runner failed (%d): %s", run.exitCode, run.errors.constData());
    return run;
}

// What is wrong with the map at mapPath beside the copy at copyPath: it must be whole, of the
// image's size, call rescued only bytes that the copy holds as the image does, and call failed
// only pages that really fail. Empty when nothing is wrong.
QString whatIsWrongWith(
    const Mapfile& map, const QByteArray& copy, const QByteArray& image, const DamagedMedia& media)
{
    if (map.map.size() != image.size())
        return QStringLiteral("the map has %1 bytes").arg(map.map.size());
    for (const MapRange& range : map.map.ranges()) {
        if (range.state == BlockState::finished) {
            if (copy.mid(range.pos, range.size) != image.mid(range.pos, range.size))
                return QStringLiteral("the rescued bytes %1 to %2 are not the image's")
                    .arg(range.pos)
                    .arg(range.end() - 1);
        } else if (range.state != BlockState::nonTried) {
            const qint64 firstPage = range.pos / DamagedMedia::pageSize * DamagedMedia::pageSize;
            for (qint64 page = firstPage; page < range.end(); page += DamagedMedia::pageSize) {
                if (media.isReadable(page, DamagedMedia::pageSize))
                    return QStringLiteral("the failed bytes %1 to %2 are in a good page at %3")
                        .arg(range.pos)
                        .arg(range.end() - 1)
                        .arg(page);
            }
        }
    }
    return {};
}

// The map on disk, or nothing when there is none; a map that cannot be read fails the test.
std::optional<Mapfile> mapOnDisk(const QString& path, QString& error)
{
    if (!QFileInfo::exists(path))
        return std::nullopt;
    try {
        return mapfile::read(local(path));
    } catch (const std::exception& raised) {
        error = QString::fromLocal8Bit(raised.what());
        return std::nullopt;
    }
}

} // namespace

class ResumeCrashTest : public QObject
{
    Q_OBJECT

private slots:
    void endsAsIfNeverKilled_data();
    void endsAsIfNeverKilled();
};

void ResumeCrashTest::endsAsIfNeverKilled_data()
{
    QTest::addColumn<QStringList>("endings"); // of the runs one after the other
    QTest::addColumn<int>("pause"); // ms after each step: 256 steps in all
    QTest::addColumn<bool>("savedByTheFirst"); // the first run lives to save the map on its timer
    QTest::newRow("killed at once, again and again")
        << QStringList {"t0", "t1", "t3", "t6", "t10", "t20", "t40", "end"} << 2 << false;
    QTest::newRow("killed between stops")
        << QStringList {"k5", "s30", "k10", "k1", "s120", "k3", "t50", "end"} << 3 << false;
    // 257 steps of the block pass, then trimming, scraping and a retry of the bad pages: the
    // stops save maps in each of those stages, and the runs after them go on there.
    QTest::newRow("stopped and killed in every stage") << QStringList {"s258", "k1", "s1", "s2",
        "k1", "s3", "s2", "k2", "s3", "end"} << 1 << false;
    QTest::newRow("killed while saving at the end")
        << QStringList {"s100", "last", "last", "end"} << 2 << false;
    // Past the map's first save during a run: what the run did before it is kept.
    QTest::newRow("killed after a timed save")
        << QStringList {"t5600", "t150", "end"} << 25 << true;
}

void ResumeCrashTest::endsAsIfNeverKilled()
{
    QFETCH(QStringList, endings);
    QFETCH(int, pause);
    QFETCH(bool, savedByTheFirst);
    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("image"));
    const QByteArray image = patternBytes(imageSize, 17);
    QVERIFY(writeFile(imagePath, image));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("reference")));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("killed")));

    // The rescue never interrupted.
    const QString referenceCopy = dir.filePath(QStringLiteral("reference/copy"));
    Mapfile reference;
    {
        DamagedMedia media(dir.filePath(QStringLiteral("reference")), imagePath, badRanges);
        REQUIRE_DAMAGED_MEDIA(media);
        const Run run = runRescue(media.path(), referenceCopy, Ending {}, 0, true);
        QVERIFY(run.done);
        reference = mapfile::read(local(referenceCopy + QStringLiteral(".map")));
        QCOMPARE(reference.currentStatus, RescuePhase::finished);
        QVERIFY(reference.map.bytes(BlockState::finished) < imageSize);
    }

    // Read with a small delay, so that a kill may find the runner in a read too.
    DamagedMedia media(dir.filePath(QStringLiteral("killed")), imagePath, badRanges, 1);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = copyPath + QStringLiteral(".map");
    bool mapMade = false;
    bool finished = false;
    QStringList history; // of the runs, for a failure's message
    for (int i = 0; i < endings.size() && !finished; ++i) {
        // Every failure tells what the runs before did.
        const QString thisRun = QStringLiteral("run %1 (%2)").arg(i + 1).arg(endings[i]);
        const QString at
            = history.isEmpty() ? thisRun : history.join(QLatin1String("; ")) + "; then " + thisRun;
        QString error;
        const std::optional<Mapfile> before = mapOnDisk(mapPath, error);
        QVERIFY2(error.isEmpty(), qPrintable(at + ": " + error));
        QVERIFY2(before || !mapMade, qPrintable(at + ": the map is gone"));

        const Run run = runRescue(media.path(), copyPath, endingOf(endings[i]), pause);
        QVERIFY2(run.killed || run.exitCode == 0, qPrintable(at + ": " + run.errors));
        mapMade = mapMade || run.opened;

        // Every run that found a copy and its map went on from there, reading nothing that the
        // map called rescued.
        if (before && run.opened) {
            QVERIFY2(run.resumed, qPrintable(at));
            QVERIFY2(run.rescuedAtStart == before->map.bytes(BlockState::finished),
                qPrintable(QStringLiteral("%1: went on from %2 bytes rescued")
                               .arg(at)
                               .arg(run.rescuedAtStart)));
            for (const qint64 position : std::as_const(run.positions)) {
                if (position < imageSize) {
                    const MapRange range = before->map.rangeAt(position);
                    QVERIFY2(range.state != BlockState::finished,
                        qPrintable(QStringLiteral("%1 read at %2, in %3 to %4, rescued already")
                                       .arg(at)
                                       .arg(position)
                                       .arg(range.pos)
                                       .arg(range.end() - 1)));
                }
            }
        }

        // Whatever moment the kill came at, the map on disk is whole and true.
        const std::optional<Mapfile> after = mapOnDisk(mapPath, error);
        QVERIFY2(error.isEmpty(), qPrintable(at + ": " + error));
        QVERIFY2(after || !mapMade, qPrintable(at + ": no map after the run"));
        if (after) {
            const QString wrong = whatIsWrongWith(*after, readFile(copyPath), image, media);
            QVERIFY2(wrong.isEmpty(), qPrintable(at + ": " + wrong));
            // A map saved as finished is the end of the rescue, whether or not the run lived
            // to say so.
            finished = after->currentStatus == RescuePhase::finished;
        }
        if (i == 0 && savedByTheFirst) {
            QVERIFY2(run.killed && after && after->map.bytes(BlockState::finished) > 0,
                qPrintable(at + ": nothing saved on the map's timer"));
        }
        if (run.done && endingOf(endings[i]).kind != Ending::stopped)
            QVERIFY2(finished, qPrintable(at + ": done, but the map is not finished"));
        static const char* const phases[]
            = {"copying", "trimming", "scraping", "retrying", "filling", "generating", "finished"};
        history << QStringLiteral("%1: %2 steps%3, %4 bytes rescued, %5")
                       .arg(thisRun)
                       .arg(run.positions.size())
                       .arg(run.killed ? QStringLiteral(", killed") : QString())
                       .arg(after ? after->map.bytes(BlockState::finished) : 0)
                       .arg(after ? phases[static_cast<int>(after->currentStatus)] : "no map");
    }
    QVERIFY2(finished, "the last run did not finish the rescue");

    const Mapfile last = mapfile::read(local(mapPath));
    QCOMPARE(last.map.ranges(), reference.map.ranges());
    QVERIFY(readFile(copyPath) == readFile(referenceCopy));
}

QTEST_GUILESS_MAIN(ResumeCrashTest)
#include "tst_resume_crash.moc"
