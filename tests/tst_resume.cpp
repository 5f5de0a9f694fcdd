#include "every_step_shown.h"
#include "io_error.h"
#include "mapfile.h"
#include "needs.h"
#include "recording_sink.h"
#include "regional_formats.h"
#include "rescue.h"
#include "rescue_window.h"
#include "run_log_lines.h"
#include "spin_edit.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <memory>

#include <unistd.h>

// A rescue that finds its copy and the copy's map goes on from the map: what the map calls
// rescued is never read again, which the positions of its reads show. A source that changed
// since where nothing was rescued must give its new bytes there. A map the rescue cannot use,
// or whose rescued bytes the source no longer gives, is refused before the copy is touched.

namespace {

constexpr qint64 sourceSize = 10 * 1000 + 345;
constexpr int blockSize = 1000;

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// A map written as states and lengths, e.g. "+1000 ?9345": rescued 1000 bytes, then 9345 not
// tried. The letters are ddrescue's.
RescueMap mapOf(const QString& layout)
{
    std::vector<MapRange> ranges;
    qint64 at = 0;
    for (const QString& part : layout.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int state = QStringLiteral("?*/-+").indexOf(part[0]);
        const qint64 length = part.mid(1).toLongLong();
        if (state < 0 || length <= 0)
            qFatal("Not a range: %s", qPrintable(part));
        ranges.push_back({at, length, static_cast<BlockState>(state)});
        at += length;
    }
    return RescueMap::fromRanges(ranges);
}

void saveMap(const QString& path, const RescueMap& map)
{
    Mapfile mapfile;
    mapfile.map = map;
    mapfile::save(local(path), mapfile);
}

Mapfile readMap(const QString& path)
{
    try {
        return mapfile::read(local(path));
    } catch (const std::exception& error) {
        qWarning("%s", error.what());
        return Mapfile();
    }
}

// Where the copy does not hold what it should: the old bytes in the ranges that the map at the
// start called rescued, the source's everywhere else (the source reads well, so every range
// in another state is read). Empty when it does.
QString whereCopyDiffers(const QByteArray& copy, const RescueMap& atStart, const QByteArray& old,
    const QByteArray& source)
{
    if (copy.size() != source.size())
        return QStringLiteral("the copy has %1 bytes, the source %2")
            .arg(copy.size())
            .arg(source.size());
    for (const MapRange& range : atStart.ranges()) {
        const bool rescued = range.state == BlockState::finished;
        const QByteArray& expected = rescued ? old : source;
        for (qint64 i = range.pos; i < range.end(); ++i) {
            if (copy[i] != expected[i]) {
                return QStringLiteral("byte %1 of the range %2 to %3 ('%4' at the start): %5")
                    .arg(i)
                    .arg(range.pos)
                    .arg(range.end() - 1)
                    .arg(QLatin1Char("?*/-+"[static_cast<int>(range.state)]))
                    .arg(rescued ? "read again" : "not rescued");
            }
        }
    }
    return {};
}

// The reads that started inside a range the map called rescued, as "at 4000 (4000 to 10344)".
QStringList readsOfRescuedBytes(const QList<qint64>& positions, const RescueMap& atStart)
{
    QStringList wrong;
    for (const qint64 position : positions) {
        if (position >= atStart.size())
            continue;
        const MapRange range = atStart.rangeAt(position);
        if (range.state == BlockState::finished)
            wrong << QStringLiteral("at %1 (%2 to %3)")
                         .arg(position)
                         .arg(range.pos)
                         .arg(range.end() - 1);
    }
    return wrong;
}

// The rows of maps a rescue must refuse, for the engine and the window alike.
void addMapsToRefuse()
{
    QTest::addColumn<QByteArray>("mapText"); // empty: a folder stands where the map would be
    QTest::addColumn<int>("line"); // the line named, 0 for none
    QTest::addColumn<QStringList>("named"); // further words the sentence must hold
    QTest::newRow("of a larger source")
        << QByteArray("0 ? 1\n0 10346 +\n") << 0 << QStringList {"10346", "10345"};
    QTest::newRow("of a smaller source")
        << QByteArray("# Mapfile. Created by GNU ddrescue version 1.27\n"
                      "# current_pos  current_status  current_pass\n"
                      "0x00000000     ?               1\n"
                      "#      pos        size  status\n"
                      "0x00000000  0x00000400  +\n"
                      "0x00000400  0x00002000  ?\n")
        << 0 << QStringList {"9216", "10345"};
    QTest::newRow("of an empty source") << QByteArray("0 ? 1\n") << 0 << QStringList {"10345"};
    QTest::newRow("a line that is no range")
        << QByteArray("0 ? 1\n0 1000 +\nthis is not a range\n1000 9345 ?\n") << 3 << QStringList {};
    QTest::newRow("a gap between ranges")
        << QByteArray("# made by hand\n0 ? 1\n0 1000 +\n2000 8345 ?\n") << 4 << QStringList {};
    QTest::newRow("an unknown state")
        << QByteArray("0 ? 1\n0 1000 +\n1000 9345 x\n") << 3 << QStringList {};
    QTest::newRow("no status line")
        << QByteArray("# nothing but a comment\n") << 0 << QStringList {};
    QTest::newRow("not text") << QByteArray("\x7f"
                                            "ELF\x02\x01\x01\0\0\0",
        10) << 1 << QStringList {};
    QTest::newRow("a folder") << QByteArray() << 0 << QStringList {};
}

// Puts what the row says at mapPath.
bool placeMap(const QString& mapPath, const QByteArray& mapText)
{
    if (mapText.isEmpty())
        return QDir().mkdir(mapPath);
    return writeFile(mapPath, mapText);
}

// True when the sentence names the map, the line and what to do, as the row asks.
bool refusalSays(
    const QString& sentence, const QString& mapPath, int line, const QStringList& named)
{
    bool says = sentence.contains(QLatin1Char('"') + mapPath + QLatin1Char('"'))
        && sentence.contains(QLatin1String("Remove the map"))
        && sentence.contains(QLatin1String("choose another destination folder"))
        && !sentence.contains(QLatin1Char('\n'));
    if (line > 0) {
        says = says
            && sentence.contains(QRegularExpression(QStringLiteral("\\bline %1\\b").arg(line),
                QRegularExpression::CaseInsensitiveOption));
    }
    for (const QString& word : named)
        says = says && sentence.contains(word);
    if (!says)
        qWarning("The refusal says: %s", qPrintable(sentence));
    return says;
}

// The real window (RescueWindow), step by step, copying the file "source" into "rescued" in
// blocks of 100 bytes.
struct Window : RescueWindow
{
    Window()
    {
        form->setStepHook(everyStepShown(*form));
        form->setRegionalFormats(RegionalFormats(QLocale::c()));
        setBlock(100, false);
    }

    QString source() const { return dir.filePath(QStringLiteral("source")); }
    QString copy() const { return rescued(QStringLiteral("source")); }
    QString map() const { return copy() + QStringLiteral(".map"); }
};

// A small tmpfs mounted for as long as this lives: a disk that fills up.
class SmallDisk
{
public:
    SmallDisk(const QString& path, const QString& size)
        : path_(path)
    {
        if (::geteuid() != 0) {
            whyNot_ = QStringLiteral("mounting a tmpfs needs root");
            return;
        }
        QDir().mkpath(path);
        QProcess mount;
        mount.start(QStringLiteral("mount"),
            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                QStringLiteral("size=") + size, QStringLiteral("tmpfs"), path});
        mounted_ = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit
            && mount.exitCode() == 0;
        if (!mounted_)
            whyNot_ = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed()
                + mount.errorString();
    }
    ~SmallDisk()
    {
        if (!mounted_)
            return;
        if (QProcess::execute(QStringLiteral("umount"), {path_}) != 0)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), path_});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const { return mounted_; }
    QString whyNot() const { return whyNot_; }
    QString path() const { return path_; }

    bool grow(const QString& size)
    {
        return QProcess::execute(QStringLiteral("mount"),
                   {QStringLiteral("-o"), QStringLiteral("remount,size=") + size, path_})
            == 0;
    }

private:
    QString path_;
    bool mounted_ = false;
    QString whyNot_;
};

#define REQUIRE_SMALL_DISK(disk)                                                                   \
    REQUIRE_OR_SKIP((disk).isMounted(), QStringLiteral("No small disk here: ") + (disk).whyNot())

} // namespace

class ResumeTest : public QObject
{
    Q_OBJECT

private slots:
    void readsOnlyWhatTheMapDoesNotCallRescued_data();
    void readsOnlyWhatTheMapDoesNotCallRescued();
    void startsAfreshWhenNotResuming();
    void refusesAMapItCannotUse_data();
    void refusesAMapItCannotUse();
    void windowGoesOnFromTheMapOnlyWhenAsked_data();
    void windowGoesOnFromTheMapOnlyWhenAsked();
    void windowAsksBeforeReplacingACopyWithoutAMap_data();
    void windowAsksBeforeReplacingACopyWithoutAMap();
    void windowRefusesAMapItCannotUse_data();
    void windowRefusesAMapItCannotUse();
    void goesOnAfterTheDiskWasFull();
    void windowGoesOnAfterTheDiskWasFull();
    void windowAnswersWhileItReadsAMapOfMillionsOfRanges();
};

void ResumeTest::readsOnlyWhatTheMapDoesNotCallRescued_data()
{
    QTest::addColumn<int>("firstRunSteps"); // the map of a first run stopped after these steps
    QTest::addColumn<QString>("layout"); // or this map, when there was no first run
    QTest::newRow("stopped after its first block") << 1 << QString();
    QTest::newRow("stopped after 3 blocks") << 3 << QString();
    QTest::newRow("stopped after the last block") << 11 << QString();
    QTest::newRow("nothing rescued") << -1 << "?10345";
    QTest::newRow("rescued ranges inside blocks") << -1 << "+1 ?2499 +1277 ?1223 +1 ?5344";
    QTest::newRow("failed ranges between") << -1 << "+2000 *1000 ?1500 -500 +3000 /1000 ?1345";
    // The last untried byte comes before the end of the source.
    QTest::newRow("the end rescued already") << -1 << "?4000 +6345";
    QTest::newRow("one byte untried in the middle") << -1 << "+5000 ?1 +5344";
    QTest::newRow("everything rescued") << -1 << "+10345";
}

void ResumeTest::readsOnlyWhatTheMapDoesNotCallRescued()
{
    QFETCH(int, firstRunSteps);
    QFETCH(QString, layout);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = copyPath + QStringLiteral(".map");
    const QByteArray old = patternBytes(sourceSize, 1);

    if (firstRunSteps >= 0) {
        QVERIFY(writeFile(sourcePath, old));
        Rescue first;
        first.open({local(sourcePath), local(copyPath), blockSize, false});
        for (int step = 0; step < firstRunSteps; ++step)
            QVERIFY(first.step());
        first.finish();
    } else {
        // As a first run would have left them: the rescued bytes in the copy, which ends
        // with the last of them.
        const RescueMap map = mapOf(layout);
        QCOMPARE(map.size(), sourceSize);
        QByteArray copy;
        for (const MapRange& range : map.ranges()) {
            if (range.state == BlockState::finished) {
                copy.resize(range.end(), '\0');
                copy.replace(range.pos, range.size, old.mid(range.pos, range.size));
            }
        }
        QVERIFY(writeFile(copyPath, copy));
        saveMap(mapPath, map);
    }
    const QByteArray copyBefore = readFile(copyPath);
    const RescueMap atStart = readMap(mapPath).map;
    QCOMPARE(atStart.size(), sourceSize);
    // The source changes where nothing was rescued, so that bytes read from it show as its new
    // ones; where the map calls bytes rescued it stays, or the resume would rightly refuse the
    // copy as another file's.
    QByteArray changed = patternBytes(sourceSize, 2);
    for (const MapRange& range : atStart.ranges()) {
        if (range.state == BlockState::finished)
            changed.replace(range.pos, range.size, old.mid(range.pos, range.size));
    }
    QVERIFY(writeFile(sourcePath, changed));

    Rescue rescue;
    rescue.open({local(sourcePath), local(copyPath), blockSize, true});
    QVERIFY(rescue.resumed());
    QCOMPARE(rescue.rescuedAtStart(), atStart.bytes(BlockState::finished));
    QCOMPARE(rescue.map(), atStart);
    // Not emptied: what it held is still there (it may have grown to the source's size).
    QCOMPARE(readFile(copyPath).left(copyBefore.size()), copyBefore);

    QList<qint64> positions;
    bool more;
    do {
        more = rescue.step();
        positions << rescue.snapshot().position;
    } while (more && positions.size() < 1000);
    rescue.finish();

    // The block pass ends with a read that finds the end of the source; after a resume it
    // must not land in rescued bytes.
    const QStringList readAgain = readsOfRescuedBytes(positions, atStart);
    QVERIFY2(readAgain.isEmpty(), qPrintable("rescued bytes read again: " + readAgain.join(", ")));
    const QString differs = whereCopyDiffers(readFile(copyPath), atStart, old, changed);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    // Each byte not rescued was read once: the source reads well.
    QCOMPARE(rescue.snapshot().bytesRead, sourceSize - atStart.bytes(BlockState::finished));
    QCOMPARE(rescue.map(), mapOf(QStringLiteral("+10345")));
    // The map on disk is the rescue's last word.
    const Mapfile saved = readMap(mapPath);
    QCOMPARE(saved.map, rescue.map());
    QCOMPARE(saved.currentStatus, RescuePhase::finished);
}

void ResumeTest::startsAfreshWhenNotResuming()
{
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = copyPath + QStringLiteral(".map");
    QVERIFY(writeFile(sourcePath, patternBytes(sourceSize, 2)));
    // A copy and a map that claim everything rescued: left alone, they would be kept whole.
    QVERIFY(writeFile(copyPath, patternBytes(sourceSize, 1)));
    saveMap(mapPath, mapOf(QStringLiteral("+10345")));

    Rescue rescue;
    rescue.open({local(sourcePath), local(copyPath), blockSize, false});
    QVERIFY(!rescue.resumed());
    QCOMPARE(rescue.rescuedAtStart(), 0);
    QCOMPARE(QFileInfo(copyPath).size(), 0);
    QCOMPARE(readMap(mapPath).map, RescueMap(sourceSize));
    while (rescue.step()) { }
    rescue.finish();
    QCOMPARE(readFile(copyPath), patternBytes(sourceSize, 2));
    QCOMPARE(readMap(mapPath).map, mapOf(QStringLiteral("+10345")));
}

void ResumeTest::refusesAMapItCannotUse_data()
{
    addMapsToRefuse();
}

void ResumeTest::refusesAMapItCannotUse()
{
    QFETCH(QByteArray, mapText);
    QFETCH(int, line);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("copy"));
    const QString mapPath = copyPath + QStringLiteral(".map");
    QVERIFY(writeFile(sourcePath, patternBytes(sourceSize, 2)));
    const QByteArray copy = patternBytes(4321, 1);
    QVERIFY(writeFile(copyPath, copy));
    QVERIFY(placeMap(mapPath, mapText));
    const int descriptors = openDescriptors();

    Rescue rescue;
    QString sentence;
    try {
        rescue.open({local(sourcePath), local(copyPath), blockSize, true});
    } catch (const MapfileError& error) {
        sentence = QString::fromLocal8Bit(error.what());
        QCOMPARE(error.line(), line);
    } catch (const std::exception& error) {
        sentence = QString::fromLocal8Bit(error.what());
    }
    if (!mapText.isEmpty())
        QCOMPARE(readFile(mapPath), mapText);
    QVERIFY(QFileInfo(mapPath).isDir() == mapText.isEmpty());
    // A folder is no map: it must not count as no map either, or the copy is emptied.
    QCOMPARE(readFile(copyPath), copy);
    QVERIFY2(!sentence.isEmpty(), "the map was taken");
    QVERIFY(refusalSays(sentence, mapPath, line, named));
    QVERIFY(QDir(dir.path())
                .entryList({QStringLiteral("copy.map.new*")}, QDir::AllEntries | QDir::System)
                .isEmpty());
    QCOMPARE(openDescriptors(), descriptors);
}

void ResumeTest::windowGoesOnFromTheMapOnlyWhenAsked_data()
{
    QTest::addColumn<bool>("resume");
    QTest::newRow("resume from the map") << true;
    QTest::newRow("start afresh") << false;
}

void ResumeTest::windowGoesOnFromTheMapOnlyWhenAsked()
{
    QFETCH(bool, resume);
    Window window;
    const QByteArray old = patternBytes(1050, 1);
    // Changed past the bytes the first run rescues.
    const QByteArray changed = old.left(100) + patternBytes(1050, 2).mid(100);
    QVERIFY(writeFile(window.source(), old));
    window.controls().edFileName->setText(window.source());
    // Stop, posted before the first block is shown: the first run ends after that block.
    QMetaObject::invokeMethod(window.controls().btStart, &QPushButton::click, Qt::QueuedConnection);
    window.click();
    QCOMPARE(readFile(window.copy()), old.left(100));
    const RescueMap atStart = readMap(window.map()).map;
    QCOMPARE(atStart, mapOf(QStringLiteral("+100 ?950")));
    const int firstLines = window.log().size();

    QVERIFY(writeFile(window.source(), changed));
    window.controls().cbResume->setChecked(resume);
    window.click();

    QStringList expected {
        "Buffer size:100 bytes (0.10 kb.)", "Destination file:" + window.copy(), "Start time:T"};
    if (resume) {
        expected << "Resuming from the map: 100 bytes (9.52%) already rescued";
    }
    expected << "Total file size=10 blocks";
    if (!resume)
        expected << "The map of an earlier rescue was kept as \"" + window.map() + ".bak\".";
    expected << "End time:T"
             << "Total COPY TIME=T"
             << "Average rate:T"
             << "Rescued: 1050 bytes (100.00%)"
             << "Nothing was lost: every byte was rescued."
             << "-------------------------------"
             << "";
    QCOMPARE(withoutTimes(window.log().mid(firstLines)), expected);
    QCOMPARE(window.sink.beeps, 2);
    QCOMPARE(window.sink.errors, QStringList());
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    const QByteArray copy = readFile(window.copy());
    if (resume) {
        const QString differs = whereCopyDiffers(copy, atStart, old, changed);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    } else {
        QCOMPARE(copy, changed);
    }
    QCOMPARE(readMap(window.map()).map, mapOf(QStringLiteral("+1050")));
}

void ResumeTest::windowAsksBeforeReplacingACopyWithoutAMap_data()
{
    QTest::addColumn<QByteArray>("copy"); // in the destination folder, with no map
    QTest::addColumn<bool>("resume"); // "Resume" checked
    QTest::addColumn<bool>("answer"); // Yes to the question
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("replaced");
    const QByteArray another = patternBytes(2000, 7);
    QTest::newRow("another program's copy, kept") << another << true << false << true << false;
    QTest::newRow("another program's copy, replaced") << another << true << true << true << true;
    QTest::newRow("starting afresh, kept") << another << false << false << true << false;
    QTest::newRow("an empty copy") << QByteArray() << true << false << false << true;
}

// A copy without its map holds what nothing says was rescued: the window empties it only when
// the user says Yes, and No (the default) leaves it as it was, with nothing started.
void ResumeTest::windowAsksBeforeReplacingACopyWithoutAMap()
{
    QFETCH(QByteArray, copy);
    QFETCH(bool, resume);
    QFETCH(bool, answer);
    QFETCH(bool, asked);
    QFETCH(bool, replaced);
    Window window;
    const QByteArray source = patternBytes(1050, 1);
    QVERIFY(writeFile(window.source(), source));
    QVERIFY(writeFile(window.copy(), copy));
    window.controls().edFileName->setText(window.source());
    window.controls().cbResume->setChecked(resume);
    window.sink.answerYes = answer;
    window.click();

    const QString question
        = "\"" + window.copy() + "\" exists and has no map; replacing it empties it. Replace it?";
    QCOMPARE(window.sink.questions, asked ? QStringList {question} : QStringList());
    QCOMPARE(window.sink.errors, QStringList());
    QCOMPARE(readFile(window.copy()), replaced ? source : copy);
    QCOMPARE(QFileInfo::exists(window.map()), replaced);
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    if (!replaced) {
        QCOMPARE(window.log().last(),
            "Nothing was copied: \"" + window.copy() + "\" was left as it is.");
        QCOMPARE(window.sink.beeps, 0);
    }
}

void ResumeTest::windowRefusesAMapItCannotUse_data()
{
    addMapsToRefuse();
}

void ResumeTest::windowRefusesAMapItCannotUse()
{
    QFETCH(QByteArray, mapText);
    QFETCH(int, line);
    QFETCH(QStringList, named);
    Window window;
    const QByteArray source = patternBytes(sourceSize, 2);
    QVERIFY(writeFile(window.source(), source));
    window.controls().edFileName->setText(window.source());
    const QByteArray copy = patternBytes(4321, 1);
    QVERIFY(writeFile(window.copy(), copy));
    QVERIFY(placeMap(window.map(), mapText));
    const int descriptors = openDescriptors();
    window.click();

    QCOMPARE(readFile(window.copy()), copy);
    if (!mapText.isEmpty())
        QCOMPARE(readFile(window.map()), mapText);
    QCOMPARE(window.sink.errors.size(), 1);
    QVERIFY(refusalSays(window.sink.errors[0], window.map(), line, named));
    // The aborted state, as after any error: the caption says Stop until the next click.
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Stop"));
    QCOMPARE(window.sink.beeps, 0);
    QCOMPARE(withoutTimes(window.log()),
        (QStringList {"Buffer size:100 bytes (0.10 kb.)", "Destination file:" + window.copy(),
            "Start time:T"}));
    QCOMPARE(openDescriptors(), descriptors);

    // Doing what the sentence says: with the map gone, the next Start copies afresh once the
    // user says the copy, now without a map, may be replaced.
    if (mapText.isEmpty())
        QVERIFY(QDir().rmdir(window.map()));
    else
        QVERIFY(QFile::remove(window.map()));
    window.click(); // back to Start
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    window.sink.answerYes = true;
    window.click();
    QCOMPARE(window.sink.questions.size(), 1);
    QCOMPARE(window.sink.errors.size(), 1);
    QCOMPARE(window.sink.beeps, 1);
    QCOMPARE(readFile(window.copy()), source);
    QCOMPARE(readMap(window.map()).map, mapOf(QStringLiteral("+10345")));
}

// A source larger than the destination's disk, copied in blocks of 64 KiB: a write fails with
// the disk full. The map cannot be saved then either (its new version needs room beside the old
// one), which the rescue says; the map on disk stays whole and true. With room again, a resumed
// rescue ends with the whole source.
// Fills what is left of the disk under folder with a file of its own, as another program
// would; returns false when it could not.
bool fillDisk(const QString& folder)
{
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray chunk(4096, 'f');
    while (filler.write(chunk) == chunk.size()) { }
    return true;
}

// A copy that cannot fit on its disk is refused before anything is created; once there is
// room, the room is set aside at the start, so a disk that fills up later (another program
// writing) costs no write of the copy, only the map's save, which the user hears of; the next
// run goes on from the last map saved.
void ResumeTest::goesOnAfterTheDiskWasFull()
{
    QTemporaryDir dir;
    SmallDisk disk(dir.filePath(QStringLiteral("small")), QStringLiteral("256k"));
    REQUIRE_SMALL_DISK(disk);
    const QByteArray source = patternBytes(1024 * 1024 + 17, 3);
    const QString sourcePath = dir.filePath(QStringLiteral("source"));
    const QString copyPath = dir.filePath(QStringLiteral("small/copy"));
    const QString mapPath = copyPath + QStringLiteral(".map");
    QVERIFY(writeFile(sourcePath, source));
    const int descriptors = openDescriptors();

    Rescue refused;
    try {
        refused.open({local(sourcePath), local(copyPath), 65536, true});
        QFAIL("A copy larger than its disk was begun");
    } catch (const IoError& error) {
        QCOMPARE(error.code(), ENOSPC);
        QCOMPARE(QString::fromLocal8Bit(error.what()),
            "Cannot rescue into \"" + copyPath
                + "\": the copy needs 1.1 MiB more on its disk, "
                  "and 256.0 KiB are free there. Free some room, or choose a folder on another "
                  "disk.");
    }
    QCOMPARE(openDescriptors(), descriptors);
    QVERIFY(!QFileInfo::exists(copyPath));
    QVERIFY(!QFileInfo::exists(mapPath));

    QVERIFY(disk.grow(QStringLiteral("1200k")));
    Rescue rescue;
    rescue.open({local(sourcePath), local(copyPath), 65536, true});
    QVERIFY(rescue.step());
    QVERIFY(fillDisk(disk.path()));
    QString failure;
    try {
        while (rescue.step()) { }
        rescue.finish();
    } catch (const IoError& error) {
        QCOMPARE(error.code(), ENOSPC);
        failure = QString::fromLocal8Bit(error.what());
    }
    QVERIFY2(failure.startsWith("Cannot save \"" + mapPath + "\"")
            && failure.endsWith(QLatin1String(": No space left on device")),
        qPrintable(failure));
    rescue.closeAfterError();
    QCOMPARE(openDescriptors(), descriptors);
    QVERIFY(QDir(dir.filePath(QStringLiteral("small")))
                .entryList({QStringLiteral("copy.map.new*")}, QDir::AllEntries | QDir::System)
                .isEmpty());
    // Every block reached the copy; the map on the disk is the last one saved, and calls
    // rescued only what the copy holds.
    QCOMPARE(readFile(copyPath), source);
    const Mapfile atFull = readMap(mapPath);
    QCOMPARE(atFull.map.size(), source.size());
    QVERIFY(atFull.map.bytes(BlockState::finished) < source.size());

    QVERIFY(QFile::remove(disk.path() + QStringLiteral("/filler")));
    Rescue again;
    again.open({local(sourcePath), local(copyPath), 65536, true});
    QVERIFY(again.resumed());
    while (again.step()) { }
    again.finish();
    QCOMPARE(readFile(copyPath), source);
    QCOMPARE(readMap(mapPath).map, mapOf(QStringLiteral("+1048593")));
    QCOMPARE(openDescriptors(), descriptors);
}

// A destination too small for the copy: Start says so with the room needed and free, creates
// nothing, and once there is room, Start goes on and ends with the whole source.
void ResumeTest::windowGoesOnAfterTheDiskWasFull()
{
    Window window;
    const QString folder = window.dir.filePath(QStringLiteral("small"));
    SmallDisk disk(folder, QStringLiteral("256k"));
    REQUIRE_SMALL_DISK(disk);
    const QByteArray source = patternBytes(1024 * 1024 + 17, 3);
    QVERIFY(writeFile(window.source(), source));
    window.controls().edFileName->setText(window.source());
    window.controls().edDestFile->setText(folder);
    window.controls().seBuf->setValue(64);
    window.controls().cbkb->setChecked(true);
    window.form->setStepHook({});
    const QString copyPath = folder + QStringLiteral("/source");
    const QString mapPath = copyPath + QStringLiteral(".map");
    const int descriptors = openDescriptors();
    window.click();

    QCOMPARE(window.sink.errors,
        QStringList {"Cannot rescue into \"" + copyPath
            + "\": the copy needs 1.1 MiB more on its disk, and 256.0 KiB are free there. Free "
              "some room, or choose a folder on another disk."});
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Stop"));
    QCOMPARE(window.sink.beeps, 0);
    QCOMPARE(openDescriptors(), descriptors);
    QVERIFY(!QFileInfo::exists(copyPath));
    QVERIFY(!QFileInfo::exists(mapPath));

    QVERIFY(disk.grow(QStringLiteral("16m")));
    window.click(); // back to Start
    window.click();
    QCOMPARE(window.sink.errors.size(), 1);
    QCOMPARE(window.sink.beeps, 1);
    QCOMPARE(readFile(copyPath), source);
    QCOMPARE(readMap(mapPath).map.bytes(BlockState::finished), source.size());
    QCOMPARE(openDescriptors(), descriptors);
}

// A map of 5,000,000 ranges takes seconds to read: the worker reads it while the window keeps
// answering, and the strip counts the ranges read.
void ResumeTest::windowAnswersWhileItReadsAMapOfMillionsOfRanges()
{
    Window window;
    window.form->setStepHook({});
    // Rescued and bad bytes in turn, one byte each, then 64 KiB not tried; the rescued bytes
    // are zeros in the source and in the copy.
    constexpr qint64 ranges = 5'000'000;
    constexpr qint64 tail = 64 * 1024;
    QByteArray bytes(ranges + tail, '\0');
    bytes.replace(ranges, tail, patternBytes(tail, 3));
    QVERIFY(writeFile(window.source(), bytes));
    QVERIFY(writeFile(window.copy(), QByteArray(ranges + tail, '\0')));
    {
        std::vector<MapRange> list;
        list.reserve(ranges + 1);
        for (qint64 at = 0; at < ranges; ++at)
            list.push_back({at, 1, at % 2 == 0 ? BlockState::finished : BlockState::badSector});
        list.push_back({ranges, tail, BlockState::nonTried});
        Mapfile earlier;
        earlier.map = RescueMap::fromRanges(list);
        mapfile::save(local(window.map()), earlier);
    }
    window.controls().edFileName->setText(window.source());
    window.controls().cbResume->setChecked(true);

    // A timer of the window's thread notes the longest time the window left it waiting, and
    // what the strip said while the map was read.
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QStringList counts;
    const QRegularExpression reading(QStringLiteral("^Reading the map \\(([0-9,]+) ranges\\)"));
    QTimer ticker;
    ticker.setInterval(10);
    // Until the rescue has opened: the report at its end is another matter.
    bool opening = true;
    qint64 longestGapAfter = 0;
    connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        (opening ? longestGap : longestGapAfter)
            = std::max(opening ? longestGap : longestGapAfter, now - lastTick);
        lastTick = now;
        const QRegularExpressionMatch found = reading.match(window.controls().lbrate->text());
        if (found.hasMatch() && (counts.isEmpty() || counts.last() != found.captured(1)))
            counts << found.captured(1);
    });
    window.controls().btStart->click();
    clock.start();
    ticker.start();
    QVERIFY(window.form->isCopying());
    // Stopped once it has opened: the rescue would go on to the bad bytes.
    QVERIFY(QTest::qWaitFor(
        [&] { return window.log().join('\n').contains(QStringLiteral("Resuming from the map")); },
        120000));
    opening = false;
    window.controls().btStart->click();
    QVERIFY(QTest::qWaitFor([&] { return !window.form->isCopying(); }, 60000));
    ticker.stop();
    qInfo("The window's longest time without answering its timer: %lld ms while the rescue "
          "opened, %lld ms after; the strip counted %s",
        longestGap, longestGapAfter, qPrintable(counts.join(QStringLiteral(" "))));
    QVERIFY2(
        longestGap < windowAnswersWithinMs, qPrintable(QStringLiteral("%1 ms").arg(longestGap)));
    QCOMPARE(window.sink.errors, QStringList());
    // The count rose as the map was read, up to its every range line.
    QVERIFY2(counts.size() >= 2, qPrintable(counts.join(QStringLiteral(" "))));
    qint64 before = 0;
    for (const QString& count : counts) {
        const qint64 read = QString(count).remove(QLatin1Char(',')).toLongLong();
        QVERIFY2(read > before, qPrintable(counts.join(QStringLiteral(" "))));
        before = read;
    }
    QVERIFY(before <= ranges + 1);
}

QTEST_MAIN(ResumeTest)
#include "tst_resume.moc"
