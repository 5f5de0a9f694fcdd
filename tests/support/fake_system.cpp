/*
 * Builds a folder tree that looks like the parts of /sys, /proc and udev's database that describe
 * disks, and roots() gives the paths to read it by. Each disk or partition is one real folder
 * under sys/devices, with links to it by name and by device number. folders_ remembers these
 * folders, so a disk must be added before its partitions, and both devices before addSlave() joins
 * them. Mounts and swaps are kept as lists of lines, and their files are written anew after each
 * addition.
 */
#include "fake_system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

FakeSystem::FakeSystem(const QString& root)
    : root_(root)
{
    for (const char* folder : {"sys/devices", "sys/block", "sys/class/block", "sys/dev/block",
             "proc/self", "run/udev/data"})
        QDir(root_).mkpath(QString::fromLatin1(folder));
    // Creates both tables at once, so they can be opened before any mount or swap is added.
    rewriteProc();
}

SystemRoots FakeSystem::roots() const
{
    SystemRoots roots;
    roots.sys = (root_ + QStringLiteral("/sys")).toStdString();
    roots.proc = (root_ + QStringLiteral("/proc")).toStdString();
    roots.udev = (root_ + QStringLiteral("/run/udev")).toStdString();
    return roots;
}

void FakeSystem::write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        QTest::qFail(qPrintable("cannot write " + path), __FILE__, __LINE__);
}

// QFile::link does not replace an existing entry, so adding the same name or device number twice
// fails the test.
void FakeSystem::link(const QString& target, const QString& linkPath)
{
    QDir().mkpath(QFileInfo(linkPath).absolutePath());
    if (!QFile::link(target, linkPath))
        QTest::qFail(qPrintable("cannot link " + linkPath), __FILE__, __LINE__);
}

// An unknown name gives an empty string, not an error; callers build paths on it, so the device
// must have been registered.
QString FakeSystem::folderOf(const QString& name) const
{
    return folders_.value(name);
}

void FakeSystem::registerNode(
    const QString& name, const QString& folder, unsigned major, unsigned minor)
{
    folders_.insert(name, folder);
    const QString number = QStringLiteral("%1:%2").arg(major).arg(minor);
    write(folder + QStringLiteral("/dev"), number.toLatin1() + '\n');
    link(folder, root_ + QStringLiteral("/sys/class/block/") + name);
    link(folder, root_ + QStringLiteral("/sys/dev/block/") + number);
}

void FakeSystem::addDisk(const QString& name, const QString& bus, unsigned major, unsigned minor,
    qint64 bytes, const QMap<QString, QByteArray>& attributes)
{
    const QString busFolder = root_ + QStringLiteral("/sys/devices/") + bus;
    const QString folder = busFolder + QStringLiteral("/block/") + name;
    QDir().mkpath(folder);
    registerNode(name, folder, major, minor);
    link(folder, root_ + QStringLiteral("/sys/block/") + name);
    // The link must exist before the attributes are written: "device/model" then goes through it
    // into the bus folder. Written first, it would create a real device folder and the link would
    // fail. Disks on one bus share the files behind this link.
    if (bus != QLatin1String("virtual"))
        link(busFolder, folder + QStringLiteral("/device"));
    // The kernel counts size in units of 512 bytes whatever the logical block size: 1048576 bytes
    // are written as 2048.
    write(folder + QStringLiteral("/size"), QByteArray::number(bytes / 512) + '\n');
    if (!attributes.contains(QStringLiteral("removable")))
        write(folder + QStringLiteral("/removable"), "0\n");
    if (!attributes.contains(QStringLiteral("queue/logical_block_size")))
        write(folder + QStringLiteral("/queue/logical_block_size"), "512\n");
    for (auto attribute = attributes.begin(); attribute != attributes.end(); ++attribute)
        write(folder + QLatin1Char('/') + attribute.key(), attribute.value());
}

void FakeSystem::addPartition(const QString& disk, const QString& name, int number, unsigned major,
    unsigned minor, qint64 bytes)
{
    // A partition's folder lies inside its disk's, as in the kernel's tree. It gets no link in
    // sys/block, which lists whole disks only.
    const QString folder = folderOf(disk) + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    registerNode(name, folder, major, minor);
    write(folder + QStringLiteral("/partition"), QByteArray::number(number) + '\n');
    write(folder + QStringLiteral("/size"), QByteArray::number(bytes / 512) + '\n');
}

void FakeSystem::addSlave(const QString& holder, const QString& slave)
{
    // The relation is recorded from both ends, so it can be followed down from the holder or up
    // from the slave.
    link(folderOf(slave), folderOf(holder) + QStringLiteral("/slaves/") + slave);
    link(folderOf(holder), folderOf(slave) + QStringLiteral("/holders/") + holder);
}

void FakeSystem::addMount(unsigned major, unsigned minor, const QString& mountPoint,
    const QString& type, const QString& source)
{
    // mountinfo writes a space in a path as \040; one optional field before the separator.
    QString escaped = mountPoint;
    escaped.replace(QLatin1Char(' '), QStringLiteral("\\040"));
    // Mount ids count up from 20. A first mount of 8:1 at "/mnt/My Disk" reads: 20 1 8:1 /
    // /mnt/My\040Disk rw,relatime shared:1 - ext4 /dev/sda1 rw. The three texts go in with one
    // arg() call, so a percent sign in one is not taken for a placeholder.
    mountLines_ << QStringLiteral("%1 1 %2:%3 / %4 rw,relatime shared:1 - %5 %6 rw")
                       .arg(mountLines_.size() + 20)
                       .arg(major)
                       .arg(minor)
                       .arg(escaped, type, source);
    rewriteProc();
}

void FakeSystem::addSwap(const QString& path)
{
    swapLines_ << path + QStringLiteral("  partition\t1048572\t0\t-2");
    rewriteProc();
}

void FakeSystem::addUdevProperty(
    unsigned major, unsigned minor, const QString& key, const QString& value)
{
    QFile file(root_ + QStringLiteral("/run/udev/data/b%1:%2").arg(major).arg(minor));
    // Appending lets several calls build up one device's record. The folder comes from the
    // constructor, as opening a file does not create it.
    file.open(QIODevice::Append);
    file.write(QStringLiteral("E:%1=%2\n").arg(key, value).toUtf8());
}

void FakeSystem::rewriteProc()
{
    write(root_ + QStringLiteral("/proc/self/mountinfo"),
        (mountLines_.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    write(root_ + QStringLiteral("/proc/swaps"),
        ("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + swapLines_.join(QLatin1Char('\n'))
            + QLatin1Char('\n'))
            .toUtf8());
}
