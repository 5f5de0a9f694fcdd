// Used space first, end to end: real filesystem images made by their own tools, their files
// marked sector by sector and put late in the filesystem, rescued through a source whose reads
// of chosen pages really fail, with the real look at the copy. After every step the test keeps
// the stage and what the map says is tried, and reads that log as the order of the reads.

#include "byte_ranges.h"
#include "damaged_media.h"
#include "disk_room.h"
#include "filesystem_images.h"
#include "first_domain.h"
#include "map_truth.h"
#include "mapfile.h"
#include "probe_filesystems.h"
#include "rescue.h"
#include "temporary_files.h"

#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>

using namespace filesystem_images;

namespace {

using namespace byte_ranges;

constexpr int blockSize = 65536;
constexpr qint64 page = DamagedMedia::pageSize;

Ranges clipped(const Ranges& ranges, qint64 size)
{
    return subtract(ranges, {{size, std::numeric_limits<std::int64_t>::max() - size}});
}

const char* stageName(RescueStage stage)
{
    switch (stage) {
    case RescueStage::opening:
        return "opening";
    case RescueStage::readingMap:
        return "reading the map";
    case RescueStage::readingFilesystem:
        return "reading the filesystem";
    case RescueStage::firstFiles:
        return "files chosen first";
    case RescueStage::usedSpace:
        return "used space";
    case RescueStage::blockPass:
        return "block pass";
    case RescueStage::freeSpace:
        return "free space";
    case RescueStage::skippedAreas:
        return "skipped areas";
    case RescueStage::trimming:
        return "trimming";
    case RescueStage::scraping:
        return "scraping";
    case RescueStage::retrying:
        return "retrying";
    case RescueStage::done:
        return "done";
    }
    return "?";
}

// Every look at the copy a rescue made: what they read, and what the last one found.
struct Looks
{
    Ranges read;
    FilesystemProbe last;
    int count = 0;
};

// The program's look at the copy, kept in looks as it is made.
ProbeFilesystems recordingLook(
    const std::shared_ptr<Looks>& looks, std::vector<std::string> firstPaths = {})
{
    return [looks, firstPaths](
               const std::string& copyPath, std::int64_t sourceLength, std::stop_token stop) {
        UsedSpaceOptions options;
        options.stop = stop;
        options.firstPaths = firstPaths;
        FilesystemProbe found = probeFilesystems(copyPath, sourceLength, options);
        looks->read = unite(looks->read, found.read);
        looks->last = found;
        ++looks->count;
        return found;
    };
}

// The bytes a rescue may read before the free space: what the looks read, the filesystems'
// structures and their used blocks, within the source.
Ranges usedSpaceOf(const Looks& looks, qint64 size)
{
    return clipped(unite(unite(looks.read, looks.last.metadata), looks.last.used), size);
}

// One step of a rescue: the stage it showed after the step, and what the map called tried
// after it and newly so.
struct StepRecord
{
    RescueStage stage;
    Ranges newlyTried;
    Ranges triedAfter;
};

struct ReadLog
{
    Ranges triedAtStart;
    QList<StepRecord> steps;

    const Ranges& triedBefore(int step) const
    {
        return step == 0 ? triedAtStart : steps[step - 1].triedAfter;
    }
};

// One step of rescue, kept in log; returns what step() returned.
bool stepAndLog(Rescue& rescue, ReadLog& log)
{
    if (log.steps.isEmpty() && log.triedAtStart.empty())
        log.triedAtStart = triedIn(rescue.map());
    const bool more = rescue.step();
    Ranges after = triedIn(rescue.map());
    Ranges newly = subtract(after, log.triedBefore(int(log.steps.size())));
    log.steps.push_back({rescue.snapshot().stage, std::move(newly), std::move(after)});
    return more;
}

// Runs the rescue to its end, logging each step, and finishes it. False when it did not end.
bool rescueToTheEnd(Rescue& rescue, ReadLog& log)
{
    for (int steps = 0; steps < 200'000; ++steps)
        if (!stepAndLog(rescue, log)) {
            rescue.finish();
            return true;
        }
    rescue.finish();
    return false;
}

// The log against the used space first: no byte outside usedSpace is read before the first step
// of the free space, and before that step every sector of every file (sector → file id) and
// every structure the look reported is tried. An empty string when it holds, else where not.
QString orderDisagreement(const ReadLog& log, const Ranges& usedSpace,
    const QMap<qint64, int>& fileSectors, const Ranges& structures)
{
    int firstFree = int(log.steps.size());
    int firstOutside = int(log.steps.size());
    for (int i = 0; i < log.steps.size(); ++i) {
        if (firstFree == log.steps.size() && log.steps[i].stage == RescueStage::freeSpace)
            firstFree = i;
        if (firstOutside == log.steps.size()
            && !subtract(log.steps[i].newlyTried, usedSpace).empty())
            firstOutside = i;
    }
    if (firstOutside < firstFree)
        return QStringLiteral("step %1 (%2) read %3, outside the used space, before the free space")
            .arg(firstOutside)
            .arg(stageName(log.steps[firstOutside].stage))
            .arg(describe(subtract(log.steps[firstOutside].newlyTried, usedSpace)));
    const Ranges& tried = log.triedBefore(firstFree);
    const QString when = firstFree < log.steps.size()
        ? QStringLiteral("before step %1, the free space's first").arg(firstFree)
        : QStringLiteral("by the end");
    for (auto it = fileSectors.begin(); it != fileSectors.end(); ++it)
        if (!covers(tried, it.key() * sectorSize, sectorSize))
            return QStringLiteral("sector %1 of file %2 was not tried %3")
                .arg(it.key())
                .arg(it.value())
                .arg(when);
    const Ranges untried = subtract(structures, tried);
    if (!untried.empty())
        return QStringLiteral("the filesystems' structures at %1 were not tried %2")
            .arg(describe(untried), when);
    return {};
}

// An image made once for the whole program, with what it holds.
struct BuiltImage
{
    QString path;
    QList<Volume> volumes;
    QByteArray bytes;
    QMap<qint64, int> fileSectors; // sector → file id
    FilesystemProbe intact; // the look at the image itself
    Ranges blindRead; // what the look reads of a copy of the same size that is all zeros
    QList<DamagedMedia::Range> bad; // a page inside a file, a page of free space
};

// A page all of whose sectors are of file id, from the middle of the file on, not a structure.
std::optional<qint64> pageInsideFile(const BuiltImage& image, int id)
{
    QList<qint64> sectors;
    for (auto it = image.fileSectors.begin(); it != image.fileSectors.end(); ++it)
        if (it.value() == id)
            sectors << it.key();
    for (qsizetype i = sectors.size() / 2; i < sectors.size(); ++i) {
        const qint64 start = sectors[i] * sectorSize / page * page;
        const Ranges structures = clipped(image.intact.metadata, image.bytes.size());
        bool whole = subtract({{start, page}}, structures) == Ranges {{start, page}};
        for (qint64 sector = start / sectorSize; whole && sector < (start + page) / sectorSize;
             ++sector)
            whole = image.fileSectors.value(sector, -1) == id;
        if (whole)
            return start;
    }
    return std::nullopt;
}

// A page in the middle of the last stretch of at least four pages that the filesystems do not
// use and no look reads: neither the first one, at a copy that is all zeros, nor the last.
std::optional<qint64> pageOfFreeSpace(const BuiltImage& image)
{
    const qint64 size = image.bytes.size();
    const Ranges taken = unite(
        unite(unite(image.intact.read, image.blindRead), image.intact.metadata), image.intact.used);
    std::optional<qint64> found;
    for (const ByteRange& free : subtract({{0, size}}, taken)) {
        const qint64 start = (free.pos + free.size / 2) / page * page;
        if (free.size >= 4 * page)
            found = start;
    }
    return found;
}

} // namespace

// The rescue reads the filesystems' structures and used blocks before their free space, and
// whatever it reads first, the copy ends the same as any rescue's.
class UsedSpaceFirstTest : public QObject
{
    Q_OBJECT

private slots:
    void usedSpaceIsReadBeforeTheFreeSpace_data() { kinds(); }
    void usedSpaceIsReadBeforeTheFreeSpace();
    void freeSpaceLeftOut_data() { kinds(); }
    void freeSpaceLeftOut();
    void resumesInTheUsedSpace_data() { kinds(); }
    void resumesInTheUsedSpace();
    void chosenFileIsReadBeforeEverythingElse_data() { kinds(); }
    void chosenFileIsReadBeforeEverythingElse();
    void sourceWithoutFilesystemIsReadInOrder();
    void countsEachFailedBlockOnce_data();
    void countsEachFailedBlockOnce();
    void stoppedCopyIsWhatWasRead_data();
    void stoppedCopyIsWhatWasRead();

private:
    static void kinds();
    const BuiltImage* image(Kind kind);
    Rescue::Settings settingsFor(
        const DamagedMedia& media, const QString& copy, const std::shared_ptr<Looks>& looks) const;

    QTemporaryDir images_;
    std::map<Kind, std::unique_ptr<BuiltImage>> built_;
};

void UsedSpaceFirstTest::kinds()
{
    addKindRows();
}

// The image of kind, its files put late, made on first use; null when a tool failed.
const BuiltImage* UsedSpaceFirstTest::image(Kind kind)
{
    if (const auto found = built_.find(kind); found != built_.end())
        return found->second.get();
    auto image = std::make_unique<BuiltImage>();
    const QString work = images_.filePath(QString::number(int(kind)));
    QDir().mkpath(work);
    image->path = work + QStringLiteral("/disk.img");
    image->volumes = makeImage(kind, image->path, work, Placement::late);
    image->bytes = readFile(image->path);
    image->fileSectors = scanMarkers(image->path);
    image->intact = probeFilesystems(image->path.toStdString());
    const QString zeros = work + QStringLiteral("/zeros.img");
    QFile blank(zeros);
    if (blank.open(QIODevice::WriteOnly) && blank.resize(image->bytes.size())) {
        blank.close();
        image->blindRead = probeFilesystems(zeros.toStdString()).read;
    }
    const std::optional<qint64> inFile = pageInsideFile(*image, image->volumes.value(0).idBase + 1);
    const std::optional<qint64> inFreeSpace = pageOfFreeSpace(*image);
    if (image->volumes.isEmpty() || image->fileSectors.isEmpty() || !image->intact.complete()
        || !inFile || !inFreeSpace) {
        qWarning(
            "The image of kind %d could not be made: %s", int(kind), image->intact.failure.c_str());
        built_[kind] = nullptr;
        return nullptr;
    }
    image->bad = {{*inFile, page}, {*inFreeSpace, page}};
    qInfo("Files from sector %lld to %lld of %lld; bad pages at %lld (in file %d) and %lld",
        image->fileSectors.firstKey(), image->fileSectors.lastKey(),
        qint64(image->bytes.size()) / sectorSize, *inFile, image->volumes.value(0).idBase + 1,
        *inFreeSpace);
    return (built_[kind] = std::move(image)).get();
}

Rescue::Settings UsedSpaceFirstTest::settingsFor(
    const DamagedMedia& media, const QString& copy, const std::shared_ptr<Looks>& looks) const
{
    Rescue::Settings settings;
    settings.sourcePath = media.path().toStdString();
    settings.copyPath = copy.toStdString();
    settings.blockSize = blockSize;
    settings.resume = false;
    settings.usedSpaceFirst = true;
    settings.copyFreeSpace = true;
    settings.lookAtCopy = recordingLook(looks);
    return settings;
}

#define REQUIRE_IMAGE_TOOLS(kind)                                                                  \
    do {                                                                                           \
        for (const QString& name : toolsFor(kind, Placement::late))                                \
            REQUIRE_TOOLS(name);                                                                   \
    } while (false)

void UsedSpaceFirstTest::usedSpaceIsReadBeforeTheFreeSpace()
{
    QFETCH(Kind, kind);
    REQUIRE_IMAGE_TOOLS(kind);
    const BuiltImage* built = image(kind);
    QVERIFY(built);
    QTemporaryDir dir;
    DamagedMedia media(dir.path(), built->path, built->bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const auto looks = std::make_shared<Looks>();

    Rescue rescue;
    rescue.open(settingsFor(media, copy, looks));
    ReadLog log;
    QVERIFY(rescueToTheEnd(rescue, log));

    QCOMPARE(looks->last.filesystems, built->volumes.size());
    QVERIFY(looks->count >= 2);
    QCOMPARE(log.steps.first().stage, RescueStage::readingFilesystem);
    QVERIFY(std::any_of(log.steps.begin(), log.steps.end(),
        [](const StepRecord& step) { return step.stage == RescueStage::usedSpace; }));
    const QString wrongOrder = orderDisagreement(log, usedSpaceOf(*looks, built->bytes.size()),
        built->fileSectors, clipped(looks->last.metadata, built->bytes.size()));
    QVERIFY2(wrongOrder.isEmpty(), qPrintable(wrongOrder));
    // The look reads the filesystems' structures, not their free space: a little beyond them
    // (a partition table's gap, a boot sector's neighbours) but no more than 1 MiB a filesystem.
    const Ranges beyond = subtract(clipped(looks->read, built->bytes.size()),
        clipped(unite(looks->last.metadata, looks->last.used), built->bytes.size()));
    QVERIFY2(bytesIn(beyond) <= built->volumes.size() * (1 << 20),
        qPrintable(QStringLiteral("the look read %1 bytes beyond the used space: %2")
                       .arg(bytesIn(beyond))
                       .arg(describe(beyond))));
    // The free space was read after all.
    QVERIFY(std::any_of(log.steps.begin(), log.steps.end(),
        [](const StepRecord& step) { return step.stage == RescueStage::freeSpace; }));
    const QString wrong = rescueDisagreement(
        rescue.map(), readFile(copy), SourceTruth(built->bytes, media), rescue.sectorSize());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// A file named first, late in the filesystem, with the real look finding it: every sector of it
// is read before any byte that neither a look read nor the file needs, and once the rescue has
// ended the copy holds it and COPY.first.map says where it lies.
void UsedSpaceFirstTest::chosenFileIsReadBeforeEverythingElse()
{
    QFETCH(Kind, kind);
    REQUIRE_IMAGE_TOOLS(kind);
    const BuiltImage* built = image(kind);
    QVERIFY(built);
    QTemporaryDir dir;
    DamagedMedia media(dir.path(), built->path, built->bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const auto looks = std::make_shared<Looks>();
    // The small file in the folder of the last filesystem: /SUB/D.BIN, after "Partition 2" on
    // the partitioned image.
    const Volume& last = built->volumes.last();
    const int id = last.idBase + 7;
    const std::string path
        = (built->volumes.size() > 1 ? "Partition " + std::to_string(built->volumes.size())
                                     : std::string())
        + "/SUB/D.BIN";
    Rescue::Settings settings = settingsFor(media, copy, looks);
    settings.firstPaths = {path};
    settings.lookAtCopy = recordingLook(looks, settings.firstPaths);

    Rescue rescue;
    rescue.open(settings);
    ReadLog log;
    QVERIFY(rescueToTheEnd(rescue, log));

    QVERIFY2(looks->last.firstNotFound.empty(),
        looks->last.firstNotFound.empty() ? "" : looks->last.firstNotFound.front().c_str());
    Ranges fileBytes;
    for (auto it = built->fileSectors.begin(); it != built->fileSectors.end(); ++it)
        if (it.value() == id)
            fileBytes.push_back({it.key() * sectorSize, sectorSize});
    fileBytes = unite(std::move(fileBytes));
    QVERIFY(!fileBytes.empty());
    QVERIFY2(covers(looks->last.first, fileBytes), qPrintable(describe(fileBytes)));

    const qint64 size = built->bytes.size();
    const Ranges allowed = clipped(unite(looks->read, looks->last.first), size);
    int firstOutside = int(log.steps.size());
    for (int i = 0; i < log.steps.size() && firstOutside == log.steps.size(); ++i)
        if (!subtract(log.steps[i].newlyTried, allowed).empty())
            firstOutside = i;
    QVERIFY2(firstOutside < log.steps.size(), "the rescue read nothing but the chosen file");
    QVERIFY2(covers(log.triedBefore(firstOutside), fileBytes),
        qPrintable(QStringLiteral("step %1 (%2) read %3 before the chosen file was whole: %4 "
                                  "not tried yet")
                       .arg(firstOutside)
                       .arg(stageName(log.steps[firstOutside].stage))
                       .arg(describe(subtract(log.steps[firstOutside].newlyTried, allowed)))
                       .arg(describe(subtract(fileBytes, log.triedBefore(firstOutside))))));

    const QByteArray copied = readFile(copy);
    for (const ByteRange& range : fileBytes)
        QVERIFY(copied.mid(range.pos, range.size) == built->bytes.mid(range.pos, range.size));
    const std::optional<SavedFirstDomain> saved
        = readFirstDomain(copy.toStdString(), std::int64_t(size));
    QVERIFY(saved);
    QVERIFY2(covers(saved->ranges, fileBytes), qPrintable(describe(saved->ranges)));
    const QString wrong = rescueDisagreement(
        rescue.map(), copied, SourceTruth(built->bytes, media), rescue.sectorSize());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void UsedSpaceFirstTest::freeSpaceLeftOut()
{
    QFETCH(Kind, kind);
    REQUIRE_IMAGE_TOOLS(kind);
    const BuiltImage* built = image(kind);
    QVERIFY(built);
    QTemporaryDir dir;
    DamagedMedia media(dir.path(), built->path, built->bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const auto looks = std::make_shared<Looks>();
    Rescue::Settings settings = settingsFor(media, copy, looks);
    settings.copyFreeSpace = false;

    Rescue rescue;
    rescue.open(settings);
    ReadLog log;
    QVERIFY(rescueToTheEnd(rescue, log));

    QCOMPARE(log.steps.last().stage, RescueStage::done);
    for (const StepRecord& step : log.steps)
        QVERIFY2(step.stage != RescueStage::freeSpace && step.stage != RescueStage::blockPass,
            stageName(step.stage));
    const qint64 size = built->bytes.size();
    const Ranges usedSpace = usedSpaceOf(*looks, size);
    const QString wrongOrder = orderDisagreement(
        log, usedSpace, built->fileSectors, clipped(looks->last.metadata, size));
    QVERIFY2(wrongOrder.isEmpty(), qPrintable(wrongOrder));

    // Every sector of every file is in the copy, but those that cannot be read.
    const QByteArray copied = readFile(copy);
    QCOMPARE(copied.size(), size);
    const SourceTruth truth(built->bytes, media);
    const Ranges bad = inState(rescue.map(), BlockState::badSector);
    int unreadable = 0;
    for (auto it = built->fileSectors.begin(); it != built->fileSectors.end(); ++it) {
        const qint64 at = it.key() * sectorSize;
        if (truth.isReadable(at, sectorSize)) {
            QVERIFY2(copied.mid(at, sectorSize) == built->bytes.mid(at, sectorSize),
                qPrintable(QStringLiteral("sector %1 of file %2").arg(it.key()).arg(it.value())));
        } else {
            ++unreadable;
            QVERIFY2(covers(bad, at, sectorSize),
                qPrintable(QStringLiteral("sector %1 is not bad in the map").arg(it.key())));
            QCOMPARE(copied.mid(at, sectorSize), QByteArray(sectorSize, '\0'));
        }
    }
    QCOMPARE(unreadable, page / sectorSize);

    // The free space is exactly what stays non-tried, and the log says how much it is.
    const Ranges triedOutside = subtract(triedIn(rescue.map()), usedSpace);
    QVERIFY2(triedOutside.empty(), qPrintable(describe(triedOutside)));
    const qint64 freeBytes = size - bytesIn(usedSpace);
    QVERIFY(freeBytes > 0);
    const DamagedMedia::Range freePage = built->bad.last();
    QVERIFY(covers(inState(rescue.map(), BlockState::nonTried), freePage.offset, freePage.length));
    QCOMPARE(rescue.map().bytes(BlockState::nonTried), freeBytes);
    const std::vector<std::string>& lines = rescue.usedSpaceLines();
    const std::string leftOut = "The free space was left out, as \"Copy free space\" is off: "
        + byteCountText(freeBytes) + " not read, kept as not tried in the map.";
    QVERIFY2(std::count(lines.begin(), lines.end(), leftOut) == 1, leftOut.c_str());

    // The used space for GNU ddrescue's -m: every file's sectors, and the structures.
    const Mapfile domain = mapfile::read(Rescue::usedMapPathFor(copy.toStdString()));
    QCOMPARE(domain.map.size(), size);
    const Ranges finished = inState(domain.map, BlockState::finished);
    QCOMPARE(bytesIn(finished) + domain.map.bytes(BlockState::nonTried), size);
    for (auto it = built->fileSectors.begin(); it != built->fileSectors.end(); ++it)
        QVERIFY2(covers(finished, it.key() * sectorSize, sectorSize),
            qPrintable(QStringLiteral("sector %1 of file %2").arg(it.key()).arg(it.value())));
    const Ranges structuresLeft = subtract(clipped(looks->last.metadata, size), finished);
    QVERIFY2(structuresLeft.empty(), qPrintable(describe(structuresLeft)));
}

void UsedSpaceFirstTest::resumesInTheUsedSpace()
{
    QFETCH(Kind, kind);
    REQUIRE_IMAGE_TOOLS(kind);
    const BuiltImage* built = image(kind);
    QVERIFY(built);
    QTemporaryDir dir;
    DamagedMedia media(dir.path(), built->path, built->bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    QDir().mkpath(dir.filePath(QStringLiteral("whole")));
    const QString wholeCopy = dir.filePath(QStringLiteral("whole/copy.img"));

    Rescue whole;
    whole.open(settingsFor(media, wholeCopy, std::make_shared<Looks>()));
    ReadLog wholeLog;
    QVERIFY(rescueToTheEnd(whole, wholeLog));

    Rescue::Settings settings = settingsFor(media, copy, std::make_shared<Looks>());
    settings.resume = true;
    {
        Rescue first;
        first.open(settings);
        QVERIFY(!first.resumed());
        ReadLog log;
        while (stepAndLog(first, log) && first.snapshot().stage != RescueStage::usedSpace) { }
        for (int more = 0; more < 3; ++more)
            stepAndLog(first, log);
        QCOMPARE(first.snapshot().stage, RescueStage::usedSpace);
        first.finish();
        // Part-way: files are still to be read.
        const Ranges& tried = log.steps.last().triedAfter;
        QVERIFY(std::any_of(built->fileSectors.keyBegin(), built->fileSectors.keyEnd(),
            [&](qint64 sector) { return !covers(tried, sector * sectorSize, sectorSize); }));
    }

    const auto looks = std::make_shared<Looks>();
    settings.lookAtCopy = recordingLook(looks);
    Rescue second;
    second.open(settings);
    QVERIFY(second.resumed());
    QVERIFY(second.rescuedAtStart() > 0);
    ReadLog log;
    QVERIFY(rescueToTheEnd(second, log));

    // It went on in the used space, before the free space.
    const qint64 size = built->bytes.size();
    const QString wrongOrder = orderDisagreement(
        log, usedSpaceOf(*looks, size), built->fileSectors, clipped(looks->last.metadata, size));
    QVERIFY2(wrongOrder.isEmpty(), qPrintable(wrongOrder));
    QVERIFY(QFile::exists(QString::fromStdString(Rescue::usedMapPathFor(copy.toStdString()))));
    // It ends where a rescue that was never stopped ends.
    QVERIFY(readFile(copy) == readFile(wholeCopy));
    QVERIFY(second.map().ranges() == whole.map().ranges());
    const QString wrong = rescueDisagreement(
        second.map(), readFile(copy), SourceTruth(built->bytes, media), second.sectorSize());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void UsedSpaceFirstTest::sourceWithoutFilesystemIsReadInOrder()
{
    QTemporaryDir dir;
    const qint64 size = 4 << 20;
    const QByteArray source = patternBytes(size, 61);
    QVERIFY(writeFile(dir.filePath(QStringLiteral("source.bin")), source));
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const auto looks = std::make_shared<Looks>();
    Rescue::Settings settings;
    settings.sourcePath = dir.filePath(QStringLiteral("source.bin")).toStdString();
    settings.copyPath = copy.toStdString();
    settings.blockSize = blockSize;
    settings.resume = false;
    settings.lookAtCopy = recordingLook(looks);

    Rescue rescue;
    rescue.open(settings);
    ReadLog log;
    QVERIFY(rescueToTheEnd(rescue, log));

    QCOMPARE(looks->last.filesystems, 0);
    QVERIFY(!looks->read.empty());
    // The look first, then every block in order: each step's bytes after the one before's.
    int step = 0;
    while (step < log.steps.size() && log.steps[step].stage == RescueStage::readingFilesystem)
        ++step;
    QVERIFY(step < log.steps.size());
    qint64 readUpTo = 0;
    for (; step < log.steps.size(); ++step) {
        const StepRecord& record = log.steps[step];
        QVERIFY2(record.stage == RescueStage::blockPass || record.stage == RescueStage::done,
            stageName(record.stage));
        if (record.newlyTried.empty())
            continue;
        QVERIFY2(record.newlyTried.front().pos >= readUpTo,
            qPrintable(QStringLiteral("step %1 read %2 after %3")
                           .arg(step)
                           .arg(describe(record.newlyTried))
                           .arg(readUpTo)));
        readUpTo = record.newlyTried.back().end();
    }
    QCOMPARE(log.steps.last().triedAfter, (Ranges {{0, size}}));
    const std::vector<std::string>& lines = rescue.usedSpaceLines();
    QCOMPARE(std::count(lines.begin(), lines.end(),
                 std::string("No filesystem was found on the source, so it is read in order.")),
        1);
    QVERIFY(!QFileInfo::exists(QString::fromStdString(Rescue::usedMapPathFor(copy.toStdString()))));
    QVERIFY(readFile(copy) == source);
}

void UsedSpaceFirstTest::countsEachFailedBlockOnce_data()
{
    using Bad = QList<DamagedMedia::Range>;
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<Bad>("bad");
    const qint64 mib = 1 << 20;
    QTest::newRow("all unreadable, 1 MiB in 100 KiB") << mib << 102400 << Bad {{0, mib}};
    QTest::newRow("all unreadable, 1 MiB in 64 KiB") << mib << 65536 << Bad {{0, mib}};
    QTest::newRow("all unreadable, one block") << mib << 1048576 << Bad {{0, mib}};
    QTest::newRow("all unreadable, a short last block")
        << mib + 5000 << 300000 << Bad {{0, mib + 5000}};
    // The look reads the first and the last pages, the block pass then reads them again.
    QTest::newRow("first and last pages, 100 KiB")
        << mib << 102400 << Bad {{0, page}, {mib - page, page}};
    QTest::newRow("first and last pages, blocks of a sector")
        << 256 * 1024LL << 512 << Bad {{0, page}, {256 * 1024 - page, page}};
    QTest::newRow("pages on both sides of a block's end")
        << 2 * mib << 65536 << Bad {{65536 - page, 2 * page}, {mib + 3 * page, page}};
    QTest::newRow("one block wholly, one partly")
        << 2 * mib << 131072 << Bad {{131072, 131072}, {600000 / page * page, page}};
}

// The failed blocks shown on the strip are blocks of the user's size in which a read failed,
// each counted once, however many reads touched it: the look at the filesystems reads the
// start and the end of a source that shows no filesystem, and the block pass reads them again.
void UsedSpaceFirstTest::countsEachFailedBlockOnce()
{
    QFETCH(qint64, size);
    QFETCH(int, blockSize);
    QFETCH(QList<DamagedMedia::Range>, bad);
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("image"));
    QVERIFY(writeFile(image, patternBytes(size, 23)));
    DamagedMedia media(dir.path(), image, bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    const auto looks = std::make_shared<Looks>();
    Rescue::Settings settings = settingsFor(media, copy, looks);
    settings.blockSize = blockSize;
    settings.resume = true;

    Rescue rescue;
    rescue.open(settings);
    ReadLog log;
    QVERIFY(rescueToTheEnd(rescue, log));

    // The blocks that hold a byte of a page that cannot be read.
    qint64 failedBlocks = 0;
    for (qint64 block = 0; block * blockSize < size; ++block) {
        const qint64 begin = block * blockSize;
        if (!media.isReadable(begin, std::min<qint64>(blockSize, size - begin)))
            ++failedBlocks;
    }
    QVERIFY(looks->count >= 1);
    QVERIFY(failedBlocks > 0);
    QCOMPARE(rescue.snapshot().failedBlocks, failedBlocks);
    const QString wrong = rescueDisagreement(
        rescue.map(), readFile(copy), SourceTruth(readFile(image), media), rescue.sectorSize());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // A rescue that goes on from the map counts its own failed blocks, from none.
    Rescue again;
    again.open(settings);
    QVERIFY(again.resumed());
    QCOMPARE(again.snapshot().failedBlocks, 0);
}

void UsedSpaceFirstTest::stoppedCopyIsWhatWasRead_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("readsTheEnd");
    QTest::newRow("raw data") << "raw" << false;
    QTest::newRow("FAT32 in an MBR partition") << "mbr" << false;
    QTest::newRow("GPT") << "gpt" << true;
    QTest::newRow("NTFS") << "ntfs" << true;
    QTest::newRow("raw data, first block unreadable") << "unreadable" << true;
}

// A copy grows as the source is read, so that a stopped one is what was read so far, as in a
// plain copy: the look at the filesystems reads past the first block only where the start names
// a partition table or filesystem that keeps a backup at the end (GPT, NTFS), or cannot be read.
// Stopped a few blocks into the block pass, the copy ends where the reads end; gone on with,
// it ends as the source where that can be read.
void UsedSpaceFirstTest::stoppedCopyIsWhatWasRead()
{
    QFETCH(QString, source);
    QFETCH(bool, readsTheEnd);
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("image"));
    QList<DamagedMedia::Range> bad;
    if (source == "raw" || source == "unreadable") {
        QVERIFY(writeFile(image, patternBytes(8 << 20, 31)));
        if (source == "unreadable")
            bad = {{0, blockSize}};
    } else if (source == "mbr") {
        REQUIRE_TOOLS("parted", "mkfs.vfat", "mcopy");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(48 << 20));
        file.close();
        bool ok = false;
        const QString output = runTool(QStringLiteral("parted"),
            {"-s", image, "mklabel", "msdos", "mkpart", "primary", "fat32", "1MiB", "41MiB"}, &ok);
        QVERIFY2(ok, qPrintable(output));
        QVERIFY(makeFilesystem(
            {Kind::fat32, 1 << 20, 40 << 20, 0}, image, dir.path(), Placement::asTheyCome));
    } else {
        const Kind kind = source == "gpt" ? Kind::gpt : Kind::ntfs;
        for (const QString& name : toolsFor(kind))
            REQUIRE_TOOLS(name);
        QVERIFY(!makeImage(kind, image, dir.path()).isEmpty());
    }
    const QByteArray bytes = readFile(image);
    const qint64 size = bytes.size();
    DamagedMedia media(dir.path(), image, bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    Rescue::Settings settings = settingsFor(media, copy, std::make_shared<Looks>());
    settings.resume = true;

    {
        Rescue first;
        first.open(settings);
        QCOMPARE(QFileInfo(copy).size(), 0);
        ReadLog log;
        int blocks = 0;
        while (blocks < 3 && stepAndLog(first, log)) {
            const RescueStage stage = first.snapshot().stage;
            if (stage == RescueStage::blockPass || stage == RescueStage::freeSpace)
                ++blocks;
        }
        QCOMPARE(blocks, 3);
        first.finish();
        const Ranges tried = triedIn(first.map());
        QVERIFY(!tried.empty());
        const qint64 held = QFileInfo(copy).size();
        QCOMPARE(held, tried.back().end());
        if (readsTheEnd)
            QCOMPARE(held, size);
        else
            QVERIFY2(held < size / 2,
                qPrintable(QStringLiteral("the copy holds %1 of %2 bytes: %3")
                               .arg(held)
                               .arg(size)
                               .arg(describe(tried))));
        // What was rescued is the source's.
        const QByteArray copied = readFile(copy);
        for (const ByteRange& range : inState(first.map(), BlockState::finished))
            QVERIFY2(copied.mid(range.pos, range.size) == bytes.mid(range.pos, range.size),
                qPrintable(describe({range})));
    }

    Rescue rest;
    rest.open(settings);
    QVERIFY(rest.resumed());
    ReadLog log;
    QVERIFY(rescueToTheEnd(rest, log));
    const QString wrong = rescueDisagreement(
        rest.map(), readFile(copy), SourceTruth(bytes, media), rest.sectorSize());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

QTEST_GUILESS_MAIN(UsedSpaceFirstTest)
#include "tst_used_space_first.moc"
