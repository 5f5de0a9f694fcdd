// Which bytes of a copy its filesystems use, over real images made by the filesystems' own tools:
// every sector of every file says which file it is, so where the files lie comes from the image,
// and where the filesystems keep their own structures comes from their tools' reports.

#include "filesystem_images.h"
#include "installed_program.h"
#include "kept_walk.h"
#include "marked_images.h"
#include "probe_filesystems.h"
#include "temporary_files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <future>
#include <limits>
#include <stop_token>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace filesystem_images;

namespace {

// Whether range lies wholly inside the merged, sorted ranges.
bool covers(const std::vector<ByteRange>& ranges, qint64 pos, qint64 size)
{
    for (const ByteRange& range : ranges)
        if (range.pos <= pos && pos + size <= range.end())
            return true;
    return false;
}

// The union of two sorted, merged lists.
std::vector<ByteRange> unite(std::vector<ByteRange> a, const std::vector<ByteRange>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.pos < y.pos; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : a) {
        if (!merged.empty() && range.pos <= merged.back().end())
            merged.back().size = std::max(merged.back().end(), range.end()) - merged.back().pos;
        else
            merged.push_back(range);
    }
    return merged;
}

bool sortedAndMerged(const std::vector<ByteRange>& ranges)
{
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].size <= 0 || (i > 0 && ranges[i].pos <= ranges[i - 1].end()))
            return false;
    return true;
}

// What of the sorted, merged a is not in the sorted, merged b.
std::vector<ByteRange> subtract(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b)
{
    std::vector<ByteRange> left;
    for (const ByteRange& range : a) {
        std::int64_t pos = range.pos;
        for (const ByteRange& taken : b) {
            if (taken.end() <= pos || taken.pos >= range.end())
                continue;
            if (taken.pos > pos)
                left.push_back({pos, taken.pos - pos});
            pos = std::max(pos, taken.end());
        }
        if (pos < range.end())
            left.push_back({pos, range.end() - pos});
    }
    return left;
}

QString describe(const std::vector<ByteRange>& ranges)
{
    QStringList parts;
    for (const ByteRange& range : ranges)
        parts << QStringLiteral("%1+%2").arg(range.pos).arg(range.size);
    return parts.join(' ');
}

// What differs between two looks at one copy, as a sentence; empty when they found the same.
QString differences(const FilesystemProbe& found, const FilesystemProbe& expected)
{
    QStringList said;
    if (found.failure != expected.failure)
        said << QStringLiteral("failure \"%1\", not \"%2\"")
                    .arg(QString::fromStdString(found.failure),
                        QString::fromStdString(expected.failure));
    if (found.filesystems != expected.filesystems)
        said << QStringLiteral("%1 filesystems, not %2")
                    .arg(found.filesystems)
                    .arg(expected.filesystems);
    const std::pair<const char*, std::vector<ByteRange> FilesystemProbe::*> lists[] {
        {"read", &FilesystemProbe::read}, {"metadata", &FilesystemProbe::metadata},
        {"used", &FilesystemProbe::used}};
    for (const auto& [name, list] : lists)
        if (found.*list != expected.*list)
            said << QStringLiteral("%1 %2, not %3")
                        .arg(QLatin1String(name), describe(found.*list), describe(expected.*list));
    if (found.notes != expected.notes)
        said << QStringLiteral("other notes");
    return said.join(QStringLiteral("; "));
}

// The processor time process has used, user and system, by /proc/PROCESS/stat.
double processorSecondsOf(pid_t process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // After the command's name in brackets: state is the third field, utime the 14th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// An ext4 filesystem of 8 MiB at path, made by mke2fs.
bool makeExt4(const QString& path)
{
    bool ok = false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            path, QStringLiteral("8M")},
        &ok);
    return ok;
}

// A structure a tool says the filesystem has, as bytes of the image.
struct Structure
{
    QString name;
    qint64 pos;
    qint64 size;
};

QString toolOutput(const QString& name, const QStringList& arguments)
{
    bool ok = false;
    const QString output = runTool(name, arguments, &ok);
    return ok ? output : QString();
}

qint64 numberAfter(const QString& text, const QString& pattern)
{
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong(nullptr, 0) : -1;
}

// What dumpe2fs says: the superblock, group descriptors, bitmaps and inode tables of each group.
QList<Structure> extStructures(const QString& image, const Volume& volume)
{
    const QString output = toolOutput(
        QStringLiteral("dumpe2fs"), {QStringLiteral("%1?offset=%2").arg(image).arg(volume.offset)});
    const qint64 blockSize = numberAfter(output, QStringLiteral("Block size:\\s+(\\d+)"));
    QList<Structure> found;
    if (blockSize <= 0)
        return found;
    const auto add = [&](const QString& name, qint64 first, qint64 last) {
        found.append({name, volume.offset + first * blockSize, (last - first + 1) * blockSize});
    };
    static const QRegularExpression superblock(
        QStringLiteral("Primary superblock at (\\d+), Group descriptors at (\\d+)-(\\d+)"));
    static const QRegularExpression bitmaps(QStringLiteral("(Block|Inode) bitmap at (\\d+)"));
    static const QRegularExpression inodeTable(QStringLiteral("Inode table at (\\d+)-(\\d+)"));
    for (auto it = superblock.globalMatch(output); it.hasNext();) {
        const auto match = it.next();
        // With 4 KiB blocks the superblock is the bytes 1024 to 2048 of block 0.
        found.append({QStringLiteral("superblock"), volume.offset + 1024, 1024});
        add(QStringLiteral("group descriptors"), match.captured(2).toLongLong(),
            match.captured(3).toLongLong());
    }
    for (auto it = bitmaps.globalMatch(output); it.hasNext();) {
        const auto match = it.next();
        add(match.captured(1) + QStringLiteral(" bitmap"), match.captured(2).toLongLong(),
            match.captured(2).toLongLong());
    }
    for (auto it = inodeTable.globalMatch(output); it.hasNext();) {
        const auto match = it.next();
        add(QStringLiteral("inode table"), match.captured(1).toLongLong(),
            match.captured(2).toLongLong());
    }
    return found;
}

// What minfo says: the boot sector, the FATs and the root folder's first cluster.
QList<Structure> fatStructures(const QString& image, const Volume& volume)
{
    qputenv("MTOOLS_SKIP_CHECK", "1");
    const QString output = toolOutput(QStringLiteral("minfo"),
        {QStringLiteral("-i"),
            volume.offset ? QStringLiteral("%1@@%2").arg(image).arg(volume.offset) : image,
            QStringLiteral("::")});
    const qint64 reserved
        = numberAfter(output, QStringLiteral("reserved \\(boot\\) sectors: (\\d+)"));
    const qint64 fats = numberAfter(output, QStringLiteral("fats: (\\d+)"));
    const qint64 fatLength = numberAfter(output, QStringLiteral("Big fatlen=(\\d+)"));
    const qint64 perCluster = numberAfter(output, QStringLiteral("cluster size: (\\d+) sectors"));
    const qint64 rootCluster = numberAfter(output, QStringLiteral("rootCluster=(\\d+)"));
    if (reserved < 0 || fats < 0 || fatLength <= 0 || perCluster <= 0 || rootCluster < 2) {
        qWarning("minfo said: %s", qPrintable(output));
        return {};
    }
    const qint64 dataStart = reserved + fats * fatLength;
    return {{QStringLiteral("FATs"), volume.offset + reserved * sectorSize,
                fats * fatLength * sectorSize},
        {QStringLiteral("root folder"),
            volume.offset + (dataStart + (rootCluster - 2) * perCluster) * sectorSize,
            perCluster * sectorSize}};
}

// What dump.exfat says: the FAT, and the first clusters of the allocation bitmap, the upcase
// table and the root folder.
QList<Structure> exfatStructures(const QString& image, const Volume& volume)
{
    const QString output = toolOutput(QStringLiteral("dump.exfat"), {image});
    const qint64 fatOffset = numberAfter(output, QStringLiteral("FAT Offset[^:]*:\\s+(\\d+)"));
    const qint64 fatLength = numberAfter(output, QStringLiteral("FAT Length[^:]*:\\s+(\\d+)"));
    const qint64 heap = numberAfter(output, QStringLiteral("Cluster Heap Offset[^:]*:\\s+(\\d+)"));
    const qint64 perClusterBits
        = numberAfter(output, QStringLiteral("Sector per Cluster bits:\\s+(\\d+)"));
    if (fatOffset < 0 || fatLength <= 0 || heap < 0 || perClusterBits < 0) {
        qWarning("dump.exfat said: %s", qPrintable(output));
        return {};
    }
    const qint64 clusterBytes = sectorSize << perClusterBits;
    QList<Structure> found {
        {QStringLiteral("FAT"), volume.offset + fatOffset * sectorSize, fatLength * sectorSize}};
    for (const auto& [name, pattern] :
        {std::pair {QStringLiteral("root folder"), QStringLiteral("Root Cluster[^:]*:\\s+(\\d+)")},
            std::pair {QStringLiteral("allocation bitmap"),
                QStringLiteral("Bitmap start cluster:\\s+(\\d+)")},
            std::pair {QStringLiteral("upcase table"),
                QStringLiteral("Upcase table start cluster:\\s+(\\d+)")}}) {
        const qint64 cluster = numberAfter(output, pattern);
        if (cluster < 2)
            return {};
        found.append(
            {name, volume.offset + heap * sectorSize + (cluster - 2) * clusterBytes, clusterBytes});
    }
    return found;
}

// The first records of $MFT, where the boot sector says it starts.
QList<Structure> ntfsStructures(const QString& image, const Volume& volume)
{
    QFile file(image);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(volume.offset))
        return {};
    const QByteArray boot = file.read(512);
    if (boot.size() < 512 || boot.mid(3, 4) != "NTFS")
        return {};
    const auto little = [&](int at, int bytes) {
        qint64 value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | quint8(boot[at + i]);
        return value;
    };
    const qint64 clusterBytes = little(11, 2) * little(13, 1);
    return {{QStringLiteral("$MFT's first 16 records"),
        volume.offset + little(48, 8) * clusterBytes, 16 * 1024}};
}

QList<Structure> structuresOf(const QString& image, const Volume& volume)
{
    QList<Structure> found {{QStringLiteral("boot sector"), volume.offset, sectorSize}};
    switch (volume.kind) {
    case Kind::fat32:
        return found + fatStructures(image, volume);
    case Kind::exfat:
        return found + exfatStructures(image, volume);
    case Kind::ext4:
        return found + extStructures(image, volume);
    case Kind::ntfs:
        return found + ntfsStructures(image, volume);
    case Kind::gpt:
        break;
    }
    return found;
}

} // namespace

class UsedSpaceTest : public QObject
{
    Q_OBJECT

private slots:
    void filesystemsAreMapped_data();
    void filesystemsAreMapped();
    void copyUnderWayIsReadNoFurtherThanItsStructures_data();
    void copyUnderWayIsReadNoFurtherThanItsStructures();
    void zeroedCopyHoldsNoFilesystem();
    void missingCopyIsASentence();
    void lookThatHangsIsStopped();
    void stopEndsTheLookAtOnce_data();
    void stopEndsTheLookAtOnce();
    void lookThatCrashesKeepsWhatItRead();
    void keptWalkTakesLookAfterLook();
    void keptWalkThatFailsALookIsReplaced_data();
    void keptWalkThatFailsALookIsReplaced();
    void keptWalkStoppedIsKilledAtOnce();
    void keptWalkThatEndedBetweenLooksIsReplaced();
    void keptWalkDiesWithTheThreadThatStartedIt();
    void keptWalkBoundsEachLooksProcessorTime();
    void walkLoadsNoImageFormatLibraries();
    void keptWalkTakesItsShareThenAnotherStarts();
};

void UsedSpaceTest::filesystemsAreMapped_data()
{
    addKindRows();
}

void UsedSpaceTest::filesystemsAreMapped()
{
    QFETCH(Kind, kind);
    for (const QString& name : toolsFor(kind))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("copy.img"));
    const QList<Volume> volumes = makeImage(kind, image, work.path());
    QVERIFY(!volumes.isEmpty());

    const FilesystemProbe probe = probeFilesystems(image.toStdString());

    QVERIFY2(probe.complete(), probe.failure.c_str());
    QCOMPARE(probe.filesystems, volumes.size());
    QVERIFY(sortedAndMerged(probe.read));
    QVERIFY(sortedAndMerged(probe.metadata));
    QVERIFY(sortedAndMerged(probe.used));
    if (kind == Kind::gpt) {
        // The protective MBR and the GPT header with its table.
        QVERIFY2(covers(probe.metadata, 0, 34 * sectorSize), qPrintable(describe(probe.metadata)));
    }

    // Every sector of every file is in use.
    const QMap<qint64, int> owners = scanMarkers(image);
    QVERIFY(!owners.isEmpty());
    for (auto it = owners.begin(); it != owners.end(); ++it)
        QVERIFY2(covers(probe.used, it.key() * sectorSize, sectorSize),
            qPrintable(QStringLiteral("sector %1 of file %2").arg(it.key()).arg(it.value())));

    qint64 volumeBytes = 0;
    for (const Volume& volume : volumes) {
        volumeBytes += volume.length;
        const QList<Structure> structures = structuresOf(image, volume);
        QVERIFY(structures.size() > 1);
        for (const Structure& structure : structures)
            QVERIFY2(covers(probe.metadata, structure.pos, structure.size),
                qPrintable(QStringLiteral("%1 at %2+%3 in %4")
                               .arg(structure.name)
                               .arg(structure.pos)
                               .arg(structure.size)
                               .arg(describe(probe.metadata))));
        QVERIFY(covers(probe.read, volume.offset, sectorSize));
    }

    // A quarter of each image is files: the rest is mostly free.
    const qint64 marked = owners.size() * sectorSize;
    const qint64 taken = bytesIn(unite(probe.metadata, probe.used));
    QVERIFY2(taken >= marked && taken < volumeBytes / 2,
        qPrintable(QStringLiteral("%1 bytes taken, %2 marked, of %3")
                       .arg(taken)
                       .arg(marked)
                       .arg(volumeBytes)));
    QVERIFY(!probe.notes.empty());
}

void UsedSpaceTest::copyUnderWayIsReadNoFurtherThanItsStructures_data()
{
    filesystemsAreMapped_data();
}

// A rescue with the used space first looks at its copy again and again, each time after it has
// rescued the blocks the last look read: the copy holds those, the rest is still zeros. The
// looks must find their way through the structures alone, however little of them is there,
// and end where a look at the whole image ends.
void UsedSpaceTest::copyUnderWayIsReadNoFurtherThanItsStructures()
{
    QFETCH(Kind, kind);
    for (const QString& name : toolsFor(kind, Placement::late))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("source.img"));
    const QList<Volume> volumes = makeImage(kind, image, work.path(), Placement::late);
    QVERIFY(!volumes.isEmpty());
    const FilesystemProbe intact = probeFilesystems(image.toStdString());
    QVERIFY2(intact.complete(), intact.failure.c_str());
    const std::vector<ByteRange> usedSpace = unite(intact.metadata, intact.used);
    const QByteArray source = readFile(image);
    QVERIFY(!source.isEmpty());

    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QByteArray rescued(source.size(), '\0');
    constexpr qint64 block = 65536; // as the rescue reads them
    std::vector<ByteRange> read;
    FilesystemProbe look;
    int looks = 0;
    bool settled = false;
    for (; !settled && looks < 12; ++looks) {
        QVERIFY(writeFile(copy, rescued));
        look = probeFilesystems(copy.toStdString());
        QVERIFY2(look.complete(), look.failure.c_str());
        const std::vector<ByteRange> before = read;
        read = unite(read, look.read);
        settled = read == before;
        for (const ByteRange& range : look.read) {
            const qint64 from = range.pos / block * block;
            const qint64 to
                = std::min<qint64>((range.end() + block - 1) / block * block, source.size());
            for (qint64 at = from; at < to; at += block)
                rescued.replace(at, std::min(block, to - at), source.mid(at, block));
        }
    }

    QVERIFY2(settled, qPrintable(describe(read)));
    QCOMPARE(look.filesystems, volumes.size());
    QVERIFY2(look.metadata == intact.metadata, qPrintable(describe(look.metadata)));
    QVERIFY2(look.used == intact.used, qPrintable(describe(look.used)));
    // Beyond the structures and the used blocks: a partition table's gap, a boot sector's
    // neighbours, the blocks where the library looks for other kinds; no more than 1 MiB a
    // filesystem.
    const std::vector<ByteRange> beyond = subtract(
        subtract(read, {{source.size(), std::numeric_limits<qint64>::max() / 2}}), usedSpace);
    qInfo("%d looks read %lld bytes beyond the used space", looks,
        static_cast<long long>(bytesIn(beyond)));
    QVERIFY2(bytesIn(beyond) <= volumes.size() * (1 << 20),
        qPrintable(QStringLiteral("%1 looks read %2 bytes beyond the used space: %3")
                       .arg(looks)
                       .arg(bytesIn(beyond))
                       .arg(describe(beyond))));
}

void UsedSpaceTest::zeroedCopyHoldsNoFilesystem()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("zeros.img"));
    QVERIFY(writeFile(copy, QByteArray(4 << 20, '\0')));

    const FilesystemProbe probe = probeFilesystems(copy.toStdString());

    QVERIFY2(probe.complete(), probe.failure.c_str());
    QCOMPARE(probe.filesystems, 0);
    QVERIFY(probe.metadata.empty());
    QVERIFY(probe.used.empty());
    QVERIFY(covers(probe.read, 0, sectorSize));
    QCOMPARE(QString::fromStdString(probe.notes.back()),
        QStringLiteral("\"%1\" holds no filesystem Ombrix knows.").arg(copy));
}

void UsedSpaceTest::missingCopyIsASentence()
{
    QTemporaryDir work;
    const std::string copy = work.filePath(QStringLiteral("gone.img")).toStdString();

    const FilesystemProbe probe = probeFilesystems(copy);

    QCOMPARE(probe.filesystems, 0);
    QVERIFY(probe.read.empty());
    QCOMPARE(QString::fromStdString(probe.failure),
        QStringLiteral("Cannot open \"%1\" for reading: No such file or directory")
            .arg(QString::fromStdString(copy)));
}

void UsedSpaceTest::lookThatHangsIsStopped()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    UsedSpaceOptions options;
    options.timeLimit = std::chrono::milliseconds(300);
    options.faults.hangAtStart = true;
    QElapsedTimer timer;
    timer.start();

    const FilesystemProbe probe = probeFilesystems(copy.toStdString(), options);

    QVERIFY2(timer.elapsed() < 5'000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(QString::fromStdString(probe.failure),
        QStringLiteral("The look at the filesystems in \"%1\" took more than 0.3 s and was "
                       "stopped; the ranges kept are those found until then.")
            .arg(copy));
}

void UsedSpaceTest::stopEndsTheLookAtOnce_data()
{
    QTest::addColumn<int>("stopAfter"); // ms after the look starts; negative: before
    QTest::newRow("stopped while it runs") << 300;
    QTest::newRow("stopped before it starts") << -1;
}

// The rescue's stop ends its look at once, from the thread that asks, however long the look's
// own time limit: the child is killed, and the look says it was stopped.
void UsedSpaceTest::stopEndsTheLookAtOnce()
{
    QFETCH(int, stopAfter);
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    std::stop_source stop;
    UsedSpaceOptions options;
    options.faults.hangAtStart = true;
    options.stop = stop.get_token();
    if (stopAfter < 0)
        stop.request_stop();
    std::jthread stopper([&] {
        if (stopAfter >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stopAfter));
            stop.request_stop();
        }
    });
    QElapsedTimer timer;
    timer.start();

    const FilesystemProbe probe = probeFilesystems(copy.toStdString(), options);

    const qint64 took = timer.elapsed();
    qInfo("The look ended %lld ms after it started", took);
    QVERIFY2(took < std::max(stopAfter, 0) + 1000, qPrintable(QString::number(took)));
    QCOMPARE(QString::fromStdString(probe.failure),
        QStringLiteral("The look at the filesystems in \"%1\" was stopped, as the rescue was; the "
                       "ranges kept are those found until then.")
            .arg(copy));
    QVERIFY(childrenOf(::getpid()).isEmpty());
}

void UsedSpaceTest::lookThatCrashesKeepsWhatItRead()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    bool ok = false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            copy, QStringLiteral("8M")},
        &ok);
    QVERIFY(ok);
    UsedSpaceOptions options;
    // The library reads the copy 64 KiB at a time: it crashes after its first read beyond.
    options.faults.crashAfterReadPast = 0;

    const FilesystemProbe probe = probeFilesystems(copy.toStdString(), options);

    QVERIFY2(QString::fromStdString(probe.failure)
                 .startsWith(
                     QStringLiteral("The look at the filesystems in \"%1\" stopped with signal 9")
                         .arg(copy)),
        probe.failure.c_str());
    QVERIFY(covers(probe.read, 0, sectorSize));
    // The read it crashed after was handed over before it.
    QVERIFY(!probe.read.empty() && probe.read.back().end() > 65536);
}

// The looks of a rescue go to one kept child, one after the other, and each finds what a child of
// its own would find, whatever the copy held at the look before.
void UsedSpaceTest::keptWalkTakesLookAfterLook()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString ext4 = work.filePath(QStringLiteral("ext4.img"));
    QVERIFY(makeExt4(ext4));
    const QString zeros = work.filePath(QStringLiteral("zeros.img"));
    QVERIFY(writeFile(zeros, QByteArray(4 << 20, '\0')));
    const QString gone = work.filePath(QStringLiteral("gone.img"));
    pid_t child = -1;
    {
        KeptWalk walk;
        UsedSpaceOptions options;
        options.walk = &walk;
        for (const QString& copy : {ext4, zeros, gone, ext4, zeros}) {
            const FilesystemProbe expected = probeFilesystems(copy.toStdString());
            const FilesystemProbe found = probeFilesystems(copy.toStdString(), options);
            const QString differ = differences(found, expected);
            QVERIFY2(differ.isEmpty(), qPrintable(copy + QStringLiteral(": ") + differ));
        }
        QCOMPARE(walk.starts(), 1);
        child = walk.child();
        QVERIFY(child > 0);
        QCOMPARE(childrenOf(::getpid()), QList<pid_t> {child});
    }
    // The walk's end is the child's.
    QVERIFY(childrenOf(::getpid()).isEmpty());
}

void UsedSpaceTest::keptWalkThatFailsALookIsReplaced_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failure"); // after "The look at the filesystems in COPY "
    QTest::newRow("hangs") << QStringLiteral("hang")
                           << QStringLiteral("took more than 0.5 s and was stopped; the ranges "
                                             "kept are those found until then.");
    QTest::newRow("crashes") << QStringLiteral("crash")
                             << QStringLiteral("stopped with signal 9 (Killed); the ranges kept "
                                               "are those found until then.");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    QTest::newRow("hoards memory")
        << QStringLiteral("hoard")
        << QStringLiteral("needed more than the 4 GiB of memory it may use and was stopped; the "
                          "ranges kept are those found until then.");
#endif
}

// A look that hangs, crashes or hoards memory in the kept child costs that look alone: the
// child is killed or reaped, and the next look starts another, which finds what it should.
void UsedSpaceTest::keptWalkThatFailsALookIsReplaced()
{
    QFETCH(QString, fault);
    QFETCH(QString, failure);
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeExt4(copy));
    const FilesystemProbe expected = probeFilesystems(copy.toStdString());
    QVERIFY2(expected.complete(), expected.failure.c_str());
    KeptWalk walk;
    UsedSpaceOptions options;
    options.walk = &walk;
    options.timeLimit = std::chrono::milliseconds(500);

    const FilesystemProbe first = probeFilesystems(copy.toStdString(), options);
    const pid_t firstChild = walk.child();
    UsedSpaceOptions faulty = options;
    faulty.faults.hangAtStart = fault == QStringLiteral("hang");
    faulty.faults.crashAtStart = fault == QStringLiteral("crash");
    faulty.faults.hoardAtStart = fault == QStringLiteral("hoard");
    QElapsedTimer timer;
    timer.start();
    const FilesystemProbe second = probeFilesystems(copy.toStdString(), faulty);
    const qint64 took = timer.elapsed();
    QVERIFY(childrenOf(::getpid()).isEmpty());
    options.timeLimit = std::chrono::seconds(30);
    const FilesystemProbe third = probeFilesystems(copy.toStdString(), options);

    QVERIFY2(differences(first, expected).isEmpty(), qPrintable(differences(first, expected)));
    QVERIFY2(took < 5'000, qPrintable(QString::number(took)));
    QCOMPARE(QString::fromStdString(second.failure),
        QStringLiteral("The look at the filesystems in \"%1\" ").arg(copy) + failure);
    QVERIFY2(differences(third, expected).isEmpty(), qPrintable(differences(third, expected)));
    QCOMPARE(walk.starts(), 2);
    QVERIFY(walk.child() > 0 && walk.child() != firstChild);
}

// The rescue's stop ends a look in the kept child at once: the child is killed.
void UsedSpaceTest::keptWalkStoppedIsKilledAtOnce()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    KeptWalk walk;
    UsedSpaceOptions options;
    options.walk = &walk;
    QVERIFY2(probeFilesystems(copy.toStdString(), options).complete(), "the first look failed");
    std::stop_source stop;
    options.stop = stop.get_token();
    options.faults.hangAtStart = true;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    QElapsedTimer timer;
    timer.start();

    const FilesystemProbe probe = probeFilesystems(copy.toStdString(), options);

    QVERIFY2(timer.elapsed() < 1300, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(QString::fromStdString(probe.failure),
        QStringLiteral("The look at the filesystems in \"%1\" was stopped, as the rescue was; the "
                       "ranges kept are those found until then.")
            .arg(copy));
    QCOMPARE(walk.child(), -1);
    QVERIFY(childrenOf(::getpid()).isEmpty());
}

// A kept child that ended between two looks (killed by someone, or gone by itself) is reaped,
// and the next look starts another.
void UsedSpaceTest::keptWalkThatEndedBetweenLooksIsReplaced()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeExt4(copy));
    const FilesystemProbe expected = probeFilesystems(copy.toStdString());
    KeptWalk walk;
    UsedSpaceOptions options;
    options.walk = &walk;
    QVERIFY(differences(probeFilesystems(copy.toStdString(), options), expected).isEmpty());
    const pid_t first = walk.child();
    QVERIFY(first > 0);
    QCOMPARE(::kill(first, SIGKILL), 0);
    QTRY_VERIFY(hasEnded(first));

    const FilesystemProbe found = probeFilesystems(copy.toStdString(), options);

    QVERIFY2(differences(found, expected).isEmpty(), qPrintable(differences(found, expected)));
    QCOMPARE(walk.starts(), 2);
    QCOMPARE(childrenOf(::getpid()), QList<pid_t> {walk.child()});
}

// The kernel kills a child when the thread that started it ends: a look asked for from another
// thread goes to a child of its own, which the end of the first thread leaves alone.
void UsedSpaceTest::keptWalkDiesWithTheThreadThatStartedIt()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeExt4(copy));
    const FilesystemProbe expected = probeFilesystems(copy.toStdString());
    KeptWalk walk;
    UsedSpaceOptions options;
    options.walk = &walk;
    FilesystemProbe onThread;
    std::promise<void> looked;
    std::promise<void> threadMayEnd;
    std::jthread thread([&] {
        onThread = probeFilesystems(copy.toStdString(), options);
        looked.set_value();
        threadMayEnd.get_future().wait();
    });
    looked.get_future().wait();
    const pid_t first = walk.child();
    QVERIFY(first > 0);

    const FilesystemProbe found = probeFilesystems(copy.toStdString(), options);
    threadMayEnd.set_value();
    thread.join();
    QTest::qWait(200);

    QVERIFY2(
        differences(onThread, expected).isEmpty(), qPrintable(differences(onThread, expected)));
    QVERIFY2(differences(found, expected).isEmpty(), qPrintable(differences(found, expected)));
    QCOMPARE(walk.starts(), 2);
    QVERIFY(walk.child() != first);
    QVERIFY(!hasEnded(walk.child()));
    QCOMPARE(childrenOf(::getpid()), QList<pid_t> {walk.child()});
}

// Each look in a kept child has its own processor time: a look that spins after one that did
// not is ended by the kernel at its own bound, should the parent not stop it.
void UsedSpaceTest::keptWalkBoundsEachLooksProcessorTime()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    int ends[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const std::string program = walkProgram();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%s=1", walkProcessorSecondsVariable);
    char* const environment[] = {seconds, nullptr};
    // Started by hand, so that no parent's time limit stops it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], 0);
        ::dup2(ends[1], 1);
        ::execle(program.c_str(), program.c_str(), "looks", nullptr, environment);
        ::_exit(127);
    }
    QVERIFY(child > 0);
    ::close(ends[1]);
    const auto ask = [&](const std::vector<std::string>& arguments) {
        std::string request = std::to_string(arguments.size()) + '\0';
        for (const std::string& argument : arguments)
            request += argument + '\0';
        return ::write(ends[0], request.data(), request.size()) == ssize_t(request.size());
    };
    const auto answer = [&] {
        QByteArray said;
        char c = 0;
        while (!said.endsWith("over\n") && ::read(ends[0], &c, 1) == 1)
            said += c;
        return said;
    };
    // However much the looks before used, the next may use its whole second: the kernel's
    // bound is on all the processor time a process has used.
    for (int look = 0; look < 3; ++look) {
        QVERIFY(ask({"look", copy.toStdString(), "-1"}));
        const QByteArray said = answer();
        QVERIFY2(said.endsWith("done\t\nover\n"), said.constData());
        const QStringList limit
            = limitOf(child, QStringLiteral("Max cpu time")).split(QLatin1Char(' '));
        QVERIFY(limit.size() == 3);
        const double left = limit[0].toDouble() - processorSecondsOf(child);
        QVERIFY2(left >= 1,
            qPrintable(QStringLiteral("%1 s left after look %2").arg(left).arg(look + 1)));
    }
    QVERIFY(ask({"look", copy.toStdString(), "-1", "--spin"}));
    QElapsedTimer took;
    took.start();
    ChildEnding ending;
    ending.processorSeconds = 1;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &ending.status, WNOHANG)) == 0 && took.elapsed() < 60'000)
        QTest::qWait(20);
    ::close(ends[0]);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QFAIL("The look used a minute without being stopped.");
    }
    qInfo("Ended %lld ms after the second look started", took.elapsed());
    QCOMPARE(QString::fromStdString(ending.abnormalEnd()),
        QStringLiteral("used all the 1 s of processor time it may use and was stopped"));
}

// The walk program leaves out the image formats it never opens, and with them the libraries they
// would load at every start (libewf, afflib and, through it, curl and GnuTLS).
void UsedSpaceTest::walkLoadsNoImageFormatLibraries()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    KeptWalk walk;
    UsedSpaceOptions options;
    options.walk = &walk;
    QVERIFY2(probeFilesystems(copy.toStdString(), options).complete(), "the look failed");

    const QByteArray maps = readFile(QStringLiteral("/proc/%1/maps").arg(walk.child()));

    QVERIFY2(maps.contains("/libc.so"), maps.constData());
    for (const char* library :
        {"libewf", "libafflib", "libvmdk", "libvhdi", "libcurl", "libgnutls"})
        QVERIFY2(!maps.contains(library), library);
}

// A kept child leaves once it has taken its share of looks (their processor time is bounded all
// together too); the next look starts another, and no look is lost on the way.
void UsedSpaceTest::keptWalkTakesItsShareThenAnotherStarts()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    const FilesystemProbe expected = probeFilesystems(copy.toStdString());
    KeptWalk walk;
    UsedSpaceOptions options;
    options.walk = &walk;

    for (int look = 0; look < walk_limits::looksPerWalk + 2; ++look) {
        const FilesystemProbe found = probeFilesystems(copy.toStdString(), options);
        QVERIFY2(differences(found, expected).isEmpty(),
            qPrintable(QStringLiteral("look %1: ").arg(look + 1) + differences(found, expected)));
    }

    QCOMPARE(walk.starts(), 2);
    QCOMPARE(childrenOf(::getpid()), QList<pid_t> {walk.child()});
}

QTEST_GUILESS_MAIN(UsedSpaceTest)
#include "tst_used_space.moc"
