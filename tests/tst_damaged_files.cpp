// Which files a rescue's holes touch, over real filesystem images made by their own tools:
// every sector of every file says which file it belongs to, so the truth comes from the image,
// and the holes are zeroed in the copy as a rescue leaves them.

#include "child_walk.h"
#include "damaged_files.h"
#include "damaged_media.h"
#include "hole_set.h"
#include "marked_images.h"
#include "report_lines.h"
#include "rescue_map.h"
#include "temporary_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace marked_images;

namespace {

// The kinds of image a test can ask for. All but gpt name a single filesystem that fills the
// image; gpt stands for a partitioned image that makeImage builds with an ext4 volume followed by
// a FAT32 one, so code that handles one filesystem never receives gpt as a Volume's kind.
enum class Kind { fat12, fat16, fat32, exfat, ntfs, ext2, ext4, iso9660, gpt };

// The damage cases. planHole turns each into byte ranges and the report it should lead to, and
// namesExactlyTheFilesTouched_data pairs a case with the kinds that have the structure it damages.
enum class Hole {
    none, // everything rescued
    fileData, // three sectors inside one file
    twoFiles, // across the end of one file and the start of the next on the disk
    folderListing, // the sector of /SUB's listing that names S05.BIN
    listingAndFile, // that sector and the first sector of S05.BIN
    record, // the sector of F02.BIN's own record (ext inode, NTFS MFT record)
    fatSector, // the FAT sector holding the entry of F02.BIN's last cluster
    bootSector, // the filesystem's first sector(s), and three sectors inside F02.BIN
};

// One file of the tree that goes into each filesystem. The id is written into the file's sectors,
// so a scan of the raw image can tell where the file came to lie.
struct PlannedFile
{
    int id;
    QString path; // from the filesystem's root
    int sectors;
};

// The tree is shaped for the hole cases. F02.BIN has 300 sectors so that a hole can fall well
// inside it and its cluster chain is long; the 40 small files S04 to S43 make /SUB's listing long
// enough to spread over several sectors. Ids run from idBase + 1 to idBase + 44, and the number in
// each file's name is its id less idBase, so S05.BIN is idBase + 5.
QList<PlannedFile> plannedFiles(int idBase)
{
    // Every file at least two sectors: NTFS keeps smaller ones inside their record.
    QList<PlannedFile> files {{idBase + 1, QStringLiteral("/F01.BIN"), 3},
        {idBase + 2, QStringLiteral("/F02.BIN"), 300}, {idBase + 3, QStringLiteral("/F03.BIN"), 2}};
    for (int i = 4; i < 44; ++i)
        files.append(
            {idBase + i, QStringLiteral("/SUB/S%1.BIN").arg(i, 2, 10, QLatin1Char('0')), 2});
    files.append({idBase + 44, QStringLiteral("/SUB/DEEP/D44.BIN"), 8});
    return files;
}

// Besides making the tree, planHole uses this list to tell folders from files: an expected folder
// gets "/" at its end, as reportedPath gives one whose listing is lost.
const QStringList plannedFolders {QStringLiteral("/SUB"), QStringLiteral("/SUB/DEEP")};

// A filesystem inside an image, and where.
struct Volume
{
    // Never Kind::gpt in a Volume: a partitioned image has one Volume for each partition, with the
    // filesystem's own kind.
    Kind kind;
    // Where the filesystem starts, in bytes from the image's start, and a whole number of sectors.
    qint64 offset = 0;
    qint64 length = 0;
    QString prefix; // "Partition 1" in a partitioned image
    // Added to the ids of the planned files so that two volumes in one image don't share any: with
    // 0 and 100 the ids are 1 to 44 and 101 to 144.
    int idBase = 0;
};

// The image doubles as the rescue's copy: it is made whole, read for the truth, and then damaged
// in place. Its volumes stand in the order in which they lie on the disk, which planHole relies on
// when it picks the last one.
struct Image
{
    QString path;
    QList<Volume> volumes;
};

// Besides labelling the test rows, the names for ext2 and ext4 go to mke2fs as its -t argument, so
// these two must stay names that it knows.
QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::fat12:
        return QStringLiteral("fat12");
    case Kind::fat16:
        return QStringLiteral("fat16");
    case Kind::fat32:
        return QStringLiteral("fat32");
    case Kind::exfat:
        return QStringLiteral("exfat");
    case Kind::ntfs:
        return QStringLiteral("ntfs");
    case Kind::ext2:
        return QStringLiteral("ext2");
    case Kind::ext4:
        return QStringLiteral("ext4");
    case Kind::iso9660:
        return QStringLiteral("iso9660");
    case Kind::gpt:
        return QStringLiteral("gpt");
    }
    return {};
}

bool isFat(Kind kind)
{
    return kind == Kind::fat12 || kind == Kind::fat16 || kind == Kind::fat32;
}

bool isExt(Kind kind)
{
    return kind == Kind::ext2 || kind == Kind::ext4;
}

// Builds the planned tree under root.
bool makeTree(const QString& root, int idBase)
{
    // The folders come first because the files are written into them; mkpath also succeeds when
    // the folder is already there.
    for (const QString& folder : plannedFolders)
        if (!QDir().mkpath(root + folder))
            return false;
    for (const PlannedFile& file : plannedFiles(idBase))
        if (!writeMarked(root + file.path, file.id, file.sectors))
            return false;
    return true;
}

// Makes a file of the given size without writing its content: the part added by resize reads as
// zeros, and the tools then format it as they would a blank disk.
bool makeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.resize(size);
}

// Waits for a FUSE filesystem to show at mountPoint.
bool waitForMount(const QString& mountPoint)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10'000) {
        // The file is opened anew on each pass, so that each pass reads the mount table as it is
        // by then.
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        // The spaces on both sides make the whole field match: a mount at /tmp/a/mnt2 doesn't pass
        // for /tmp/a/mnt.
        if (mounts.open(QIODevice::ReadOnly)
            && mounts.readAll().contains(" " + mountPoint.toLocal8Bit() + " "))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Mounts with a FUSE driver that stays in the foreground, copies the tree in, unmounts and
// waits for the driver to end, so that everything is written when this returns.
bool fillThroughFuse(const QString& driver, const QStringList& driverArguments,
    const QString& mountPoint, const QString& tree)
{
    QDir().mkpath(mountPoint);
    QProcess fuse;
    fuse.setProcessChannelMode(QProcess::MergedChannels);
    fuse.start(tool(driver), driverArguments);
    if (!fuse.waitForStarted() || !waitForMount(mountPoint)) {
        qWarning("%s did not mount: %s", qPrintable(driver), fuse.readAll().constData());
        // A driver that started but never showed its mount is ended and reaped here, so that it
        // doesn't keep the image open.
        fuse.kill();
        fuse.waitForFinished();
        return false;
    }
    bool ok = false;
    // The top entries are named one by one instead of the tree's folder, so that they land in the
    // filesystem's root, where the planned paths expect them.
    runTool(QStringLiteral("cp"),
        {QStringLiteral("-r"), tree + QStringLiteral("/F01.BIN"), tree + QStringLiteral("/F02.BIN"),
            tree + QStringLiteral("/F03.BIN"), tree + QStringLiteral("/SUB"), mountPoint},
        &ok);
    bool unmounted = false;
    // Done even when the copy failed, because the driver runs until its filesystem is unmounted;
    // ok keeps the copy's own result for the end.
    runTool(QStringLiteral("fusermount"), {QStringLiteral("-u"), mountPoint}, &unmounted);
    // fusermount can return before the driver has written its last data. The driver runs in the
    // foreground as a child of this process, so its end tells that the image is complete.
    fuse.waitForFinished(30'000);
    return ok && unmounted;
}

bool fillFat(const QString& image, qint64 offset, const QString& tree)
{
    // mtools takes a byte offset into the image after "@@", so the second partition at 21 MiB
    // becomes "copy.img@@22020096".
    const QString target = offset ? QStringLiteral("%1@@%2").arg(image).arg(offset) : image;
    bool ok = false;
    // Tells mtools to leave out its checks of the filesystem's geometry. It is set in this
    // process's environment, so it stays set for the programs started later too.
    qputenv("MTOOLS_SKIP_CHECK", "1");
    runTool(QStringLiteral("mcopy"),
        {QStringLiteral("-s"), QStringLiteral("-i"), target, tree + QStringLiteral("/F01.BIN"),
            tree + QStringLiteral("/F02.BIN"), tree + QStringLiteral("/F03.BIN"),
            tree + QStringLiteral("/SUB"), QStringLiteral("::/")},
        &ok);
    return ok;
}

// Makes the filesystem kind in [offset, offset + length) of image and fills it with the tree.
bool makeFilesystem(Kind kind, const QString& image, qint64 offset, qint64 length,
    const QString& tree, const QString& work)
{
    bool ok = false;
    // mkfs.vfat counts blocks of 1024 bytes and mke2fs takes a size with a "k" suffix, so one
    // number serves both: 40 MiB gives 40960.
    const QString sizeKiB = QString::number(length / 1024);
    switch (kind) {
    case Kind::fat12:
    case Kind::fat16:
    case Kind::fat32: {
        // The FAT type is forced and a cluster is one sector (-s 1). F02.BIN therefore takes 300
        // clusters, and a lost FAT sector touches a long chain. The offset goes to mkfs.vfat in
        // sectors, whereas fillFat gives it to mcopy in bytes.
        const QString bits = kind == Kind::fat12 ? QStringLiteral("12")
            : kind == Kind::fat16                ? QStringLiteral("16")
                                                 : QStringLiteral("32");
        runTool(QStringLiteral("mkfs.vfat"),
            {QStringLiteral("-F"), bits, QStringLiteral("-s"), QStringLiteral("1"),
                QStringLiteral("--offset"), QString::number(offset / sectorSize), image, sizeKiB},
            &ok);
        return ok && fillFat(image, offset, tree);
    }
    // mke2fs fills the filesystem from the tree while it makes it (-d), so ext needs no mount. The
    // block size of 1024 is fixed here because inodePlaces multiplies debugfs's block numbers by
    // 1024; change both together.
    case Kind::ext2:
    case Kind::ext4:
        runTool(QStringLiteral("mke2fs"),
            {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), kindName(kind),
                QStringLiteral("-b"), QStringLiteral("1024"), QStringLiteral("-d"), tree,
                QStringLiteral("-E"), QStringLiteral("offset=%1").arg(offset), image,
                sizeKiB + 'k'},
            &ok);
        return ok;
    // mkntfs and the driver get the whole image file, without offset or length, so this branch
    // serves an image that holds a single NTFS volume. The option no_detach keeps ntfs-3g in the
    // foreground, as fillThroughFuse needs.
    case Kind::ntfs: {
        runTool(QStringLiteral("mkntfs"),
            {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"), image}, &ok);
        const QString mountPoint = work + QStringLiteral("/mnt");
        return ok
            && fillThroughFuse(QStringLiteral("ntfs-3g"),
                {QStringLiteral("-o"), QStringLiteral("no_detach"), image, mountPoint}, mountPoint,
                tree);
    }
    case Kind::exfat: {
        runTool(QStringLiteral("mkfs.exfat"), {image}, &ok);
        if (!ok)
            return false;
        // exfat-fuse takes only block devices when run as root: a loop device over the image.
        const QString loop = runTool(
            QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, &ok)
                                 .trimmed();
        if (!ok)
            return false;
        const QString mountPoint = work + QStringLiteral("/mnt");
        // With -d the driver stays in the foreground, which fillThroughFuse relies on to see it
        // end.
        const bool filled = fillThroughFuse(QStringLiteral("mount.exfat-fuse"),
            {QStringLiteral("-d"), loop, mountPoint}, mountPoint, tree);
        bool detached = false;
        // The loop device is detached whether or not the filling worked, since it would otherwise
        // outlast the test; both results must be good for the image to count as made.
        runTool(QStringLiteral("losetup"), {QStringLiteral("-d"), loop}, &detached);
        return filled && detached;
    }
    case Kind::iso9660:
        // Rock Ridge names, as on most discs made on Linux; the image is as large as it needs.
        runTool(QStringLiteral("xorriso"),
            {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-quiet"),
                QStringLiteral("-R"), QStringLiteral("-o"), image, tree},
            &ok);
        return ok;
    // A partition table is no filesystem: makeImage writes it itself and calls this function once
    // for each partition with that partition's kind.
    case Kind::gpt:
        return false;
    }
    return false;
}

// The programs that a kind needs, both to make its image and to read the truth back from it:
// mshowfat gives FAT's cluster chains, debugfs ext's inodes. A tool newly used in makeFilesystem
// or planHole belongs here as well, because the tests pass this list to REQUIRE_TOOLS before they
// make anything.
QStringList toolsFor(Kind kind)
{
    switch (kind) {
    case Kind::fat12:
    case Kind::fat16:
    case Kind::fat32:
        return {QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"), QStringLiteral("mshowfat")};
    case Kind::exfat:
        return {QStringLiteral("mkfs.exfat"), QStringLiteral("mount.exfat-fuse"),
            QStringLiteral("losetup"), QStringLiteral("fusermount")};
    case Kind::ntfs:
        return {QStringLiteral("mkntfs"), QStringLiteral("ntfs-3g"), QStringLiteral("fusermount")};
    case Kind::ext2:
    case Kind::ext4:
        return {QStringLiteral("mke2fs"), QStringLiteral("debugfs")};
    case Kind::iso9660:
        return {QStringLiteral("xorriso")};
    case Kind::gpt:
        return {QStringLiteral("sgdisk"), QStringLiteral("mke2fs"), QStringLiteral("debugfs"),
            QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"), QStringLiteral("mshowfat")};
    }
    return {};
}

// With one sector to a cluster, the size has to suit the FAT type: 2 MiB is 4096 sectors, near the
// limit of FAT12; 16 MiB is 32768, within FAT16's range; 40 MiB is 81920, above the 65525 clusters
// that FAT32 needs. The gpt image holds a 20 MiB partition and a FAT32 one that must pass the same
// limit.
qint64 imageSize(Kind kind)
{
    switch (kind) {
    case Kind::fat12:
        return 2 << 20;
    case Kind::fat32:
        return 40 << 20;
    case Kind::gpt:
        return 64 << 20;
    default:
        return 16 << 20;
    }
}

// Makes the undamaged image in work and describes its volumes; nullopt when any tool failed. The
// descriptions for gpt are worked out here and not read back from the table, so they must agree
// with what sgdisk is told.
std::optional<Image> makeImage(Kind kind, const QString& work)
{
    Image image {work + QStringLiteral("/copy.img"), {}};
    if (!makeSparse(image.path, imageSize(kind)))
        return std::nullopt;
    if (kind == Kind::gpt) {
        bool ok = false;
        // Partition 1 takes 20 MiB from sector 2048, which is byte 1 MiB, and partition 2 gets the
        // rest of the disk.
        runTool(QStringLiteral("sgdisk"),
            {QStringLiteral("-n"), QStringLiteral("1:2048:+20M"), QStringLiteral("-t"),
                QStringLiteral("1:8300"), QStringLiteral("-n"), QStringLiteral("2:0:0"),
                QStringLiteral("-t"), QStringLiteral("2:0700"), image.path},
            &ok);
        if (!ok)
            return std::nullopt;
        const Volume first {
            Kind::ext4, 2048 * sectorSize, 20 << 20, QStringLiteral("Partition 1"), 0};
        // The second partition follows the first at 1 + 20 = 21 MiB. Of the 64 MiB that leaves 43
        // MiB less 34 sectors, and rounding down to whole MiB gives a filesystem of 42 MiB, which
        // ends before the backup table.
        const qint64 secondStart = first.offset + first.length;
        // sgdisk keeps the last 33 sectors for the backup table.
        const qint64 secondLength
            = (imageSize(kind) - 34 * sectorSize - secondStart) / (1 << 20) * (1 << 20);
        // An idBase of 100 keeps this volume's ids apart from those of the first, so that a marker
        // found in the image names one volume's file.
        const Volume second {
            Kind::fat32, secondStart, secondLength, QStringLiteral("Partition 2"), 100};
        for (const Volume& volume : {first, second}) {
            // Each volume gets a tree of its own, because the ids are written into the files'
            // content.
            const QString tree = work + QStringLiteral("/tree%1").arg(volume.idBase);
            if (!makeTree(tree, volume.idBase)
                || !makeFilesystem(
                    volume.kind, image.path, volume.offset, volume.length, tree, work))
                return std::nullopt;
            image.volumes.append(volume);
        }
        return image;
    }
    const QString tree = work + QStringLiteral("/tree");
    if (!makeTree(tree, 0) || !makeFilesystem(kind, image.path, 0, imageSize(kind), tree, work))
        return std::nullopt;
    // The length is read from the finished file, since the image of an ISO 9660 disc has the size
    // that xorriso gave it and not the one set at first.
    image.volumes.append({kind, 0, QFileInfo(image.path).size(), QString(), 0});
    return image;
}

// What the test expects in the report: path (with "/" at the end for a folder whose listing is
// lost) → bytes not rescued, or -1 when only the name is checked.
using Expected = QMap<QString, qint64>;

// Gives a reported file the form that Expected uses, so that a folder with a lost listing compares
// as "/SUB/" and can't be confused with a damaged file at "/SUB".
QString reportedPath(const DamagedFile& file)
{
    return QString::fromStdString(file.path) + (file.listingLost ? QStringLiteral("/") : QString());
}

// The sectors of the image that hold each file's marked content, by file id.
QMap<int, QList<qint64>> sectorsByFile(const QString& imagePath)
{
    QMap<int, QList<qint64>> sectors;
    const QMap<qint64, int> owners = scanMarkers(imagePath);
    // The map runs in the order of its keys, so each file's list comes out in ascending order of
    // sectors. holeInsideF02 counts on that when it checks that neighbours in the list are
    // neighbours on the disk.
    for (auto it = owners.begin(); it != owners.end(); ++it)
        sectors[it.value()].append(it.key());
    return sectors;
}

// A prefix has no slash at its end and a planned path begins with one, so they join as "Partition
// 2/SUB/S05.BIN"; with an empty prefix the path stays as it is.
QString pathOf(const Volume& volume, const QString& path)
{
    return volume.prefix + path;
}

const PlannedFile* plannedById(const QList<PlannedFile>& files, int id)
{
    for (const PlannedFile& file : files)
        if (file.id == id)
            return &file;
    return nullptr;
}

// Files whose marked sectors lie in [begin, end) sectors, with the bytes of theirs there.
Expected filesInSectors(const Image& image, qint64 begin, qint64 end)
{
    Expected expected;
    const QMap<qint64, int> owners = scanMarkers(image.path);
    for (qint64 sector = begin; sector < end; ++sector) {
        const auto owner = owners.find(sector);
        // Sectors without a marker, such as slack or the filesystem's own structures, belong to no
        // file and add nothing.
        if (owner == owners.end())
            continue;
        for (const Volume& volume : image.volumes)
            if (const PlannedFile* file = plannedById(plannedFiles(volume.idBase), owner.value()))
                expected[pathOf(volume, file->path)] += sectorSize;
    }
    return expected;
}

// The text's UTF-16 units as raw bytes without a terminator, 14 of them for "S05.BIN". They are in
// the host's byte order, which must be little-endian to match what exFAT and NTFS store.
QByteArray utf16(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// The first sector of the volume that contains needle, from the volume's start; -1 if none.
qint64 findSector(const QString& imagePath, const Volume& volume, const QByteArray& needle,
    const QByteArray& sectorStart = {})
{
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    file.seek(volume.offset);
    for (qint64 at = volume.offset; at < volume.offset + volume.length; at += sectorSize) {
        const QByteArray sector = file.read(sectorSize);
        if (sector.size() < sectorSize)
            break;
        // The position runs from volume.offset, so the number returned counts sectors from the
        // image's start, which is what addHole takes. Sectors are searched one at a time: a name
        // split between two of them isn't found, and the caller then marks its plan as not ok.
        if (sector.contains(needle) && sector.startsWith(sectorStart))
            return at / sectorSize;
    }
    return -1;
}

// debugfs's "imap": the byte where each path's inode lies in the image.
QMap<QString, qint64> inodePlaces(
    const QString& imagePath, const Volume& volume, const QStringList& paths)
{
    QMap<QString, qint64> places;
    for (const QString& path : paths) {
        bool ok = false;
        const QString output = runTool(QStringLiteral("debugfs"),
            {QStringLiteral("-R"), QStringLiteral("imap %1").arg(path),
                QStringLiteral("%1?offset=%2").arg(imagePath).arg(volume.offset)},
            &ok);
        // "Inode 12 is part of block group 0\n\tlocated at block 36, offset 0x0580"
        static const QRegularExpression place(
            QStringLiteral("located at block (\\d+), offset (0x[0-9a-fA-F]+)"));
        // With the output quoted above and a volume at byte 0, the inode lies at 36 * 1024 + 0x580
        // = 38272. A path that debugfs gives no place for is left out of the map, which callers
        // see as a missing key.
        const QRegularExpressionMatch match = place.match(output);
        if (match.hasMatch())
            places[path] = volume.offset + match.captured(1).toLongLong() * 1024
                + match.captured(2).toLongLong(nullptr, 16);
    }
    return places;
}

// The MFT records of an NTFS volume, by the name their $FILE_NAME attribute gives: byte offset
// in the image.
QMap<QString, qint64> mftRecordsByName(const QString& imagePath, const Volume& volume)
{
    // Goes through the volume in steps of 1024 bytes, the size of a record, and takes each block
    // that starts with "FILE", so it needs neither the boot sector nor the MFT's own list of its
    // parts. A name met more than once keeps the last place found.
    QMap<QString, qint64> records;
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly))
        return records;
    file.seek(volume.offset);
    for (qint64 at = volume.offset; at + 1024 <= volume.offset + volume.length; at += 1024) {
        const QByteArray record = file.read(1024);
        if (!record.startsWith("FILE"))
            continue;
        // NTFS stores its numbers little-endian. Going through quint8 keeps a byte of 0x80 or more
        // from being taken as negative and spoiling the higher bits.
        auto u16
            = [&](int pos) { return int(quint8(record[pos])) | int(quint8(record[pos + 1])) << 8; };
        auto u32 = [&](int pos) { return quint32(u16(pos)) | quint32(u16(pos + 2)) << 16; };
        // The header gives the place of the first attribute at 0x14, and each attribute begins
        // with its type and its length, so adding the length leads to the next one.
        for (int attr = u16(0x14); attr + 8 < 1024;) {
            const quint32 type = u32(attr);
            const quint32 length = u32(attr + 4);
            // 0xffffffff marks the end of the attributes. A length of 0 would leave attr where it
            // is and keep the loop running for ever.
            if (type == 0xffffffff || length == 0 || attr + int(length) > 1024)
                break;
            // 0x30 is the $FILE_NAME attribute. Its value holds the name's length at 0x40, in
            // UTF-16 units and not bytes, and the name itself from 0x42: "F02.BIN" has length 7
            // and takes 14 bytes.
            if (type == 0x30) {
                const int value = attr + u16(attr + 0x14);
                const int nameLength = quint8(record[value + 0x40]);
                // The name has to end within the record, or fromUtf16 would read past the buffer.
                if (value + 0x42 + nameLength * 2 <= 1024)
                    records[QString::fromUtf16(
                        reinterpret_cast<const char16_t*>(record.constData() + value + 0x42),
                        nameLength)]
                        = at;
            }
            attr += int(length);
        }
    }
    return records;
}

// mshowfat's clusters of every planned file and folder: path → cluster numbers.
QMap<QString, QList<qint64>> fatClusters(const QString& imagePath, const Volume& volume)
{
    // The clusters are kept in the order in which mshowfat prints them, so the last one in a list
    // is the end of that file's chain; planHole takes it as such.
    QMap<QString, QList<qint64>> clusters;
    QStringList paths = plannedFolders;
    for (const PlannedFile& file : plannedFiles(volume.idBase))
        paths.append(file.path);
    for (const QString& path : paths) {
        bool ok = false;
        const QString target = volume.offset
            ? QStringLiteral("%1@@%2").arg(imagePath).arg(volume.offset)
            : imagePath;
        const QString output = runTool(QStringLiteral("mshowfat"),
            {QStringLiteral("-i"), target, QStringLiteral("::") + path}, &ok);
        // mshowfat prints each run of clusters as "<5-7>" and a single one as "<9>". The first is
        // spread out to 5, 6, 7; in the second the group after the dash is empty and the run ends
        // where it begins.
        static const QRegularExpression range(QStringLiteral("<(\\d+)(?:-(\\d+))?>"));
        for (auto it = range.globalMatch(output); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const qint64 first = match.captured(1).toLongLong();
            const qint64 last
                = match.captured(2).isEmpty() ? first : match.captured(2).toLongLong();
            for (qint64 cluster = first; cluster <= last; ++cluster)
                clusters[path].append(cluster);
        }
    }
    return clusters;
}

// Empty when the file can't be opened or the offset not reached, and shorter than asked when the
// file ends first.
QByteArray readBytes(const QString& path, qint64 offset, qint64 length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return file.read(length);
}

// Reads two bytes with the low one first: 0x20 0x01 gives 0x0120, which is 288. The caller must
// make sure that both bytes are there.
int little16(const QByteArray& bytes, int at)
{
    return int(quint8(bytes[at])) | int(quint8(bytes[at + 1])) << 8;
}

// A three-sector hole inside F02.BIN of the volume: its sectors 100 to 102 in the file's order.
qint64 holeInsideF02(const Image& image, const Volume& volume, Expected& expected)
{
    // Id idBase + 2 is F02.BIN in that volume.
    const QList<qint64> sectors = sectorsByFile(image.path).value(volume.idBase + 2);
    if (sectors.size() < 103)
        return -1;
    // The three sectors must be neighbours on the disk, because the hole is one run of three. If a
    // tool split the file just there the result is -1, and expected is left as it was.
    for (int i = 100; i < 103; ++i)
        if (sectors[i] != sectors[100] + (i - 100))
            return -1;
    expected[pathOf(volume, QStringLiteral("/F02.BIN"))] = 3 * sectorSize;
    return sectors[100];
}

// What a case does to the image and what the report must then say. Everything in it is worked out
// from the undamaged image, so a plan has to be complete before damage() runs.
struct HolePlan
{
    // In the order in which planHole added them, which need not be the order on the disk; damage()
    // sorts its own copy.
    QList<DamagedMedia::Range> holes; // in bytes
    Expected expected;
    // Files the report must name although a folder above them lost its listing: found by
    // their records alone.
    QStringList mustName;
    // False when the image lacks what the case needs. The holes may then have places that mean
    // nothing, such as a negative offset, so the test checks this before it damages anything.
    bool ok = true;
};

// Where the hole goes for the case, and which files it touches by the image's own account.
HolePlan planHole(Hole hole, const Image& image)
{
    HolePlan plan;
    // The last volume is damaged (in a partitioned image, the second partition), or the last one
    // that has what the case damages.
    const Volume* chosen = &image.volumes.last();
    // In the gpt image this picks the ext4 partition for the record case and the FAT32 one for the
    // FAT sector; every other case keeps the last volume, "Partition 2".
    for (const Volume& candidate : image.volumes) {
        if ((hole == Hole::record && (isExt(candidate.kind) || candidate.kind == Kind::ntfs))
            || (hole == Hole::fatSector && isFat(candidate.kind)))
            chosen = &candidate;
    }
    const Volume& volume = *chosen;
    // Takes sectors counted from the image's start, not the volume's, and stores bytes: sector 74
    // with a count of 1 becomes offset 37888 and length 512.
    auto addHole = [&](qint64 sector, qint64 count) {
        plan.holes.append({sector * sectorSize, count * sectorSize});
    };
    switch (hole) {
    // No holes and nothing expected: the report has to come back without a single file.
    case Hole::none:
        break;
    case Hole::fileData: {
        const qint64 at = holeInsideF02(image, volume, plan.expected);
        // A place of -1 still gets added as a hole below, but with ok false the test stops before
        // using it.
        plan.ok = at >= 0;
        addHole(at, 3);
        break;
    }
    case Hole::twoFiles: {
        // The last sector of one file and the first of the next file on the disk, with a
        // sector of each file on either side and the slack between them.
        const QMap<qint64, int> owners = scanMarkers(image.path);
        plan.ok = false;
        // Looks for two marked sectors, next to each other among the marked ones, that belong to
        // different files, each with another sector of the same file on its outer side. Ids start
        // at 1, so the 0 that value() gives for an unmarked sector matches no file. The test
        // against volume.offset passes over partitions that lie before the chosen one.
        for (auto it = owners.begin(); it != owners.end(); ++it) {
            const auto next = std::next(it);
            if (next == owners.end() || next.value() == it.value()
                || it.key() * sectorSize < volume.offset || owners.value(it.key() - 1) != it.value()
                || owners.value(next.key() + 1) != next.value())
                continue;
            // From one sector before the end of the first file to one after the start of the next.
            // If the first ends at 700 and the next starts at 702, the hole runs from 699 to 703:
            // 702 - 700 + 3 = 5 sectors.
            addHole(it.key() - 1, next.key() - it.key() + 3);
            plan.expected = filesInSectors(image, it.key() - 1, next.key() + 2);
            plan.ok = plan.expected.size() == 2;
            break;
        }
        break;
    }
    case Hole::folderListing:
    case Hole::listingAndFile: {
        qint64 sector = -1;
        // Each filesystem writes the name in its own way: FAT pads it to 8 and 3 characters
        // without the dot, exFAT and NTFS use UTF-16, ext and ISO 9660 plain bytes. NTFS also
        // keeps the name in the file's own record, so the sector must start with "INDX", the mark
        // of an index block, to be the folder's listing.
        if (isFat(volume.kind))
            sector = findSector(image.path, volume, "S05     BIN");
        else if (volume.kind == Kind::exfat)
            sector = findSector(image.path, volume, utf16(QStringLiteral("S05.BIN")));
        else if (volume.kind == Kind::ntfs)
            sector = findSector(image.path, volume, utf16(QStringLiteral("S05.BIN")), "INDX");
        else
            sector = findSector(image.path, volume, "S05.BIN");
        plan.ok = sector >= 0;
        addHole(sector, 1);
        // The value is -1 because only the folder's name is compared here, not a number of bytes.
        plan.expected[pathOf(volume, QStringLiteral("/SUB/"))] = -1;
        if (hole == Hole::listingAndFile) {
            // Id idBase + 5 is S05.BIN, and value(0, -1) gives -1 when none of its sectors was
            // found. For FAT, exFAT and ISO 9660 no line for the file is expected in addition to
            // the folder: the listing that was lost is where they keep the file's name and place.
            const qint64 first = sectorsByFile(image.path).value(volume.idBase + 5).value(0, -1);
            plan.ok = plan.ok && first >= 0;
            addHole(first, 1);
            // NTFS's record keeps the file's name and folder; ext's inode keeps neither, so the
            // file goes by its inode's number.
            if (volume.kind == Kind::ntfs) {
                plan.expected[pathOf(volume, QStringLiteral("/SUB/S05.BIN"))] = sectorSize;
                plan.mustName << pathOf(volume, QStringLiteral("/SUB/S05.BIN"));
            } else if (isExt(volume.kind)) {
                bool ran = false;
                // debugfs prints a line with "Inode: 17" for the file, which becomes the expected
                // path "/(record 17)". It looks the path up through the listing, so this has to
                // happen while the listing is still whole.
                const QString stat = runTool(QStringLiteral("debugfs"),
                    {QStringLiteral("-R"), QStringLiteral("stat /SUB/S05.BIN"),
                        QStringLiteral("%1?offset=%2").arg(image.path).arg(volume.offset)},
                    &ran);
                static const QRegularExpression inode(QStringLiteral("Inode: (\\d+)"));
                const QRegularExpressionMatch match = inode.match(stat);
                plan.ok = plan.ok && match.hasMatch();
                const QString path
                    = pathOf(volume, QStringLiteral("/(record %1)").arg(match.captured(1)));
                plan.expected[path] = sectorSize;
                plan.mustName << path;
            }
        }
        break;
    }
    case Hole::record: {
        qint64 at = -1;
        QMap<QString, qint64> places;
        // ext's places come from debugfs by path, NTFS's from a scan that knows names alone. The
        // names in the plan are all different, so the last part of a path is enough to match them.
        if (isExt(volume.kind)) {
            QStringList paths = plannedFolders;
            for (const PlannedFile& file : plannedFiles(volume.idBase))
                paths.append(file.path);
            places = inodePlaces(image.path, volume, paths);
        } else if (volume.kind == Kind::ntfs) {
            for (const auto& [name, offset] :
                mftRecordsByName(image.path, volume).asKeyValueRange()) {
                // The slash in front of the name makes the whole last part of the path match, not
                // just its end.
                for (const PlannedFile& file : plannedFiles(volume.idBase))
                    if (file.path.endsWith(QLatin1Char('/') + name))
                        places[file.path] = offset;
                for (const QString& folder : plannedFolders)
                    if (folder.endsWith(QLatin1Char('/') + name))
                        places[folder] = offset;
            }
        }
        at = places.value(QStringLiteral("/F02.BIN"), -1);
        plan.ok = at >= 0;
        // Places that share a sector give the same number here: inodes at bytes 38400 and 38656
        // both give 75, so losing that sector loses both files' records. An NTFS record is 1024
        // bytes, two sectors, and the hole takes the first of them, which holds its header.
        const qint64 sector = at / sectorSize;
        addHole(sector, 1);
        // Every record in that sector: ext's inodes are 256 bytes, two to a sector.
        for (const auto& [path, place] : places.asKeyValueRange())
            if (place / sectorSize == sector)
                plan.expected[pathOf(volume, path)
                    + (plannedFolders.contains(path) ? QStringLiteral("/") : QString())]
                    = -1;
        break;
    }
    case Hole::fatSector: {
        const QByteArray boot = readBytes(image.path, volume.offset, sectorSize);
        // Bytes 14 and 15 of a FAT boot sector hold the number of reserved sectors. The first FAT
        // begins right after them.
        const qint64 reserved = little16(boot, 14);
        // The width of a FAT entry, from which the places below are worked out; it is 12, 16 or 32
        // bits, as the type's name says.
        const int bits = volume.kind == Kind::fat12 ? 12 : volume.kind == Kind::fat16 ? 16 : 32;
        const QMap<QString, QList<qint64>> clusters = fatClusters(image.path, volume);
        const QList<qint64> f02 = clusters.value(QStringLiteral("/F02.BIN"));
        plan.ok = !f02.isEmpty();
        if (!plan.ok)
            break;
        const qint64 fatStart = volume.offset + reserved * sectorSize;
        // The entry of cluster n starts n * bits / 8 bytes into the FAT. For cluster 301 that is
        // byte 451 in FAT12, 602 in FAT16 and 1204 in FAT32. The hole covers one sector of the
        // first FAT.
        const qint64 sector = (fatStart + f02.last() * bits / 8) / sectorSize;
        addHole(sector, 1);
        for (const auto& [path, list] : clusters.asKeyValueRange()) {
            for (const qint64 cluster : list) {
                // A FAT12 entry is a byte and a half and can lie across two sectors: cluster 341
                // takes the bytes 4092 / 8 = 511 to 4103 / 8 = 512. So both its first and its last
                // byte are worked out, and touching the lost sector with either is enough.
                const qint64 first = fatStart + cluster * bits / 8;
                const qint64 last = fatStart + (cluster * bits + bits - 1) / 8;
                if (first / sectorSize <= sector && last / sectorSize >= sector) {
                    // One lost entry breaks the chain, so the file or folder is expected once and
                    // its other clusters need no look. Its name alone is checked, since the hole
                    // lies in the FAT and not in the file's content.
                    plan.expected[pathOf(volume, path)
                        + (plannedFolders.contains(path) ? QStringLiteral("/") : QString())]
                        = -1;
                    break;
                }
            }
        }
        break;
    }
    case Hole::bootSector: {
        if (isExt(volume.kind))
            addHole(volume.offset / sectorSize + 2, 2); // the superblock, bytes 1024 to 2047
        else
            addHole(volume.offset / sectorSize, 1);
        // The second hole shows that the walk still gets to the files: with the first sectors
        // gone, F02.BIN can be named only if the filesystem was opened some other way.
        const qint64 at = holeInsideF02(image, volume, plan.expected);
        plan.ok = at >= 0;
        addHole(at, 3);
        break;
    }
    }
    return plan;
}

// Marks the holes bad in COPY.map and zeroes them in the copy.
bool damage(const Image& image, QList<DamagedMedia::Range> holes)
{
    // The mapfile's writer takes the ranges in the order of the copy.
    std::sort(
        holes.begin(), holes.end(), [](const DamagedMedia::Range& a, const DamagedMedia::Range& b) {
            return a.offset < b.offset;
        });
    // The holes were passed by value, so sorting them leaves the caller's plan as it was. Each is
    // also zeroed in the image, so that what the walk reads agrees with what the map says is
    // missing.
    for (const DamagedMedia::Range& hole : holes)
        if (!zeroRange(image.path, hole.offset, hole.length))
            return false;
    return DamagedMedia::writeMapfile(
        image.path + QStringLiteral(".map"), QFileInfo(image.path).size(), holes);
}

// True when a folder above path is expected with its listing lost.
bool isUnderLostFolder(const QString& path, const Expected& expected)
{
    // Lost folders are the keys that end in "/". With "/SUB/" expected, both "/SUB/S05.BIN" and
    // "/SUB/DEEP/" are under it; the test against path keeps "/SUB/" from counting as under
    // itself.
    for (const QString& other : expected.keys())
        if (other.endsWith(QLatin1Char('/')) && other != path && path.startsWith(other))
            return true;
    return false;
}

// The report in the form of Expected. As a QMap it is sorted by path, so the order in which the
// walk found the files doesn't matter to the comparison.
Expected reported(const DamageReport& report)
{
    Expected found;
    for (const DamagedFile& file : report.files)
        found[reportedPath(file)] = file.bytesNotRescued;
    return found;
}

// The holes of map as the walk's child takes them: in pieces of cut bytes.
HoleSet handedOver(const RescueMap& map, std::size_t cut)
{
    HoleStream stream(map);
    HoleSetReader reader(map.size());
    for (std::string_view piece = stream.next(); !piece.empty(); piece = stream.next()) {
        for (; piece.size() > cut; piece.remove_prefix(cut))
            reader.take(piece.substr(0, cut));
        reader.take(piece);
    }
    return reader.finish();
}

} // namespace

class DamagedFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void namesExactlyTheFilesTouched_data();
    void namesExactlyTheFilesTouched();
    void survivesZeroedMetadata_data();
    void survivesZeroedMetadata();
    void copyWithoutFilesystem();
    void filesystemHasEveryHoleHandedOver();
    void missingCopyIsASentence();
    void walkThatHangsIsStopped();
    void aFloodOfLinesIsKeptWithinBounds();
    void walkThatCrashesIsASentence();
    void walkThatLeavesItsHolesUnreadIsStopped_data();
    void walkThatLeavesItsHolesUnreadIsStopped();
    void walkLeavesWhenItsParentIsGone();
    void walkOutOfProcessorTimeIsStopped();
    void walkOutOfMemoryIsASentence();
    void holesCountEachByteOnce_data();
    void holesCountEachByteOnce();
    void holesGoOverInPieces();
    void handedOverHolesThatAreNotASetAreRefused_data();
    void handedOverHolesThatAreNotASetAreRefused();
    void reportLinesKeepAnyPath_data();
    void reportLinesKeepAnyPath();
    void programsOfTheBuildAreKnownThroughLinks_data();
    void programsOfTheBuildAreKnownThroughLinks();
};

void DamagedFilesTest::namesExactlyTheFilesTouched_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Hole>("hole");

    const QList<Kind> kinds {Kind::fat12, Kind::fat16, Kind::fat32, Kind::exfat, Kind::ntfs,
        Kind::ext2, Kind::ext4, Kind::iso9660, Kind::gpt};
    for (const Kind kind : kinds) {
        const QByteArray name = kindName(kind).toLatin1();
        QTest::newRow(name + " everything rescued") << kind << Hole::none;
        QTest::newRow(name + " file data") << kind << Hole::fileData;
        QTest::newRow(name + " two files") << kind << Hole::twoFiles;
        QTest::newRow(name + " folder listing") << kind << Hole::folderListing;
        QTest::newRow(name + " folder listing and a file in it") << kind << Hole::listingAndFile;
    }
    // Only kinds with a record for each file apart from the folder's listing; gpt is here for its
    // ext4 partition.
    for (const Kind kind : {Kind::ntfs, Kind::ext2, Kind::ext4, Kind::gpt})
        QTest::newRow(kindName(kind).toLatin1() + " own record") << kind << Hole::record;
    // The kinds that have a FAT for mshowfat to read; gpt is here for its FAT32 partition.
    for (const Kind kind : {Kind::fat12, Kind::fat16, Kind::fat32, Kind::gpt})
        QTest::newRow(kindName(kind).toLatin1() + " FAT sector") << kind << Hole::fatSector;
    // These kinds keep a second copy of their boot sector or superblock, from which the filesystem
    // can still be opened. FAT12 and FAT16 have none.
    for (const Kind kind : {Kind::fat32, Kind::exfat, Kind::ntfs, Kind::ext4})
        QTest::newRow(kindName(kind).toLatin1() + " boot sector") << kind << Hole::bootSector;
}

void DamagedFilesTest::namesExactlyTheFilesTouched()
{
    QFETCH(Kind, kind);
    QFETCH(Hole, hole);
    REQUIRE_TOOLS(toolsFor(kind));
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const std::optional<Image> image = makeImage(kind, work.path());
    QVERIFY2(image, "the image could not be made");
    // The plan is read from the image while it is whole; after damage() the listings, records and
    // FAT sectors it looks up would be zeros.
    const HolePlan plan = planHole(hole, *image);
    QVERIFY2(plan.ok, "the image does not hold what the case needs");
    QVERIFY(damage(*image, plan.holes));

    const DamageReport report = findDamagedFiles(image->path.toStdString());

    QVERIFY2(report.complete(), report.failure.c_str());
    // Each volume must be recognised in spite of its holes: two in the gpt image, one in the
    // others.
    QCOMPARE(int(report.filesystems.size()), int(image->volumes.size()));
    // A file inside a folder whose listing is lost may be beyond the walk's reach: the folder
    // stands for it. Every other file the holes touch is named, and nothing else is.
    const Expected found = reported(report);
    // Starts from the whole plan, takes out what lies under a lost folder, then puts back those of
    // them that the report does name. So such a file may be missing from the report, but a file
    // outside the plan still makes the test fail, even under a lost folder.
    Expected expected = plan.expected;
    for (const QString& path : plan.expected.keys())
        if (isUnderLostFolder(path, plan.expected))
            expected.remove(path);
    for (const QString& path : found.keys())
        if (isUnderLostFolder(path, plan.expected) && plan.expected.contains(path))
            expected.insert(path, plan.expected.value(path));
    // Both lists are sorted by path, so they compare as text, and a failure prints the two lists.
    QCOMPARE(QStringList(found.keys()).join(QLatin1Char(' ')),
        QStringList(expected.keys()).join(QLatin1Char(' ')));
    // The adjustment above forgives files missing under a lost folder. This takes that back for
    // the ones whose own record is enough to find them.
    for (const QString& path : plan.mustName)
        QVERIFY2(found.contains(path),
            qPrintable(path + QStringLiteral(" not in ")
                + QStringList(found.keys()).join(QLatin1Char(' '))));
    // The bytes are compared where the plan knows them; -1 stands for a name whose bytes the case
    // doesn't fix.
    for (const auto& [path, bytes] : expected.asKeyValueRange())
        if (bytes >= 0)
            QCOMPARE(found.value(path), bytes);
    if (hole == Hole::bootSector && kind != Kind::fat32) {
        // The library takes FAT32's backup itself; the others' backups are the program's doing.
        QCOMPARE(int(report.notes.size()), 1);
        QVERIFY2(QString::fromStdString(report.notes.front()).contains(QStringLiteral("backup"))
                || QString::fromStdString(report.notes.front()).contains(QStringLiteral("copy")),
            report.notes.front().c_str());
    }
}

void DamagedFilesTest::survivesZeroedMetadata_data()
{
    QTest::addColumn<Kind>("kind");
    // For gpt these bytes count from the start of the image, where the partition table lies, and
    // not from that of a partition.
    QTest::addColumn<qint64>("from"); // bytes from the filesystem's start
    QTest::addColumn<qint64>("length");

    // The areas that hold each filesystem's structures, zeroed whole.
    QTest::newRow("fat16 boot sector and FATs") << Kind::fat16 << qint64(0) << qint64(256 * 1024);
    // Starts 16 KiB in, so the boot sector stays and the filesystem can still be recognised.
    QTest::newRow("fat32 FATs and root") << Kind::fat32 << qint64(16 * 1024) << qint64(1024 * 1024);
    QTest::newRow("exfat boot regions and FAT") << Kind::exfat << qint64(0) << qint64(1024 * 1024);
    // Covers the bytes from 4 to 8 MiB; the 4 MiB before them stay as mkntfs and the driver wrote
    // them.
    QTest::newRow("ntfs first megabytes") << Kind::ntfs << qint64(4 << 20) << qint64(4 << 20);
    QTest::newRow("ext4 inode tables") << Kind::ext4 << qint64(8 * 1024) << qint64(1024 * 1024);
    // Starts at byte 2048, just after the superblock in bytes 1024 to 2047, so the superblock
    // describes structures that are now zeros.
    QTest::newRow("ext2 everything but the superblock")
        << Kind::ext2 << qint64(2048) << qint64(2 << 20);
    // Sectors 1 to 32. Sector 0 stays, and so does the backup of the table at the end of the disk.
    QTest::newRow("gpt header and tables") << Kind::gpt << qint64(512) << qint64(16 * 1024);
}

void DamagedFilesTest::survivesZeroedMetadata()
{
    QFETCH(Kind, kind);
    QFETCH(qint64, from);
    QFETCH(qint64, length);
    REQUIRE_TOOLS(toolsFor(kind));
    QTemporaryDir work;
    const std::optional<Image> image = makeImage(kind, work.path());
    QVERIFY(image);
    const qint64 start = kind == Kind::gpt ? 0 : image->volumes.first().offset;
    QVERIFY(damage(*image, {{start + from, length}}));

    const DamageReport report = findDamagedFiles(image->path.toStdString());

    // The walk ends by itself, neither crashed nor stopped; what it finds depends on the library.
    QVERIFY2(report.complete(), report.failure.c_str());
    // Notes are shown to people, so each must be a whole sentence, even when it comes from a badly
    // damaged filesystem.
    for (const std::string& note : report.notes)
        QVERIFY2(QString::fromStdString(note).endsWith(QLatin1Char('.')), note.c_str());
}

// A copy that holds no filesystem and no partition table needs no holes: the walk finds that
// first, and never asks for them, however many the map has.
void DamagedFilesTest::copyWithoutFilesystem()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, patternBytes(4 << 20, 7)));
    QList<DamagedMedia::Range> holes;
    for (qint64 k = 0; k < 3 * qint64(HoleStream::holesPerPiece); ++k)
        holes.append({4096 + k * 1024, 512});
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), 4 << 20, holes));

    const DamageReport report = findDamagedFiles(copy.toStdString());

    QVERIFY2(report.complete(), report.failure.c_str());
    QVERIFY(!report.foundFilesystem());
    QVERIFY(report.files.empty());
    QCOMPARE(report.holesHandedOver, std::int64_t(0));
}

// A copy with a filesystem asks for the holes once it has found it, and has them all, in more
// pieces than one: the file they touch is named, with its bytes, and the holes in the free
// space name nothing.
void DamagedFilesTest::filesystemHasEveryHoleHandedOver()
{
    REQUIRE_TOOLS(toolsFor(Kind::fat16));
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const std::optional<Image> image = makeImage(Kind::fat16, work.path());
    QVERIFY2(image, "the image could not be made");
    Expected expected;
    const qint64 f02 = holeInsideF02(*image, image->volumes.first(), expected);
    QVERIFY(f02 >= 0);
    QList<DamagedMedia::Range> holes {{f02 * sectorSize, 3 * sectorSize}};
    // The last sectors of the volume lie in its free space: one in two of them a hole.
    const qint64 freeHoles = 2 * qint64(HoleStream::holesPerPiece) + 7;
    const qint64 imageSectors = QFileInfo(image->path).size() / sectorSize;
    const qint64 firstFree = imageSectors - 2 * freeHoles;
    QVERIFY(filesInSectors(*image, firstFree, imageSectors).isEmpty());
    for (qint64 k = 0; k < freeHoles; ++k)
        holes.append({(firstFree + 2 * k) * sectorSize, sectorSize});
    QVERIFY(damage(*image, holes));

    const DamageReport report = findDamagedFiles(image->path.toStdString());

    QVERIFY2(report.complete(), report.failure.c_str());
    QCOMPARE(int(report.filesystems.size()), 1);
    QCOMPARE(report.holesHandedOver, freeHoles + 1);
    QCOMPARE(reported(report), expected);
}

void DamagedFilesTest::missingCopyIsASentence()
{
    QTemporaryDir work;
    const std::string copy = work.filePath(QStringLiteral("gone.img")).toStdString();

    // The map is handed over directly, so no mapfile has to exist and the failure can be about the
    // copy alone.
    const DamageReport report = findDamagedFiles(copy, RescueMap(1 << 20));

    QVERIFY(!report.foundFilesystem());
    QVERIFY(report.notes.empty());
    QCOMPARE(QString::fromStdString(report.failure),
        QStringLiteral("Cannot open \"%1\" for reading: No such file or directory")
            .arg(QString::fromStdString(copy)));
}

void DamagedFilesTest::walkThatHangsIsStopped()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    DamagedFilesOptions options;
    // Short enough for a quick test, and not a whole second, so that the sentence has to show the
    // fraction: 300 ms appears as "0.3 s".
    options.timeLimit = std::chrono::milliseconds(300);
    options.faults.hangAtStart = true;
    QElapsedTimer timer;
    timer.start();

    const DamageReport report = findDamagedFiles(copy.toStdString(), RescueMap(1 << 20), options);

    // Far above the limit of 300 ms, to leave room for a busy machine, but short enough to show
    // that the limit ended the walk.
    QVERIFY2(timer.elapsed() < 5'000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(report.notes.empty());
    QCOMPARE(QString::fromStdString(report.failure),
        QStringLiteral(
            "The walk of the filesystems in \"%1\" took more than 0.3 s and was stopped; "
            "the files listed are those found until then.")
            .arg(copy));
}

// A walk that asks for the holes and then reads none of them is ended by the time limit, or at
// once by a stop, while the program waits to hand them over: more holes than a socket holds.
void DamagedFilesTest::walkThatLeavesItsHolesUnreadIsStopped_data()
{
    QTest::addColumn<bool>("stopped"); // a stop rather than the time limit ends it
    QTest::addColumn<QString>("failure");

    QTest::newRow("time limit") << false
                                << QStringLiteral(
                                       "The walk of the filesystems in \"%1\" took more than 0.3 s "
                                       "and was stopped; the files listed are those found until "
                                       "then.");
    QTest::newRow("stop") << true
                          << QStringLiteral("The walk of the filesystems in \"%1\" was stopped "
                                            "before it was done; the files listed are those found "
                                            "until then.");
}

void DamagedFilesTest::walkThatLeavesItsHolesUnreadIsStopped()
{
    QFETCH(bool, stopped);
    QFETCH(QString, failure);
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    RescueMap map(std::int64_t(1) << 23);
    for (std::int64_t at = 0; at < map.size(); at += 32)
        map.mark(at, 16, BlockState::finished); // 262,144 holes: 4 MiB to hand over
    DamagedFilesOptions options;
    options.timeLimit = std::chrono::milliseconds(stopped ? 60'000 : 300);
    options.faults.hangAtInput = true;
    std::stop_source stop;
    options.stop = stop.get_token();
    std::jthread stopper;
    if (stopped) {
        stopper = std::jthread([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
        });
    }
    QElapsedTimer timer;
    timer.start();

    const DamageReport report = findDamagedFiles(copy.toStdString(), map, options);

    QVERIFY2(timer.elapsed() < 5'000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(QString::fromStdString(report.failure), failure.arg(copy));
    QVERIFY(report.holesHandedOver > 0);
    QVERIFY(report.holesHandedOver < map.size() / 32);
}

// The walk program asks to die with its parent, and leaves at once when the parent it was told
// of had already gone before it could ask.
void DamagedFilesTest::walkLeavesWhenItsParentIsGone()
{
    QProcess walk;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Not the walk's parent: this process is.
    environment.insert(QString::fromLatin1(walkParentVariable), QStringLiteral("1"));
    walk.setProcessEnvironment(environment);
    QElapsedTimer took;
    took.start();
    walk.start(QString::fromStdString(walkProgram()),
        {QStringLiteral("damaged"), QStringLiteral("/dev/null"), QStringLiteral("0"),
            QStringLiteral("--hang")});
    QVERIFY(walk.waitForFinished(10'000));
    QVERIFY2(took.elapsed() < 5'000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(walk.exitStatus(), QProcess::NormalExit);
    QCOMPARE(walk.exitCode(), 3);
    QCOMPARE(walk.readAllStandardError(),
        QByteArray("ombrix-walk: The program that started the walk has ended.\n"));
}

// A walk that uses its processor time is ended by the kernel, and says so.
void DamagedFilesTest::walkOutOfProcessorTimeIsStopped()
{
    const std::string program = walkProgram();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%s=1", walkProcessorSecondsVariable);
    char* const environment[] = {seconds, nullptr};
    QElapsedTimer took;
    took.start();
    // Started by hand, for its status as waitpid gives it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execle(program.c_str(), program.c_str(), "damaged", "/dev/null", "0", "--spin", nullptr,
            environment);
        ::_exit(127);
    }
    QVERIFY(child > 0);
    ChildEnding ending;
    ending.processorSeconds = 1;
    // A second of processor time takes longer on a busy machine; without the limit it never
    // ends.
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &ending.status, WNOHANG)) == 0 && took.elapsed() < 60'000)
        QTest::qWait(20);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QFAIL("The walk used a minute without being stopped.");
    }
    QCOMPARE(ended, child);
    qInfo("Ended %lld ms after it started", took.elapsed());
    QCOMPARE(QString::fromStdString(ending.abnormalEnd()),
        QStringLiteral("used all the 1 s of processor time it may use and was stopped"));
}

// A walk that needs more memory than it may use ends with a sentence that says so.
void DamagedFilesTest::walkOutOfMemoryIsASentence()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("Under a sanitizer the walk's address space is not bounded (its shadow needs more).");
#endif
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    DamagedFilesOptions options;
    // Makes the walk use up memory as soon as it starts, so the copy's content doesn't matter and
    // a megabyte of zeros will do.
    options.faults.hoardAtStart = true;

    const DamageReport report = findDamagedFiles(copy.toStdString(), RescueMap(1 << 20), options);

    QCOMPARE(QString::fromStdString(report.failure),
        QStringLiteral("The walk of the filesystems in \"%1\" needed more than the 4 GiB of memory "
                       "it may use and was stopped; the files listed are those found until then.")
            .arg(copy));
}

// A walk that writes a hundred thousand notes, filesystems and lines of no kind: the report keeps
// a bounded few of them, and the walk's end.
void DamagedFilesTest::aFloodOfLinesIsKeptWithinBounds()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    DamagedFilesOptions options;
    options.faults.floodAtStart = true;

    const DamageReport report = findDamagedFiles(copy.toStdString(), RescueMap(1 << 20), options);

    QVERIFY2(report.failure.empty(), report.failure.c_str());
    QVERIFY2(report.notes.size() <= 1100, std::to_string(report.notes.size()).c_str());
    QVERIFY(report.filesystems.size() <= 1100);
    for (const auto* said : {&report.notes, &report.filesystems})
        for (const std::string& sentence : *said)
            QVERIFY(sentence.size() <= report_lines::longestSentence + 3);
}

void DamagedFilesTest::walkThatCrashesIsASentence()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    DamagedFilesOptions options;
    options.faults.crashAtStart = true;

    const DamageReport report = findDamagedFiles(copy.toStdString(), RescueMap(1 << 20), options);

    QVERIFY(report.notes.empty());
    // Signal 9 can't be caught, so the child has no chance to report anything itself and the
    // sentence must come from the process that started it. Only its beginning is compared.
    QVERIFY2(QString::fromStdString(report.failure)
                 .startsWith(
                     QStringLiteral("The walk of the filesystems in \"%1\" stopped with signal 9")
                         .arg(copy)),
        report.failure.c_str());
}

void DamagedFilesTest::holesCountEachByteOnce_data()
{
    QTest::addColumn<QList<qint64>>("ranges"); // begin, end, begin, end, ...
    QTest::addColumn<qint64>("bytes");

    // The map: 1000 bytes; holes [100, 200) and [500, 600).
    QTest::newRow("outside the holes") << QList<qint64> {0, 100, 200, 500} << qint64(0);
    QTest::newRow("inside one hole") << QList<qint64> {120, 130} << qint64(10);
    // Both holes lie wholly inside [50, 650), so their 100 bytes each make 200.
    QTest::newRow("over both holes") << QList<qint64> {50, 650} << qint64(200);
    // The three ranges together cover [90, 210), which takes in the whole first hole: 100 bytes.
    // Added up one by one they would give 50 + 60 + 10 = 120.
    QTest::newRow("overlapping ranges count once")
        << QList<qint64> {90, 150, 140, 210, 100, 110} << qint64(100);
    QTest::newRow("unsorted ranges") << QList<qint64> {550, 560, 150, 160} << qint64(20);
    // Bytes beyond the map's end count as not rescued: 990 to 999 are finished and add nothing,
    // 1000 to 1009 lie past the end and make the 10.
    QTest::newRow("past the map's end") << QList<qint64> {990, 1010} << qint64(10);
    QTest::newRow("empty range") << QList<qint64> {150, 150} << qint64(0);
}

void DamagedFilesTest::holesCountEachByteOnce()
{
    QFETCH(QList<qint64>, ranges);
    QFETCH(qint64, bytes);
    RescueMap map(1000);
    map.mark(0, 1000, BlockState::finished);
    map.mark(100, 100, BlockState::badSector);
    map.mark(500, 50, BlockState::nonTrimmed);
    map.mark(550, 50, BlockState::nonTried);
    const HoleSet holes(map);
    std::vector<HoleSet::Range> asked;
    for (qsizetype i = 0; i + 1 < ranges.size(); i += 2)
        asked.emplace_back(ranges[i], ranges[i + 1]);

    QCOMPARE(holes.bytesIn(asked), bytes);
    // The walk's child gets the holes as bytes, in pieces cut anywhere: they count the same.
    QCOMPARE(handedOver(map, 5).bytesIn(asked), bytes);
}

// A map of many holes goes over in pieces of a bounded size, each hole once, touching ones as
// one: the program never holds them all.
void DamagedFilesTest::holesGoOverInPieces()
{
    constexpr std::int64_t holeCount = 3 * HoleStream::holesPerPiece + 5;
    RescueMap map(holeCount * 100 + 50);
    map.mark(0, map.size(), BlockState::finished);
    for (std::int64_t k = 0; k < holeCount; ++k) {
        // A bad sector beside a range not tried: one hole of two ranges.
        map.mark(k * 100 + 10, 20, BlockState::badSector);
        map.mark(k * 100 + 30, 10, BlockState::nonTried);
    }
    map.mark(map.size() - 5, 5, BlockState::nonTrimmed); // the map ends in a hole
    HoleStream stream(map);
    HoleSetReader reader(map.size());
    int pieces = 0;
    for (std::string_view piece = stream.next(); !piece.empty(); piece = stream.next()) {
        QVERIFY(piece.size() <= (2 * HoleStream::holesPerPiece) * sizeof(std::int64_t));
        reader.take(piece);
        ++pieces;
    }
    const HoleSet holes = reader.finish();

    QCOMPARE(pieces, 1 + 4); // the count, then the holes
    QCOMPARE(stream.given(), holeCount + 1);
    QCOMPARE(std::int64_t(holes.count()), holeCount + 1);
    QCOMPARE(holes.bytesIn(0, map.size()), holeCount * 30 + 5);
    QCOMPARE(holes.bytesIn(140, 210), std::int64_t(0));
    QCOMPARE(holes.bytesIn(105, 145), std::int64_t(30));
}

void DamagedFilesTest::handedOverHolesThatAreNotASetAreRefused_data()
{
    // The map is 1000 bytes long.
    QTest::addColumn<QList<qint64>>("numbers"); // the count of holes, then begin, end, ...
    QTest::addColumn<int>("cut"); // bytes cut off the end

    QTest::newRow("nothing") << QList<qint64> {} << 0;
    QTest::newRow("a negative count") << QList<qint64> {-1} << 0;
    QTest::newRow("half a hole") << QList<qint64> {1, 100} << 0;
    QTest::newRow("a number cut short") << QList<qint64> {1, 100, 200} << 3;
    QTest::newRow("a hole that ends before it begins") << QList<qint64> {1, 200, 100} << 0;
    QTest::newRow("a hole before the map") << QList<qint64> {1, -100, 100} << 0;
    QTest::newRow("a hole past the map's end") << QList<qint64> {1, 900, 1100} << 0;
    QTest::newRow("holes out of order") << QList<qint64> {2, 500, 600, 100, 200} << 0;
    QTest::newRow("holes that overlap") << QList<qint64> {2, 100, 300, 200, 400} << 0;
    QTest::newRow("more holes than said") << QList<qint64> {1, 100, 200, 300, 400} << 0;
}

void DamagedFilesTest::handedOverHolesThatAreNotASetAreRefused()
{
    QFETCH(QList<qint64>, numbers);
    QFETCH(int, cut);
    std::string bytes(numbers.size() * sizeof(qint64), '\0');
    if (!numbers.isEmpty())
        std::memcpy(bytes.data(), numbers.constData(), bytes.size());
    bytes.resize(bytes.size() - static_cast<size_t>(cut));
    HoleSetReader reader(1000);

    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, [&] {
        reader.take(bytes);
        reader.finish();
    }());
}

void DamagedFilesTest::reportLinesKeepAnyPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("listingLost");

    QTest::newRow("plain") << QStringLiteral("/photos/a.jpg") << false;
    // A report is made of lines, so a line feed or tab inside a name must be escaped to keep the
    // name from ending its line early.
    QTest::newRow("tab and line feed") << QStringLiteral("/odd\tname\nhere") << false;
    // Here the path itself holds a backslash followed by the letter t, which must not come back as
    // a tab, and it ends in a backslash, where an escape would have nothing to follow it.
    QTest::newRow("backslashes") << QStringLiteral("/a\\tb\\\\c\\") << true;
    QTest::newRow("partition root") << QStringLiteral("Partition 2") << true;
    QTest::newRow("non-Latin") << QStringLiteral("/фото/写真.jpg") << false;
}

void DamagedFilesTest::reportLinesKeepAnyPath()
{
    QFETCH(QString, path);
    QFETCH(bool, listingLost);
    // 123456789012 doesn't fit in 32 bits, so a number cut short on the way through the line would
    // show up in the comparison.
    const DamagedFile file {path.toStdString(), 123456789012, 4096, listingLost};
    DamageReport report;

    // Writes the file as a line and reads it back: take() gets the line without its last
    // character, adds the file to the report and returns a result that converts to false.
    QVERIFY(!report_lines::take(
        report_lines::fileLine(file).substr(0, report_lines::fileLine(file).size() - 1), report));

    QCOMPARE(int(report.files.size()), 1);
    // Compares the whole entry, numbers and lost listing included; the path is compared once more
    // below so that a failure prints it.
    QVERIFY(report.files.front() == file);
    QCOMPARE(QString::fromStdString(report.files.front().path), path);
}

void DamagedFilesTest::programsOfTheBuildAreKnownThroughLinks_data()
{
    // Paths within a folder holding build/tests/program, build-other/, and link -> build.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("within");
    QTest::newRow("plain") << "build/tests/program" << "build" << true;
    QTest::newRow("folder with a slash") << "build/tests/program" << "build/" << true;
    // The link may be in the folder's path or, in the next row, in the file's, so both sides have
    // to be resolved before they are compared.
    QTest::newRow("folder through a link") << "build/tests/program" << "link" << true;
    QTest::newRow("file through a link") << "link/tests/program" << "build" << true;
    QTest::newRow("folder with ..") << "build/tests/program" << "build/tests/.." << true;
    QTest::newRow("deeper folder") << "build/tests/program" << "build/tests" << true;
    // "build-other/program" begins with the text "build", so comparing the paths as plain strings
    // would take it for a file in that folder.
    QTest::newRow("folder with a longer name")
        << "build-other/program" << "build" << false;
    // A folder doesn't lie within itself: the file has to be at least one step deeper.
    QTest::newRow("the folder itself") << "build" << "build" << false;
    QTest::newRow("folder within the file's") << "build/program" << "build/tests" << false;
    // A folder that doesn't exist can't be resolved, and the answer must then be no.
    QTest::newRow("no such folder") << "build/tests/program" << "gone" << false;
}

void DamagedFilesTest::programsOfTheBuildAreKnownThroughLinks()
{
    QFETCH(QString, file);
    QFETCH(QString, folder);
    QFETCH(bool, within);
    QTemporaryDir work;
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("build/tests")));
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("build-other")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("build/tests/program")), "program"));
    // The target is given as a full path, so the link works whatever the current folder is.
    QVERIFY(QFile::link(work.filePath(QStringLiteral("build")), work.filePath(QStringLiteral("link"))));

    QCOMPARE(liesWithin(work.filePath(file).toStdString(), work.filePath(folder).toStdString()),
        within);
}

// Supplies main() with a core application and no display, so the tests also run where there is no
// screen.
QTEST_GUILESS_MAIN(DamagedFilesTest)
#include "tst_damaged_files.moc"
