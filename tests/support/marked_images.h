#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "needs.h"

// Filesystem images for the damaged-files tests, made by the filesystems' own tools, whose files
// say in every 512-byte sector which file and which of its sectors it is: scanning an image for
// the markers tells which file every sector belongs to, whatever the filesystem put where.
namespace marked_images {

inline constexpr qint64 sectorSize = 512;

// The marker that opens every sector of file id's content.
inline QByteArray marker(int id, int sector)
{
    return QByteArray("OMBRIX-MARK file=") + QByteArray::number(id).rightJustified(5, '0')
        + " sector=" + QByteArray::number(sector).rightJustified(6, '0') + ';';
}

// sectors × 512 bytes, each sector its marker and filler.
inline QByteArray markedContent(int id, int sectors)
{
    QByteArray bytes;
    for (int sector = 0; sector < sectors; ++sector) {
        QByteArray one = marker(id, sector);
        one += QByteArray(int(sectorSize) - one.size(), char('a' + id % 26));
        bytes += one;
    }
    return bytes;
}

// Where each file's marked sectors lie in the image: file id → its sector → the image's sector.
inline QMap<int, QMap<int, qint64>> scanMarkedSectors(const QString& imagePath)
{
    QMap<int, QMap<int, qint64>> sectors;
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly))
        return sectors;
    const QByteArray prefix("OMBRIX-MARK file=");
    for (qint64 sector = 0;; ++sector) {
        const QByteArray bytes = file.read(sectorSize);
        if (bytes.size() < sectorSize)
            break;
        if (bytes.startsWith(prefix))
            sectors[bytes.mid(prefix.size(), 5).toInt()].insert(
                bytes.mid(prefix.size() + 13, 6).toInt(), sector);
    }
    return sectors;
}

// Which file each marked sector of the image belongs to: sector number → file id.
inline QMap<qint64, int> scanMarkers(const QString& imagePath)
{
    QMap<qint64, int> owners;
    const QMap<int, QMap<int, qint64>> sectors = scanMarkedSectors(imagePath);
    for (auto file = sectors.cbegin(); file != sectors.cend(); ++file)
        for (const qint64 sector : file.value())
            owners.insert(sector, file.key());
    return owners;
}

// The full path of a tool, empty when it is not installed.
inline QString tool(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// Runs a tool to its end; fails the test with its output when it fails. Returns its output.
inline QString runTool(const QString& name, const QStringList& arguments, bool* ok)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool(name), arguments);
    const bool finished = process.waitForFinished(120'000);
    const QString output = QString::fromLocal8Bit(process.readAll());
    *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!*ok)
        qWarning("%s %s failed: %s", qPrintable(name), qPrintable(arguments.join(' ')),
            qPrintable(output));
    return output;
}

// Zeroes [offset, offset + length) of the file, as a rescue leaves what it could not read.
inline bool zeroRange(const QString& path, qint64 offset, qint64 length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        return false;
    return file.write(QByteArray(int(length), '\0')) == length;
}

// Writes a file of sectors × 512 marked bytes at path.
inline bool writeMarked(const QString& path, int id, int sectors)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(markedContent(id, sectors)) == sectors * sectorSize;
}

} // namespace marked_images

// Skips the test when a filesystem tool is missing, except on CI (CI=true), where it fails.
#define REQUIRE_TOOLS(...)                                                                         \
    do {                                                                                           \
        for (const QString& name : QStringList {__VA_ARGS__})                                      \
            REQUIRE_OR_SKIP(!marked_images::tool(name).isEmpty(), name + " is not installed");     \
    } while (false)

namespace marked_images {

// A FAT16 image of 16 MiB at imagePath holding, from the tree's files, /A.BIN (file 1, 4
// sectors), /B.BIN (file 2, 6 sectors) and /SUB/C.BIN (file 3, 2 sectors); false when a tool
// failed (it said why).
inline bool makeSmallFatImage(const QString& imagePath, const QString& treePath)
{
    if (!QDir().mkpath(treePath + QStringLiteral("/SUB"))
        || !writeMarked(treePath + QStringLiteral("/A.BIN"), 1, 4)
        || !writeMarked(treePath + QStringLiteral("/B.BIN"), 2, 6)
        || !writeMarked(treePath + QStringLiteral("/SUB/C.BIN"), 3, 2))
        return false;
    QFile image(imagePath);
    if (!image.open(QIODevice::WriteOnly) || !image.resize(16 << 20))
        return false;
    image.close();
    bool ok = false;
    runTool(QStringLiteral("mkfs.vfat"),
        {QStringLiteral("-F"), QStringLiteral("16"), QStringLiteral("-s"), QStringLiteral("1"),
            imagePath},
        &ok);
    if (!ok)
        return false;
    qputenv("MTOOLS_SKIP_CHECK", "1");
    runTool(QStringLiteral("mcopy"),
        {QStringLiteral("-s"), QStringLiteral("-i"), imagePath, treePath + QStringLiteral("/A.BIN"),
            treePath + QStringLiteral("/B.BIN"), treePath + QStringLiteral("/SUB"),
            QStringLiteral("::/")},
        &ok);
    return ok;
}

// The first sector of the image whose bytes contain needle; -1 when none does.
inline qint64 sectorHolding(const QString& imagePath, const QByteArray& needle)
{
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (qint64 sector = 0;; ++sector) {
        const QByteArray bytes = file.read(sectorSize);
        if (bytes.size() < sectorSize)
            return -1;
        if (bytes.contains(needle))
            return sector;
    }
}

} // namespace marked_images
