#pragma once

#include "system_roots.h"

#include <QMap>
#include <QString>

// A made-up system in a folder, in the shapes of the kernel's /sys (devices, block, class/block,
// dev/block), /proc (self/mountinfo, swaps) and udev's database: disks that a test chooses,
// read by the same code that reads the real ones.
class FakeSystem
{
public:
    // root must exist and outlive this object.
    explicit FakeSystem(const QString& root);

    SystemRoots roots() const;

    // A disk in sys/devices/<bus>/block/<name>; its device link points at the bus folder,
    // except for bus "virtual" (loop, device mapper), which has none. attributes are files
    // relative to the disk's folder: "removable", "queue/logical_block_size", "device/model",
    // "device/vpd_pg80", "loop/backing_file"... size and dev are written from the arguments.
    void addDisk(const QString& name, const QString& bus, unsigned major, unsigned minor,
        qint64 bytes, const QMap<QString, QByteArray>& attributes = {});
    void addPartition(const QString& disk, const QString& name, int number, unsigned major,
        unsigned minor, qint64 bytes);
    // holder (a mapped device) is built on slave.
    void addSlave(const QString& holder, const QString& slave);
    void addMount(unsigned major, unsigned minor, const QString& mountPoint, const QString& type,
        const QString& source);
    void addSwap(const QString& path);
    void addUdevProperty(unsigned major, unsigned minor, const QString& key, const QString& value);

private:
    QString folderOf(const QString& name) const;
    void write(const QString& path, const QByteArray& bytes);
    void link(const QString& target, const QString& linkPath);
    void registerNode(const QString& name, const QString& folder, unsigned major, unsigned minor);
    void rewriteProc();

    QString root_;
    QMap<QString, QString> folders_;
    QStringList mountLines_;
    QStringList swapLines_;
};
