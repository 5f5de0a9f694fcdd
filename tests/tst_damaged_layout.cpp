// What a file's layout needs besides its data and record, and what a superblock may ask of the
// walk: ext4 extent-tree blocks and ext2 indirect blocks, exFAT's FAT chains of fragmented files
// and the volume's own structures, and ext superblocks whose counts their volume cannot hold.
// The images are made by the filesystems' own tools; the holes are zeroed as a rescue leaves
// them.

#include "child_walk.h"
#include "damaged_files.h"
#include "damaged_media.h"
#include "filesystem_images.h"
#include "marked_images.h"
#include "probe_filesystems.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

using namespace marked_images;

namespace {

enum class Layout {
    extentIndex, // ext4: the block of an extent tree's node below the inode
    indirect, // ext2: the single indirect block
    doubleIndirect, // ext2: the double indirect block
    exfatChain, // exFAT: a FAT sector holding a fragmented file's chain
    exfatBitmap, // exFAT: the allocation bitmap's first sector
    exfatUpcase, // exFAT: the up-case table's first sector
};

constexpr int bigId = 50;
constexpr int fillerId = 60;
const QString bigName = QStringLiteral("BIG.BIN");

bool isExfat(Layout layout)
{
    return layout == Layout::exfatChain || layout == Layout::exfatBitmap
        || layout == Layout::exfatUpcase;
}

QString smallName(int i)
{
    return QStringLiteral("S%1.BIN").arg(i, 2, 10, QLatin1Char('0'));
}

bool makeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

// Runs debugfs's commands on the image, writable; false when one failed.
bool runDebugfs(const QString& image, const QStringList& commands, const QString& work)
{
    return filesystem_images::runDebugfs(image, commands, work + QStringLiteral("/debugfs.txt"));
}

// A 4 MiB ext4 of 1 KiB blocks whose /BIG.BIN takes the gaps between small files, in more
// pieces than the inode holds: its extent tree has a node of its own. Or a 4 MiB ext2 whose
// /BIG.BIN of 400 blocks needs a single and a double indirect block.
bool makeExt(Layout layout, const QString& image, const QString& work)
{
    const bool ext4 = layout == Layout::extentIndex;
    bool ok = false;
    if (!makeSparse(image, 4 << 20))
        return false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"),
            ext4 ? QStringLiteral("ext4") : QStringLiteral("ext2"), QStringLiteral("-b"),
            QStringLiteral("1024"), image},
        &ok);
    if (!ok)
        return false;
    QStringList commands;
    if (ext4) {
        for (int i = 1; i <= 20; ++i) {
            if (!writeMarked(work + '/' + smallName(i), i, 2))
                return false;
            commands << QStringLiteral("write %1/%2 %2").arg(work, smallName(i));
        }
        for (int i = 1; i <= 20; i += 2)
            commands << QStringLiteral("rm %1").arg(smallName(i));
    }
    if (!writeMarked(work + '/' + bigName, bigId, ext4 ? 80 : 800))
        return false;
    commands << QStringLiteral("write %1/%2 %2").arg(work, bigName);
    return runDebugfs(image, commands, work);
}

// debugfs's blocks of a file's layout: "(IND):302", "(DIND):559", "(ETB0):1347".
QMap<QString, qint64> layoutBlocks(const QString& image, const QString& path)
{
    bool ok = false;
    const QString stat
        = runTool(QStringLiteral("debugfs"), {QStringLiteral("-R"), "stat " + path, image}, &ok);
    QMap<QString, qint64> blocks;
    static const QRegularExpression block(QStringLiteral("\\((IND|DIND|TIND|ETB\\d+)\\):(\\d+)"));
    for (auto it = block.globalMatch(stat); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        blocks.insert(match.captured(1), match.captured(2).toLongLong());
    }
    return blocks;
}

// An 8 MiB exFAT of 4 KiB clusters, filled through exfat-fuse: a contiguous filler of 150
// clusters, twenty one-cluster files, every other one deleted, then /BIG.BIN of 15 clusters,
// which takes the gaps and so needs a FAT chain, past the FAT's first sector.
bool makeExfat(const QString& image, const QString& work)
{
    bool ok = false;
    if (!makeSparse(image, 8 << 20))
        return false;
    runTool(
        QStringLiteral("mkfs.exfat"), {QStringLiteral("-c"), QStringLiteral("4096"), image}, &ok);
    if (!ok)
        return false;
    return filesystem_images::withExfatMount(image, work, [](const QString& mountPoint) {
        bool filled = writeMarked(mountPoint + QStringLiteral("/FILLER.BIN"), fillerId, 1200);
        for (int i = 1; filled && i <= 20; ++i)
            filled = writeMarked(mountPoint + '/' + smallName(i), i, 8);
        for (int i = 1; filled && i <= 20; i += 2)
            filled = QFile::remove(mountPoint + '/' + smallName(i));
        return filled && writeMarked(mountPoint + '/' + bigName, bigId, 120);
    });
}

// dump.exfat's numbers, by the words before them: "FAT Offset(sector offset)", "Bitmap start
// cluster"…
QMap<QString, qint64> exfatNumbers(const QString& image)
{
    bool ok = false;
    const QString dump = runTool(QStringLiteral("dump.exfat"), {image}, &ok);
    QMap<QString, qint64> numbers;
    static const QRegularExpression line(
        QStringLiteral("^([^:\\n]+):\\s+(\\d+)\\s*$"), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(dump); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        numbers.insert(match.captured(1).trimmed(), match.captured(2).toLongLong());
    }
    return numbers;
}

struct Plan
{
    qint64 hole = -1; // byte offset; the hole is one sector, or one block on ext
    qint64 length = sectorSize;
    QStringList expected; // the report's paths, "/" for the volume's root
    qint64 bigBytes = -1; // what /BIG.BIN must count, -1 when not checked
};

// The clusters, from 2, of a marked file's sectors in an exFAT image.
QList<qint64> exfatClusters(const QString& image, int id, qint64 heapSector, qint64 perCluster)
{
    QList<qint64> clusters;
    const QMap<qint64, int> owners = scanMarkers(image);
    for (auto it = owners.begin(); it != owners.end(); ++it) {
        const qint64 cluster = (it.key() - heapSector) / perCluster + 2;
        if (it.value() == id && (clusters.isEmpty() || clusters.last() != cluster))
            clusters.append(cluster);
    }
    return clusters;
}

Plan planHole(Layout layout, const QString& image)
{
    Plan plan;
    if (!isExfat(layout)) {
        const QMap<QString, qint64> blocks = layoutBlocks(image, '/' + bigName);
        const QString kind = layout == Layout::extentIndex ? QStringLiteral("ETB0")
            : layout == Layout::indirect                   ? QStringLiteral("IND")
                                                           : QStringLiteral("DIND");
        if (!blocks.contains(kind))
            return plan;
        plan.hole = blocks.value(kind) * 1024;
        plan.length = 1024;
        plan.expected = {'/' + bigName};
        plan.bigBytes = 1024;
        return plan;
    }
    const QMap<QString, qint64> numbers = exfatNumbers(image);
    const qint64 fatSector = numbers.value(QStringLiteral("FAT Offset(sector offset)"));
    const qint64 heapSector = numbers.value(QStringLiteral("Cluster Heap Offset (sector offset)"));
    const qint64 perCluster = qint64(1)
        << numbers.value(QStringLiteral("Sector per Cluster bits"), -1);
    if (fatSector == 0 || heapSector == 0 || perCluster != 8)
        return plan;
    const auto sectorOfCluster
        = [&](qint64 cluster) { return heapSector + (cluster - 2) * perCluster; };
    switch (layout) {
    case Layout::exfatChain: {
        // The FAT sector of the entry that links BIG.BIN's first piece to its second: FILLER.BIN
        // has entries there too, but lies in one piece and is read without its chain.
        const QList<qint64> big = exfatClusters(image, bigId, heapSector, perCluster);
        const QList<qint64> filler = exfatClusters(image, fillerId, heapSector, perCluster);
        if (big.size() < 3 || big[1] == big[0] + 1 || filler.isEmpty())
            return plan;
        const qint64 sector = fatSector + big[0] * 4 / sectorSize;
        const bool fillerThere = fatSector + filler.last() * 4 / sectorSize == sector;
        if (sector == fatSector || !fillerThere)
            return plan; // the root's and the volume's chains are in the first
        plan.hole = sector * sectorSize;
        plan.expected = {'/' + bigName};
        return plan;
    }
    case Layout::exfatBitmap:
        plan.hole
            = sectorOfCluster(numbers.value(QStringLiteral("Bitmap start cluster"))) * sectorSize;
        plan.expected = {QStringLiteral("/")};
        return plan;
    case Layout::exfatUpcase:
        plan.hole = sectorOfCluster(numbers.value(QStringLiteral("Upcase table start cluster")))
            * sectorSize;
        plan.expected = {QStringLiteral("/")};
        return plan;
    default:
        return plan;
    }
}

QStringList reportedPaths(const DamageReport& report)
{
    QStringList paths;
    for (const DamagedFile& file : report.files)
        paths << QString::fromStdString(file.path)
                + (file.listingLost ? QStringLiteral("/") : QString());
    paths.sort();
    return paths;
}

// Patches a little-endian number of width bytes at offset of the file.
bool patch(const QString& path, qint64 offset, quint64 value, int width)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        return false;
    QByteArray bytes;
    for (int i = 0; i < width; ++i)
        bytes += char((value >> (8 * i)) & 0xff);
    return file.write(bytes) == width;
}

// The largest resident set of the children waited for so far, in KiB.
long childrenPeakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

} // namespace

class DamagedLayoutTest : public QObject
{
    Q_OBJECT

private slots:
    void namesFilesWhoseLayoutIsLost_data();
    void namesFilesWhoseLayoutIsLost();
    void refusesSuperblocksPastTheirVolume_data();
    void refusesSuperblocksPastTheirVolume();
};

void DamagedLayoutTest::namesFilesWhoseLayoutIsLost_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("ext4 extent tree node") << Layout::extentIndex;
    QTest::newRow("ext2 indirect block") << Layout::indirect;
    QTest::newRow("ext2 double indirect block") << Layout::doubleIndirect;
    QTest::newRow("exfat FAT sector of a fragmented file") << Layout::exfatChain;
    QTest::newRow("exfat allocation bitmap") << Layout::exfatBitmap;
    QTest::newRow("exfat up-case table") << Layout::exfatUpcase;
}

void DamagedLayoutTest::namesFilesWhoseLayoutIsLost()
{
    QFETCH(Layout, layout);
    if (isExfat(layout))
        REQUIRE_TOOLS(filesystem_images::toolsFor(filesystem_images::Kind::exfat));
    else
        REQUIRE_TOOLS(QStringLiteral("mke2fs"), QStringLiteral("debugfs"));
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString image = work.filePath(QStringLiteral("copy.img"));
    QVERIFY2(isExfat(layout) ? makeExfat(image, work.path()) : makeExt(layout, image, work.path()),
        "the image could not be made");
    const Plan plan = planHole(layout, image);
    QVERIFY2(plan.hole >= 0, "the image does not hold what the case needs");
    // The hole holds no file's data: only what tells where the data lies.
    const QMap<qint64, int> owners = scanMarkers(image);
    for (qint64 at = plan.hole; at < plan.hole + plan.length; at += sectorSize)
        QVERIFY(!owners.contains(at / sectorSize));
    QVERIFY(zeroRange(image, plan.hole, plan.length));
    QVERIFY(DamagedMedia::writeMapfile(
        image + QStringLiteral(".map"), QFileInfo(image).size(), {{plan.hole, plan.length}}));

    const DamageReport report = findDamagedFiles(image.toStdString());

    QVERIFY2(report.complete(), report.failure.c_str());
    QCOMPARE(reportedPaths(report), plan.expected);
    for (const DamagedFile& file : report.files)
        if (plan.bigBytes >= 0 && file.path == '/' + bigName.toStdString())
            QCOMPARE(file.bytesNotRescued, plan.bigBytes);
}

void DamagedLayoutTest::refusesSuperblocksPastTheirVolume_data()
{
    // Superblock fields, as bytes from the superblock's start, and what the walk must say.
    QTest::addColumn<QList<qint64>>("fields"); // offset, width, value, ...
    QTest::addColumn<QString>("reason");

    // A 4 MiB ext4 of 1 KiB blocks: 4096 blocks, 1024 inodes, 64-byte descriptors.
    QTest::newRow("2^32 - 1 blocks in groups of 256")
        << QList<qint64> {4, 4, 0xffffffff, 32, 4, 256, 36, 4, 256}
        << QStringLiteral("counts 4294967295 blocks of 1024 bytes, more than the 4194304 bytes");
    QTest::newRow("2^32 - 1 blocks in groups of 8")
        << QList<qint64> {4, 4, 0xffffffff, 32, 4, 8, 36, 4, 8}
        << QStringLiteral("counts 4294967295 blocks of 1024 bytes, more than the 4194304 bytes");
    QTest::newRow("descriptors past the first group")
        << QList<qint64> {32, 4, 8, 36, 4, 8}
        << QStringLiteral("counts 512 groups, whose descriptors of 64 bytes would not fit in its "
                          "first group of 8 blocks");
    QTest::newRow("more inodes than the groups hold")
        << QList<qint64> {0, 4, 0x10000000}
        << QStringLiteral("counts 268435456 inodes, more than the 1 × 1024 its groups hold");
    QTest::newRow("a group's inodes past its bitmap") << QList<qint64> {0, 4, 0x7fffffff, 40, 4,
        0x7fffffff} << QStringLiteral("inodes in a group, more than a group's bitmap");
}

void DamagedLayoutTest::refusesSuperblocksPastTheirVolume()
{
    QFETCH(QList<qint64>, fields);
    QFETCH(QString, reason);
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSparse(image, 4 << 20));
    bool made = false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            QStringLiteral("-b"), QStringLiteral("1024"), QStringLiteral("-N"),
            QStringLiteral("1024"), image},
        &made);
    QVERIFY(made);
    for (qsizetype i = 0; i + 2 < fields.size(); i += 3)
        QVERIFY(patch(image, 1024 + fields[i], quint64(fields[i + 2]), int(fields[i + 1])));
    QVERIFY(DamagedMedia::writeMapfile(image + QStringLiteral(".map"), 4 << 20, {{8192, 1024}}));

    const DamageReport report = findDamagedFiles(image.toStdString());
    const FilesystemProbe probe = probeFilesystems(image.toStdString());

    // Neither walk allocates for the counts: the children stay small (a walk of the intact
    // image takes about 10 MiB; a sanitizer's runtime adds some hundreds), where the counts
    // would have them take 1 GiB and more.
    const long peak = childrenPeakKiB();
    const long bound = walk_limits::boundsAddressSpace ? 64 * 1024 : 512 * 1024;
    QVERIFY2(peak < bound, qPrintable(QString::number(peak) + " KiB"));
    QVERIFY2(report.complete(), report.failure.c_str());
    QVERIFY(!report.foundFilesystem());
    QCOMPARE(int(report.notes.size()), 1);
    const QString note = QString::fromStdString(report.notes.front());
    QVERIFY2(note.startsWith(QStringLiteral(
                 "The copy holds no filesystem Ombrix can read: its ext superblock "))
            && note.contains(reason) && note.endsWith(QLatin1Char('.')),
        qPrintable(note));
    QVERIFY2(probe.complete(), probe.failure.c_str());
    QCOMPARE(probe.filesystems, 0);
    QVERIFY2(!probe.notes.empty() && QString::fromStdString(probe.notes.front()) == note,
        probe.notes.empty() ? "no note" : probe.notes.front().c_str());
}

QTEST_GUILESS_MAIN(DamagedLayoutTest)
#include "tst_damaged_layout.moc"
