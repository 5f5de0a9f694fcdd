#pragma once

#include "marked_images.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

// Images of FAT32, exFAT, ext4, NTFS and a GPT disk with two partitions, made by the
// filesystems' own tools, whose files are marked sector by sector (marked_images.h): a quarter of
// each filesystem is files, halves and quarters of it and four small files in a folder.
namespace filesystem_images {

using namespace marked_images;

enum class Kind { fat32, exfat, ext4, ntfs, gpt };

// Where the files go. asTheyCome: wherever the tool puts a fresh filesystem's first files (at
// its start, mostly). late: after a filler of half the filesystem, which is deleted again, so
// that the files lie well past the filesystem's start and its free space comes first.
enum class Placement { asTheyCome, late };

// A filesystem inside an image, and where.
struct Volume
{
    Kind kind;
    qint64 offset = 0;
    qint64 length = 0;
    int idBase = 0;
};

// Files that fill a quarter of length bytes: halves and quarters of it, and four small files
// in a folder, every one at least two sectors (NTFS keeps smaller ones in their record).
inline bool makeTree(const QString& root, qint64 length, int idBase)
{
    const qint64 quarter = length / 4 / sectorSize;
    return QDir().mkpath(root + QStringLiteral("/SUB"))
        && writeMarked(root + QStringLiteral("/BIG.BIN"), idBase + 1, int(quarter / 2))
        && writeMarked(root + QStringLiteral("/MID.BIN"), idBase + 2, int(quarter / 4))
        && writeMarked(root + QStringLiteral("/SMALL.BIN"), idBase + 3, int(quarter / 8))
        && writeMarked(root + QStringLiteral("/SUB/A.BIN"), idBase + 4, 2)
        && writeMarked(root + QStringLiteral("/SUB/B.BIN"), idBase + 5, 3)
        && writeMarked(root + QStringLiteral("/SUB/C.BIN"), idBase + 6, 8)
        && writeMarked(root + QStringLiteral("/SUB/D.BIN"), idBase + 7, 40);
}

inline const QStringList topFiles {
    QStringLiteral("BIG.BIN"), QStringLiteral("MID.BIN"), QStringLiteral("SMALL.BIN")};
inline const QStringList subFiles {QStringLiteral("A.BIN"), QStringLiteral("B.BIN"),
    QStringLiteral("C.BIN"), QStringLiteral("D.BIN")};
inline const QString fillerName = QStringLiteral("FILLER.BIN");

// A file of bytes bytes that holds no marker, to take the start of a filesystem for a while.
inline bool writeFiller(const QString& path, qint64 bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(QByteArray(int(bytes), char('F'))) == bytes;
}

// Waits for a FUSE filesystem to show at mountPoint.
inline bool waitForMount(const QString& mountPoint)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10'000) {
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        if (mounts.open(QIODevice::ReadOnly)
            && mounts.readAll().contains(" " + mountPoint.toLocal8Bit() + " "))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Runs a FUSE driver in the foreground (program and arguments, the mount point last), runs fill
// once it is mounted, unmounts and waits for the driver, so that everything is written.
inline bool withFuseMount(const QString& program, const QStringList& arguments,
    const QString& mountPoint, const std::function<bool()>& fill)
{
    QDir().mkpath(mountPoint);
    QProcess fuse;
    fuse.setProcessChannelMode(QProcess::MergedChannels);
    fuse.start(tool(program), arguments);
    bool filled = false;
    bool unmounted = false;
    if (fuse.waitForStarted() && waitForMount(mountPoint)) {
        filled = fill();
        runTool(QStringLiteral("fusermount"), {QStringLiteral("-u"), mountPoint}, &unmounted);
        fuse.waitForFinished(30'000);
    } else {
        qWarning("%s did not mount: %s", qPrintable(program), fuse.readAll().constData());
        fuse.kill();
        fuse.waitForFinished();
    }
    return filled && unmounted;
}

// Copies the tree into a mounted filesystem, the filler first when there is one, deleted after
// the tree.
inline bool copyTreeInto(const QString& mountPoint, const QString& tree, const QString& filler)
{
    bool copied = true;
    if (!filler.isEmpty())
        runTool(QStringLiteral("cp"), {filler, mountPoint + '/' + fillerName}, &copied);
    if (copied) {
        QStringList copying {QStringLiteral("-r")};
        for (const QString& name : topFiles)
            copying << tree + '/' + name;
        copying << tree + QStringLiteral("/SUB") << mountPoint;
        runTool(QStringLiteral("cp"), copying, &copied);
    }
    if (copied && !filler.isEmpty())
        runTool(QStringLiteral("rm"), {mountPoint + '/' + fillerName}, &copied);
    return copied;
}

// Copies the tree into a FUSE mount (withFuseMount, copyTreeInto).
inline bool fillThroughFuse(const QString& program, const QStringList& arguments,
    const QString& mountPoint, const QString& tree, const QString& filler)
{
    return withFuseMount(
        program, arguments, mountPoint, [&] { return copyTreeInto(mountPoint, tree, filler); });
}

// Mounts an exFAT image through exfat-fuse over a loop device (it takes only block devices when
// run as root) at work's "mnt" and runs fill(mountPoint) there.
inline bool withExfatMount(
    const QString& image, const QString& work, const std::function<bool(const QString&)>& fill)
{
    bool ok = false;
    const QString loop = runTool(
        QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, &ok)
                             .trimmed();
    if (!ok)
        return false;
    const QString mountPoint = work + QStringLiteral("/mnt");
    const bool filled = withFuseMount(QStringLiteral("mount.exfat-fuse"),
        {QStringLiteral("-d"), loop, mountPoint}, mountPoint, [&] { return fill(mountPoint); });
    bool detached = false;
    runTool(QStringLiteral("losetup"), {QStringLiteral("-d"), loop}, &detached);
    return filled && detached;
}

// Fills an exFAT image with the tree (withExfatMount).
inline bool fillExfat(
    const QString& image, const QString& tree, const QString& work, const QString& filler)
{
    return withExfatMount(image, work,
        [&](const QString& mountPoint) { return copyTreeInto(mountPoint, tree, filler); });
}

inline bool fillNtfs(const QString& image, const QString& tree)
{
    // ntfscp writes into the image's root folder without a mount.
    for (const QString& name : topFiles + QStringList {QStringLiteral("A.BIN")}) {
        const QString from = tree + (name == QLatin1String("A.BIN") ? "/SUB/" : "/") + name;
        bool ok = false;
        runTool(QStringLiteral("ntfscp"), {QStringLiteral("-f"), image, from, name}, &ok);
        if (!ok)
            return false;
    }
    return true;
}

// Writes the tree into the ext4 filesystem at offset of image with debugfs: the filler first,
// then the files, then the filler deleted.
// Runs debugfs's commands, written to script, on target (an image, "?offset=N" after it for a
// volume inside), writable; false when one failed.
inline bool runDebugfs(const QString& target, const QStringList& commands, const QString& script)
{
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly) || file.write(commands.join('\n').toUtf8() + '\n') < 0)
        return false;
    file.close();
    bool ok = false;
    const QString output = runTool(QStringLiteral("debugfs"),
        {QStringLiteral("-w"), QStringLiteral("-f"), script, target}, &ok);
    // debugfs goes on after a command that failed, and says so on its output only: besides its
    // banner, the commands it echoes and the inodes it allocates, any line is a failure.
    for (const QString& line : output.split('\n')) {
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1String("debugfs"))
            || line.startsWith(QLatin1String("Allocated inode")))
            continue;
        qWarning("debugfs said: %s", qPrintable(output));
        return false;
    }
    return ok;
}

inline bool fillExtLate(const QString& image, qint64 offset, const QString& tree,
    const QString& filler, const QString& work)
{
    QStringList commands {QStringLiteral("write %1 %2").arg(filler, fillerName)};
    for (const QString& name : topFiles)
        commands << QStringLiteral("write %1/%2 %2").arg(tree, name);
    commands << QStringLiteral("mkdir SUB") << QStringLiteral("cd /SUB");
    for (const QString& name : subFiles)
        commands << QStringLiteral("write %1/SUB/%2 %2").arg(tree, name);
    commands << QStringLiteral("cd /") << QStringLiteral("rm %1").arg(fillerName);
    return runDebugfs(QStringLiteral("%1?offset=%2").arg(image).arg(offset), commands,
        work + QStringLiteral("/debugfs%1.txt").arg(offset));
}

inline bool makeFilesystem(
    const Volume& volume, const QString& image, const QString& work, Placement placement)
{
    const QString tree = work + QStringLiteral("/tree%1").arg(volume.idBase);
    if (!makeTree(tree, volume.length, volume.idBase))
        return false;
    QString filler;
    if (placement == Placement::late) {
        filler = work + QStringLiteral("/filler%1").arg(volume.idBase);
        if (!writeFiller(filler, volume.length / 2))
            return false;
    }
    bool ok = false;
    const QString sizeKiB = QString::number(volume.length / 1024);
    switch (volume.kind) {
    case Kind::fat32: {
        runTool(QStringLiteral("mkfs.vfat"),
            {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-s"), QStringLiteral("1"),
                QStringLiteral("--offset"), QString::number(volume.offset / sectorSize), image,
                sizeKiB},
            &ok);
        if (!ok)
            return false;
        const QString target
            = volume.offset ? QStringLiteral("%1@@%2").arg(image).arg(volume.offset) : image;
        qputenv("MTOOLS_SKIP_CHECK", "1");
        if (!filler.isEmpty()) {
            runTool(QStringLiteral("mcopy"),
                {QStringLiteral("-i"), target, filler, QStringLiteral("::/") + fillerName}, &ok);
            if (!ok)
                return false;
        }
        QStringList arguments {QStringLiteral("-s"), QStringLiteral("-i"), target};
        for (const QString& name : topFiles)
            arguments << tree + '/' + name;
        arguments << tree + QStringLiteral("/SUB") << QStringLiteral("::/");
        runTool(QStringLiteral("mcopy"), arguments, &ok);
        if (ok && !filler.isEmpty())
            runTool(QStringLiteral("mdel"),
                {QStringLiteral("-i"), target, QStringLiteral("::/") + fillerName}, &ok);
        return ok;
    }
    case Kind::ext4:
        if (!filler.isEmpty()) {
            runTool(QStringLiteral("mke2fs"),
                {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"),
                    QStringLiteral("ext4"), QStringLiteral("-E"),
                    QStringLiteral("offset=%1").arg(volume.offset), image, sizeKiB + 'k'},
                &ok);
            return ok && fillExtLate(image, volume.offset, tree, filler, work);
        }
        runTool(QStringLiteral("mke2fs"),
            {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"),
                QStringLiteral("ext4"), QStringLiteral("-d"), tree, QStringLiteral("-E"),
                QStringLiteral("offset=%1").arg(volume.offset), image, sizeKiB + 'k'},
            &ok);
        return ok;
    case Kind::ntfs: {
        runTool(QStringLiteral("mkntfs"),
            {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"), image}, &ok);
        if (!ok)
            return false;
        if (filler.isEmpty())
            return fillNtfs(image, tree);
        // Deleting the filler takes a mount: ntfs-3g takes an image file.
        const QString mountPoint = work + QStringLiteral("/mnt");
        return fillThroughFuse(QStringLiteral("ntfs-3g"),
            {QStringLiteral("-o"), QStringLiteral("no_detach"), image, mountPoint}, mountPoint,
            tree, filler);
    }
    case Kind::exfat:
        runTool(QStringLiteral("mkfs.exfat"), {image}, &ok);
        return ok && fillExfat(image, tree, work, filler);
    case Kind::gpt:
        break;
    }
    return false;
}

// A "kind" column and a row for each kind of image, for a test that runs on every one.
inline void addKindRows()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("FAT32") << Kind::fat32;
    QTest::newRow("exFAT") << Kind::exfat;
    QTest::newRow("ext4") << Kind::ext4;
    QTest::newRow("NTFS") << Kind::ntfs;
    QTest::newRow("GPT with ext4 and FAT32") << Kind::gpt;
}

// The tools makeImage needs for kind and placement.
inline QStringList toolsFor(Kind kind, Placement placement = Placement::asTheyCome)
{
    const bool late = placement == Placement::late;
    switch (kind) {
    case Kind::fat32:
        return {QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"), QStringLiteral("minfo"),
            QStringLiteral("mdel")};
    case Kind::exfat:
        return {QStringLiteral("mkfs.exfat"), QStringLiteral("dump.exfat"),
            QStringLiteral("mount.exfat-fuse"), QStringLiteral("losetup"),
            QStringLiteral("fusermount")};
    case Kind::ntfs:
        return late ? QStringList {QStringLiteral("mkntfs"), QStringLiteral("ntfs-3g"),
                   QStringLiteral("fusermount")}
                    : QStringList {QStringLiteral("mkntfs"), QStringLiteral("ntfscp")};
    case Kind::ext4:
        return {QStringLiteral("mke2fs"), QStringLiteral("dumpe2fs"), QStringLiteral("debugfs")};
    case Kind::gpt:
        return QStringList {QStringLiteral("sgdisk")} + toolsFor(Kind::ext4, placement)
            + toolsFor(Kind::fat32, placement);
    }
    return {};
}

// Makes the image of kind at path (work holds the files it is made from); its volumes, or none
// when a tool failed (it said why). FAT32 takes 40 MiB, the GPT disk 64 MiB (20 MiB of ext4,
// then FAT32), the others 16 MiB.
inline QList<Volume> makeImage(Kind kind, const QString& path, const QString& work,
    Placement placement = Placement::asTheyCome)
{
    const qint64 size = kind == Kind::gpt ? 64 << 20 : kind == Kind::fat32 ? 40 << 20 : 16 << 20;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return {};
    file.close();
    QList<Volume> volumes;
    if (kind == Kind::gpt) {
        bool ok = false;
        runTool(QStringLiteral("sgdisk"),
            {QStringLiteral("-n"), QStringLiteral("1:2048:+20M"), QStringLiteral("-t"),
                QStringLiteral("1:8300"), QStringLiteral("-n"), QStringLiteral("2:0:0"),
                QStringLiteral("-t"), QStringLiteral("2:0700"), path},
            &ok);
        if (!ok)
            return {};
        const qint64 secondStart = 2048 * sectorSize + (20 << 20);
        // sgdisk keeps the last 33 sectors for the backup table.
        volumes = {{Kind::ext4, 2048 * sectorSize, 20 << 20, 0},
            {Kind::fat32, secondStart,
                (size - 34 * sectorSize - secondStart) / (1 << 20) * (1 << 20), 100}};
    } else {
        volumes = {{kind, 0, size, 0}};
    }
    for (const Volume& volume : volumes)
        if (!makeFilesystem(volume, path, work, placement))
            return {};
    return volumes;
}

} // namespace filesystem_images
