/*
 * Checks the listing of block devices against a made-up machine and then against the one the test
 * runs on. buildLaptop fills a FakeSystem in a temporary folder with disks, mounts and swap, and
 * listBlockDevices reads it through the roots that object hands out. One test checks which disks
 * are listed and in what order, another each device's details row by row. The last attaches a loop
 * device to the real system, and looks for the disk under the root folder.
 */
#include "block_devices.h"
#include "fake_system.h"
#include "loop_device.h"
#include "sysfs_block_node.h"
#include "temporary_files.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QStringList texts(const std::vector<std::string>& strings)
{
    QStringList list;
    for (const std::string& text : strings)
        list << QString::fromStdString(text);
    return list;
}

// Keeps the order of the devices, so comparing the result also checks how they were sorted.
// Partitions are not included unless their own list is passed.
QStringList names(const std::vector<BlockDeviceInfo>& devices)
{
    QStringList list;
    for (const BlockDeviceInfo& device : devices)
        list << QString::fromStdString(device.name);
    return list;
}

// Looks at each disk and then at its partitions, so "sda1" is found inside sda. The result points
// into devices and is valid only while that vector lives unchanged; null means no such name.
const BlockDeviceInfo* findDevice(const std::vector<BlockDeviceInfo>& devices, const QString& name)
{
    for (const BlockDeviceInfo& disk : devices) {
        if (QString::fromStdString(disk.name) == name)
            return &disk;
        for (const BlockDeviceInfo& partition : disk.partitions) {
            if (QString::fromStdString(partition.name) == name)
                return &partition;
        }
    }
    return nullptr;
}

// A laptop with its system on an encrypted partition of a SATA disk, a USB stick, a USB hard
// disk with 4 KiB sectors, an SD card, the built-in eMMC, two NVMe namespaces, an attached
// and an empty loop device, an empty DVD drive, zram, a RAM disk and a hidden multipath path.
void buildLaptop(FakeSystem& system)
{
    const qint64 gigabyte = 1000000000;
    // The vendor ATA names no maker, so the expected model is "Samsung SSD 860" alone, while
    // SanDisk on sdb below is kept. The padding spaces must go in both cases.
    system.addDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 8, 0,
        500 * gigabyte, {{"device/vendor", "ATA     \n"}, {"device/model", "Samsung SSD 860\n"}});
    system.addPartition("sda", "sda1", 1, 8, 1, 512 * 1024 * 1024);
    system.addPartition("sda", "sda2", 2, 8, 2, 400 * gigabyte);
    system.addPartition("sda", "sda3", 3, 8, 3, 16 * gigabyte);
    system.addDisk("dm-0", "virtual", 253, 0, 400 * gigabyte, {{"dm/name", "luks-root\n"}});
    // Puts the mapped device on top of sda2, so that what is mounted from dm-0 counts for sda2 and
    // for sda as well.
    system.addSlave("dm-0", "sda2");
    system.addDisk("sdb", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0", 8,
        16, 16 * gigabyte,
        {{"removable", "1\n"}, {"device/vendor", "SanDisk \n"},
            {"device/model", "Cruzer Blade\n"}});
    system.addPartition("sdb", "sdb1", 1, 8, 17, 16 * gigabyte - 1048576);
    // Unlike sdb, this disk has no removable attribute set here, yet it is expected as removable;
    // its path through usb2 is what sets it apart from the built-in disks.
    system.addDisk("sdc", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host7/target7:0:0/7:0:0:0", 8,
        32, 2000 * gigabyte,
        {{"device/vendor", "WD      \n"}, {"device/model", "Elements 25A2\n"},
            {"queue/logical_block_size", "4096\n"}});
    // This card and the next device are both mmcblk disks; the type tells them apart, SD being
    // expected as removable and MMC as built in.
    system.addDisk("mmcblk0", "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa", 179, 0,
        15931539456, {{"device/name", "SD16G\n"}, {"device/type", "SD\n"}});
    system.addDisk("mmcblk1", "pci0000:00/0000:00:1e.4/mmc_host/mmc1/mmc1:0001", 179, 8,
        32 * gigabyte, {{"device/name", "DA4032\n"}, {"device/type", "MMC\n"}});
    system.addDisk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", 259, 0,
        1000 * gigabyte, {{"device/model", "WD Blue SN570\n"}});
    // Its name begins with the whole name of nvme0n1, so it shows whether the two are kept apart
    // as separate disks.
    system.addDisk("nvme0n10", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", 259, 1, gigabyte,
        {{"device/model", "WD Blue SN570\n"}});
    system.addDisk("nvme1c1n1", "pci0000:00/0000:00:1c.0/0000:3e:00.0/nvme/nvme1", 259, 2, gigabyte,
        {{"hidden", "1\n"}});
    // A size of 0 stands for a loop device with no file attached, which the list leaves out; loop1
    // has both a size and a backing file.
    system.addDisk("loop0", "virtual", 7, 0, 0);
    system.addDisk(
        "loop1", "virtual", 7, 1, 1 << 20, {{"loop/backing_file", "/home/me/card.img\n"}});
    // Removable, but empty: the size of 0 must keep it off the list all the same.
    system.addDisk("sr0", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", 11, 0, 0,
        {{"removable", "1\n"}});
    // This and ram0 have a size, so they have to be left out for what they are, not for being
    // empty.
    system.addDisk("zram0", "virtual", 252, 0, 8 * gigabyte);
    system.addDisk("ram0", "virtual", 1, 0, 64 * 1024 * 1024);

    // The first two numbers tie a mount to its device: 253 and 0 are those of dm-0 above.
    system.addMount(253, 0, "/", "ext4", "/dev/mapper/luks-root");
    system.addMount(8, 1, "/boot/efi", "vfat", "/dev/sda1");
    system.addMount(0, 25, "/tmp", "tmpfs", "tmpfs");
    system.addMount(8, 17, "/media/me/MY STICK", "vfat", "/dev/sdb1");
    // The numbers 0 and 51 match no disk here, as btrfs reports a device number of its own. Only
    // the source, /dev/sdc, leads to the disk.
    system.addMount(0, 51, "/media/me/backup", "btrfs", "/dev/sdc");
    system.addSwap("/dev/sda3");
    system.addSwap("/dev/zram0");
}

} // namespace

class BlockDevicesTest : public QObject
{
    Q_OBJECT

private slots:
    void listsRemovableDisksFirstAndLeavesOutWhatHoldsNothing();
    void describesEachDevice_data();
    void describesEachDevice();
    void listsTheRealSystemWithAnAttachedLoopDevice();
};

void BlockDevicesTest::listsRemovableDisksFirstAndLeavesOutWhatHoldsNothing()
{
    QTemporaryDir dir;
    FakeSystem system(dir.path());
    buildLaptop(system);
    const std::vector<BlockDeviceInfo> devices = listBlockDevices(system.roots());
    // The three removable disks come first and the others after them, each group sorted by name.
    // Missing are loop0 and sr0 with no size, the hidden nvme1c1n1, and the memory-backed zram0
    // and ram0.
    QCOMPARE(names(devices),
        QStringList(
            {"mmcblk0", "sdb", "sdc", "dm-0", "loop1", "mmcblk1", "nvme0n1", "nvme0n10", "sda"}));
}

void BlockDevicesTest::describesEachDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("model");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("removable");
    QTest::addColumn<int>("sectorSize");
    QTest::addColumn<QStringList>("partitions");
    QTest::addColumn<QStringList>("mountPoints");
    QTest::addColumn<bool>("holdsRunningSystem");
    const qint64 gigabyte = 1000000000;
    // The disk gathers what lies on its partitions: /boot/efi from sda1, / from dm-0 by way of
    // sda2, and swap from sda3. The expected mount points are in sorted order, where "/" comes
    // before "[".
    QTest::newRow("system disk under encryption and swap")
        << "sda"
        << "/dev/sda"
        << "Samsung SSD 860" << 500 * gigabyte << false << 512
        << QStringList({"sda1", "sda2", "sda3"}) << QStringList({"/", "/boot/efi", "[swap]"})
        << true;
    // The conversion to qint64 is needed because a value must have exactly the type of its column;
    // 512 * 1024 * 1024 alone would be an int.
    QTest::newRow("its EFI partition")
        << "sda1"
        << "/dev/sda1"
        << "Samsung SSD 860" << qint64(512) * 1024 * 1024 << false << 512 << QStringList()
        << QStringList({"/boot/efi"}) << true;
    QTest::newRow("its partition under the root file system")
        << "sda2"
        << "/dev/sda2"
        << "Samsung SSD 860" << 400 * gigabyte << false << 512 << QStringList()
        << QStringList({"/"}) << true;
    QTest::newRow("the mapped device mounted at /") << "dm-0"
                                                    << "/dev/dm-0"
                                                    << "luks-root" << 400 * gigabyte << false << 512
                                                    << QStringList() << QStringList({"/"}) << true;
    // Mounted, but not part of the running system, so the last column is false. The space in the
    // mount point must come through unharmed.
    QTest::newRow("USB stick mounted under /media")
        << "sdb"
        << "/dev/sdb"
        << "SanDisk Cruzer Blade" << 16 * gigabyte << true << 512 << QStringList({"sdb1"})
        << QStringList({"/media/me/MY STICK"}) << false;
    QTest::newRow("USB disk with 4 KiB sectors, btrfs")
        << "sdc"
        << "/dev/sdc"
        << "WD Elements 25A2" << 2000 * gigabyte << true << 4096 << QStringList()
        << QStringList({"/media/me/backup"}) << false;
    QTest::newRow("SD card") << "mmcblk0"
                             << "/dev/mmcblk0"
                             << "SD16G" << qint64(15931539456) << true << 512 << QStringList()
                             << QStringList() << false;
    QTest::newRow("built-in eMMC")
        << "mmcblk1"
        << "/dev/mmcblk1"
        << "DA4032" << 32 * gigabyte << false << 512 << QStringList() << QStringList() << false;
    // The model of a loop device is the path of its backing file.
    QTest::newRow("attached loop device") << "loop1"
                                          << "/dev/loop1"
                                          << "/home/me/card.img" << qint64(1) * 1048576 << false
                                          << 512 << QStringList() << QStringList() << false;
}

void BlockDevicesTest::describesEachDevice()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QString, model);
    QFETCH(qint64, size);
    QFETCH(bool, removable);
    QFETCH(int, sectorSize);
    QFETCH(QStringList, partitions);
    QFETCH(QStringList, mountPoints);
    QFETCH(bool, holdsRunningSystem);
    QTemporaryDir dir;
    FakeSystem system(dir.path());
    buildLaptop(system);
    const std::vector<BlockDeviceInfo> devices = listBlockDevices(system.roots());
    // Points into devices, which therefore has to stay in scope for the checks below.
    const BlockDeviceInfo* device = findDevice(devices, name);
    QVERIFY(device);
    QCOMPARE(QString::fromStdString(device->path), path);
    QCOMPARE(QString::fromStdString(device->model), model);
    QCOMPARE(device->size, size);
    QCOMPARE(device->removable, removable);
    QCOMPARE(device->logicalSectorSize, sectorSize);
    QCOMPARE(names(device->partitions), partitions);
    // Sorted before comparing, so the test does not depend on the order in which mounts were
    // found.
    QStringList sortedMountPoints = texts(device->mountPoints);
    sortedMountPoints.sort();
    QCOMPARE(sortedMountPoints, mountPoints);
    QCOMPARE(device->holdsRunningSystem, holdsRunningSystem);
}

void BlockDevicesTest::listsTheRealSystemWithAnAttachedLoopDevice()
{
    QTemporaryDir dir;
    // 3 << 20 is 3145728 bytes, or 768 whole sectors of the 4096 bytes asked for below.
    QVERIFY(writeFile(dir.filePath("card.img"), patternBytes(3 << 20)));
    QString name;
    {
        // Lives only to the end of this inner block. The name is copied out so that the list can
        // be searched again afterwards, when the device must be gone.
        LoopDevice loop(dir.filePath("card.img"), 4096);
        REQUIRE_LOOP_DEVICE(loop);
        name = loop.name();
        const std::vector<BlockDeviceInfo> devices = listBlockDevices();
        const BlockDeviceInfo* device = findDevice(devices, name);
        QVERIFY2(device, qPrintable(names(devices).join(' ')));
        QCOMPARE(QString::fromStdString(device->path), loop.path());
        // The path is resolved first, since the temporary folder may be reached through a symbolic
        // link.
        QCOMPARE(QString::fromStdString(device->model),
            QFileInfo(dir.filePath("card.img")).canonicalFilePath());
        QCOMPARE(device->size, 3 << 20);
        QCOMPARE(device->logicalSectorSize, 4096);
        QVERIFY(!device->removable);
        QVERIFY(!device->holdsRunningSystem);
        QVERIFY(device->partitions.empty());
    }
    QVERIFY(!findDevice(listBlockDevices(), name));

    // The disk under / is marked, when / lives on one.
    struct stat root;
    QCOMPARE(::stat("/", &root), 0);
    // A root folder on btrfs, overlay or tmpfs, for instance, has a device number that belongs to
    // no block device; the rest is then skipped.
    const auto rootDevice = SysfsBlockNode::byNumber(DeviceNumber::of(root.st_dev), SystemRoots {});
    if (!rootDevice)
        QSKIP("/ lives on no block device here");
    const std::vector<BlockDeviceInfo> devices = listBlockDevices();
    // Goes from the device holding / to its whole disk, so for a root on sda2 this looks up sda.
    // The disk itself must carry the mark and the mount point, not just the partition.
    const BlockDeviceInfo* disk
        = findDevice(devices, QString::fromStdString(rootDevice->disk().name()));
    QVERIFY(disk);
    QVERIFY(disk->holdsRunningSystem);
    QVERIFY(texts(disk->mountPoints).contains("/"));
}

// Runs with a QCoreApplication only, as nothing here needs a display.
QTEST_GUILESS_MAIN(BlockDevicesTest)
#include "tst_block_devices.moc"
