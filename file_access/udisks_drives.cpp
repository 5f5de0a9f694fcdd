/*
 * Builds the list of disks from a single snapshot of UDisks2's objects. listUDisksDrives() fetches
 * the snapshot over a connection of its own, and DriveLister walks it: isDisk() picks the whole
 * disks, describe() fills in one entry from the object's interfaces, and partitionsOf() finds the
 * entries that belong under a disk. Mount points are gathered from the partitions up to their
 * disk, which decides whether it holds the running system. Everything but the sector size, which
 * is read from sysfs, comes from the snapshot.
 */
#include "udisks_drives.h"

#include "sysfs_block_node.h"
#include "udisks_bus.h"

#include <QDBusMessage>

#include <algorithm>
#include <cctype>

namespace {

constexpr int listingTimeoutMilliseconds = 10000;

using ObjectIterator = UDisksObjects::const_iterator;

QVariantMap interfaceOf(const UDisksInterfaces& interfaces, const QString& name)
{
    // A missing interface gives an empty map, whose properties in turn read as empty, 0 or false;
    // the callers rely on this and do not test for the interface first.
    return interfaces.value(name);
}

QString objectPathOf(const QVariant& value)
{
    // A value that is no object path gives an empty path, which differs from "/", UDisks2's way of
    // saying that there is no such object.
    return value.value<QDBusObjectPath>().path();
}

// The same folders as listBlockDevices counts as the running system's.
bool isSystemFolder(const std::string& mountPoint)
{
    // "[swap]" is no folder but the mark that mountPointsOf adds for active swap space.
    if (mountPoint == "/" || mountPoint == "[swap]")
        return true;
    for (const std::string folder : {"/boot", "/efi", "/usr", "/var", "/home", "/opt", "/srv"}) {
        // The slash is part of the prefix, so /home/data counts as under /home while /homework
        // does not.
        if (mountPoint == folder || mountPoint.rfind(folder + '/', 0) == 0)
            return true;
    }
    return false;
}

// sda before sdb, nvme0n2 before nvme0n10: digit runs compare as numbers.
bool namedBefore(const std::string& left, const std::string& right)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (std::isdigit(static_cast<unsigned char>(left[i]))
            && std::isdigit(static_cast<unsigned char>(right[j]))) {
            std::size_t endLeft = i;
            std::size_t endRight = j;
            while (endLeft < left.size() && std::isdigit(static_cast<unsigned char>(left[endLeft])))
                ++endLeft;
            while (endRight < right.size()
                && std::isdigit(static_cast<unsigned char>(right[endRight])))
                ++endRight;
            // For nvme0n2 and nvme0n10 the runs are "2" and "10". Without leading zeros the longer
            // run is the larger number, so the sizes decide, and runs of equal size compare
            // correctly as text. This also avoids converting a run that might be too long for an
            // integer.
            const std::string a = left.substr(i, endLeft - i);
            const std::string b = right.substr(j, endRight - j);
            if (a.size() != b.size())
                return a.size() < b.size();
            if (a != b)
                return a < b;
            i = endLeft;
            j = endRight;
            continue;
        }
        if (left[i] != right[j])
            return left[i] < right[j];
        ++i;
        ++j;
    }
    // One name ran out first: the one with less left comes first, so sda stands before sda1. Equal
    // names give false, as std::sort requires.
    return left.size() - i < right.size() - j;
}

// Reads the snapshot and changes nothing in it. The iterators passed between the methods point
// into that map, so it has to stay alive and unchanged while list() runs.
class DriveLister
{
public:
    explicit DriveLister(const UDisksObjects& objects)
        : objects_(objects)
    {
    }

    std::vector<ListedDrive> list() const
    {
        std::vector<ListedDrive> drives;
        for (ObjectIterator object = objects_.cbegin(); object != objects_.cend(); ++object) {
            if (!isDisk(*object))
                continue;
            ListedDrive drive = describe(object);
            const bool emptyReader = drive.mediaPresent == false;
            // Size 0 alone does not drop a drive: an empty card reader has no size either, and is
            // told apart by mediaPresent.
            if (drive.device.size <= 0 && !emptyReader)
                continue;
            for (ObjectIterator partition : partitionsOf(object.key().path())) {
                ListedDrive listed = describe(partition);
                // These belong to the whole disk, and the partition's own entry may lack them: for
                // a loop device the model comes from the loop interface, which describe() looks up
                // on the object it is given.
                listed.device.model = drive.device.model;
                listed.device.removable = drive.device.removable;
                listed.serial = drive.serial;
                drive.partitions.push_back(std::move(listed));
            }
            // A disk is in use where its partitions are.
            for (const ListedDrive& partition : drive.partitions) {
                for (const std::string& mountPoint : partition.device.mountPoints)
                    drive.device.mountPoints.push_back(mountPoint);
            }
            // describe() set this from the disk's own mount points; it is worked out again now
            // that those of the partitions have been added.
            drive.device.holdsRunningSystem = std::any_of(drive.device.mountPoints.begin(),
                drive.device.mountPoints.end(), isSystemFolder);
            drives.push_back(std::move(drive));
        }
        std::sort(drives.begin(), drives.end(), [](const ListedDrive& a, const ListedDrive& b) {
            if (a.device.removable != b.device.removable)
                return a.device.removable;
            return namedBefore(a.device.name, b.device.name);
        });
        return drives;
    }

private:
    static bool isDisk(const UDisksInterfaces& interfaces)
    {
        // A partition has the block interface as well, so the partition interface has to rule it
        // out here; it is listed under its disk instead.
        if (!interfaces.contains(udisks::blockInterface)
            || interfaces.contains(udisks::partitionInterface))
            return false;
        const QVariantMap block = interfaceOf(interfaces, udisks::blockInterface);
        // Any path other than "/" names the encrypted device that this one was unlocked from. It
        // gets no entry of its own; mountPointsOf counts its mounts for the device beneath.
        if (objectPathOf(block.value(QStringLiteral("CryptoBackingDevice"))) != QLatin1String("/"))
            return false;
        const QString name = byteStringOf(block.value(QStringLiteral("Device"))).section('/', -1);
        return !name.startsWith(QLatin1String("ram")) && !name.startsWith(QLatin1String("zram"))
            && !name.startsWith(QLatin1String("dm-"));
    }

    std::vector<ObjectIterator> partitionsOf(const QString& diskPath) const
    {
        std::vector<ObjectIterator> found;
        for (ObjectIterator object = objects_.cbegin(); object != objects_.cend(); ++object) {
            const QVariantMap partition = interfaceOf(*object, udisks::partitionInterface);
            // Objects that are no partitions yield an empty path here, which never equals a disk's
            // path.
            if (objectPathOf(partition.value(QStringLiteral("Table"))) == diskPath)
                found.push_back(object);
        }
        // The map is ordered by object path, as text, where sdb10 comes before sdb2; the partition
        // number gives the order a user expects.
        std::sort(found.begin(), found.end(), [](ObjectIterator a, ObjectIterator b) {
            const auto number = [](ObjectIterator it) {
                return interfaceOf(*it, udisks::partitionInterface)
                    .value(QStringLiteral("Number"))
                    .toUInt();
            };
            return number(a) < number(b);
        });
        return found;
    }

    // Where the block, or a device unlocked from it, is mounted or swapped to.
    std::vector<std::string> mountPointsOf(const QString& blockPath) const
    {
        std::vector<std::string> mountPoints;
        for (ObjectIterator object = objects_.cbegin(); object != objects_.cend(); ++object) {
            const QVariantMap block = interfaceOf(*object, udisks::blockInterface);
            // An object counts when it is the block itself or was unlocked from it. For an
            // encrypted partition the file system sits on the unlocked device, so the partition's
            // own object shows no mount point.
            if (object.key().path() != blockPath
                && objectPathOf(block.value(QStringLiteral("CryptoBackingDevice"))) != blockPath)
                continue;
            const QVariantMap filesystem = interfaceOf(*object, udisks::filesystemInterface);
            for (const QString& mountPoint :
                byteStringsOf(filesystem.value(QStringLiteral("MountPoints"))))
                mountPoints.push_back(mountPoint.toStdString());
            if (interfaceOf(*object, udisks::swapspaceInterface)
                    .value(QStringLiteral("Active"))
                    .toBool())
                mountPoints.push_back("[swap]");
        }
        return mountPoints;
    }

    // Serves disks and partitions alike. The result covers just this object and what is unlocked
    // from it; list() adds what a disk gets from its partitions.
    ListedDrive describe(ObjectIterator object) const
    {
        const QVariantMap block = interfaceOf(*object, udisks::blockInterface);
        ListedDrive drive;
        BlockDeviceInfo& info = drive.device;
        const QString path = byteStringOf(block.value(QStringLiteral("Device")));
        info.path = path.toStdString();
        info.name = path.section('/', -1).toStdString();
        info.size = qint64(block.value(QStringLiteral("Size")).toULongLong());
        info.mountPoints = mountPointsOf(object.key().path());
        info.holdsRunningSystem
            = std::any_of(info.mountPoints.begin(), info.mountPoints.end(), isSystemFolder);
        // UDisks2 does not tell the sector size; sysfs does, to anyone.
        if (auto node = SysfsBlockNode::byName(info.name, SystemRoots {})) {
            // An attribute that cannot be read is empty, atoi makes 0 of it, and logicalSectorSize
            // then keeps its initial value.
            const int sectorSize = std::atoi(node->attribute("queue/logical_block_size").c_str());
            if (sectorSize > 0)
                info.logicalSectorSize = sectorSize;
        }
        drive.label = block.value(QStringLiteral("IdLabel")).toString().toStdString();
        drive.fileSystem = block.value(QStringLiteral("IdType")).toString().toStdString();

        const QString drivePath = objectPathOf(block.value(QStringLiteral("Drive")));
        // A block without a drive, such as a loop device, finds nothing here, and the model,
        // serial, removable and media fields keep their initial values.
        const auto driveObject = objects_.constFind(QDBusObjectPath(drivePath));
        if (driveObject != objects_.cend()) {
            const QVariantMap properties = interfaceOf(*driveObject, udisks::driveInterface);
            const QString vendor = properties.value(QStringLiteral("Vendor")).toString().trimmed();
            QString model = properties.value(QStringLiteral("Model")).toString().trimmed();
            // Some models already begin with the vendor: vendor "Abc" and model "abc X1" stay "abc
            // X1", while model "X1" becomes "Abc X1". With an empty model the joined text ends in
            // a blank, which the trim below removes.
            if (!vendor.isEmpty() && !model.startsWith(vendor, Qt::CaseInsensitive))
                model = vendor + QLatin1Char(' ') + model;
            info.model = model.trimmed().toStdString();
            drive.serial = properties.value(QStringLiteral("Serial")).toString().toStdString();
            info.removable = properties.value(QStringLiteral("Removable")).toBool();
            // MediaAvailable is consulted only for drives whose medium can be taken out; a fixed
            // disk always counts as having one.
            if (properties.value(QStringLiteral("MediaRemovable")).toBool())
                drive.mediaPresent = properties.value(QStringLiteral("MediaAvailable")).toBool();
            else
                drive.mediaPresent = true;
        }
        const QVariantMap loop = interfaceOf(*object, udisks::loopInterface);
        // A loop device is shown by the file behind it, as it has no model of its own.
        if (info.model.empty() && !loop.isEmpty())
            info.model = byteStringOf(loop.value(QStringLiteral("BackingFile"))).toStdString();
        return drive;
    }

    // A reference, not a copy: the objects must outlive the lister.
    const UDisksObjects& objects_;
};

} // namespace

std::optional<std::vector<ListedDrive>> listUDisksDrives()
{
    SystemBusConnection bus;
    if (!bus.isConnected())
        return std::nullopt;
    // This blocks the calling thread until the answer comes or the timeout passes.
    const QDBusMessage reply
        = bus.connection().call(managedObjectsCall(), QDBus::Block, listingTimeoutMilliseconds);
    // An error or a timeout gives nothing, which sends the caller to sysfs. An empty list is a
    // different answer: UDisks2 replied and no disk qualified.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    // The objects are a temporary that lives to the end of this statement, so list() has to be
    // called within it; a lister kept in a variable would refer to a destroyed map.
    return DriveLister(managedObjectsOf(reply)).list();
}
