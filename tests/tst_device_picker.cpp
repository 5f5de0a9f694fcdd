/*
 * Drives the picker dialog through its widgets, found by object name, and checks what its tree
 * shows and which path it gives back. Where a test hands the picker a lister function, the disks
 * are made-up values and the outcome does not depend on the machine; the two loop device tests let
 * the picker list real devices. A dialog that blocks in exec() is operated by clicks queued
 * beforehand, because nothing after exec() runs until the dialog closes. Such a test also sets a
 * flag inside the queued clicks, so clicks that never ran cannot pass for success.
 */
#include "device_picker.h"
#include "loop_device.h"
#include "private_system_bus.h"
#include "temporary_files.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

namespace {

// The path comes from the name, so "sdb" gives "/dev/sdb". Partitions are left empty here; the
// caller pushes them on as further values of the same type.
BlockDeviceInfo device(const char* name, const char* model, qint64 size, bool removable,
    std::vector<std::string> mountPoints = {}, bool holdsRunningSystem = false)
{
    BlockDeviceInfo info;
    info.name = name;
    info.path = std::string("/dev/") + name;
    info.model = model;
    info.size = size;
    info.removable = removable;
    info.mountPoints = std::move(mountPoints);
    info.holdsRunningSystem = holdsRunningSystem;
    return info;
}

// A stick with two partitions, an SD card, and the system disk; in the order the list gives.
std::vector<BlockDeviceInfo> someDisks()
{
    BlockDeviceInfo stick = device("sdb", "SanDisk Cruzer Blade", 16000000000, true);
    stick.partitions.push_back(device("sdb1", "SanDisk Cruzer Blade", 8000000000, true));
    stick.partitions.push_back(
        device("sdb2", "SanDisk Cruzer Blade", 7999000000, true, {"/media/me/STICK"}));
    // "[swap]" stands among the mount points though it is no folder; the use column is expected to
    // show it as it is.
    BlockDeviceInfo system = device(
        "nvme0n1", "WD Blue SN570", 1000204886016, false, {"/", "/boot/efi", "[swap]"}, true);
    return {stick, device("mmcblk0", "SD16G", 15931539456, true), system};
}

QTreeWidget* listOf(DevicePicker& picker)
{
    return picker.findChild<QTreeWidget*>("deviceList");
}

// The iterator walks the whole tree, children included, so a partition is found as well as a disk.
// The path must match exactly; null means that no row has it.
QTreeWidgetItem* itemWithPath(QTreeWidget* list, const QString& path)
{
    for (QTreeWidgetItemIterator it(list); *it; ++it) {
        if ((*it)->text(DevicePicker::PathColumn) == path)
            return *it;
    }
    return nullptr;
}

void clickItem(QTreeWidget* list, QTreeWidgetItem* item, bool twice = false)
{
    // visualItemRect() is in viewport coordinates, so a row that is scrolled out of sight would
    // put the click outside the visible area. The events go to the viewport because that is the
    // widget which receives an item view's mouse input.
    list->scrollToItem(item);
    const QPoint centre = list->visualItemRect(item).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    // As a mouse sends it: press, release, then the double click.
    if (twice)
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
}

// Runs what the user does once the modal picker shows; the picker is closed if it is still
// open afterwards, so that a failing test cannot hang in exec().
void whenThePickerShows(std::function<void(DevicePicker*)> act)
{
    // The timer can fire only once an event loop runs, here the one inside exec(), so this must be
    // called before the picker is opened. The function object is copied into the timer, but what
    // it captures by reference has to live until exec() returns.
    QTimer::singleShot(0, [act] {
        auto* picker = qobject_cast<DevicePicker*>(QApplication::activeModalWidget());
        if (!picker) {
            qWarning("No device picker is showing");
            return;
        }
        act(picker);
        // A picker that was accepted or cancelled is already hidden, so its result is left alone.
        // A failed QVERIFY inside act returns only from act, and control still arrives here to
        // close the dialog.
        if (picker->isVisible())
            picker->reject();
    });
}

} // namespace

// Qt Test runs initTestCase() once before the other slots, and runs returnsTheChosenPath() once
// for each row that its _data function adds.
class DevicePickerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsDisksWithTheirPartitions();
    void marksTheDiskOfTheRunningSystem();
    void returnsTheChosenPath_data();
    void returnsTheChosenPath();
    void refreshesTheListAndKeepsTheChoice();
    void saysWhenThereIsNoDisk();
    void choosesARealLoopDevice();
    void showsWhatOnlyUDisksTells();
    void listsTheDrivesOfUDisks();
};

void DevicePickerTest::initTestCase()
{
    // Sizes are compared as text, and the decimal point and digit grouping follow the locale:
    // "16.0 GB" and "15,931,539,456 bytes" would read differently under a German one.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void DevicePickerTest::listsDisksWithTheirPartitions()
{
    DevicePicker picker(nullptr, someDisks);
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QTreeWidget* list = listOf(picker);
    QVERIFY(list);
    QCOMPARE(list->topLevelItemCount(), 3);
    // One list for each top-level row, in column order. someDisks() sets no serial number, file
    // system or label, so those cells must be empty. A column added to the picker makes the lists
    // differ in length and fails the comparison.
    const QStringList expected[] = {
        {"/dev/sdb", "SanDisk Cruzer Blade", "", "16.0 GB", "yes", "", ""},
        {"/dev/mmcblk0", "SD16G", "", "15.9 GB", "yes", "", ""},
        {"/dev/nvme0n1", "WD Blue SN570", "", "1.0 TB", "", "",
            "holds the running system (/, /boot/efi, [swap])"},
    };
    for (int row = 0; row < 3; ++row) {
        QStringList texts;
        for (int column = 0; column < DevicePicker::ColumnCount; ++column)
            texts << list->topLevelItem(row)->text(column);
        QCOMPARE(texts, expected[row]);
    }
    // The cell rounds 15931539456 to 15.9 GB in decimal units; the tooltip must keep the exact
    // count.
    QCOMPARE(list->topLevelItem(1)->toolTip(DevicePicker::SizeColumn), "15,931,539,456 bytes");

    QTreeWidgetItem* stick = list->topLevelItem(0);
    QCOMPARE(stick->childCount(), 2);
    // The partitions must be visible without the user opening the branch; clickItem() relies on
    // this too, since a collapsed child has no place on the screen to click.
    QVERIFY(stick->isExpanded());
    QCOMPARE(stick->child(0)->text(DevicePicker::PathColumn), "/dev/sdb1");
    QCOMPARE(stick->child(1)->text(DevicePicker::PathColumn), "/dev/sdb2");
    QCOMPARE(stick->child(1)->text(DevicePicker::UseColumn), "mounted at /media/me/STICK");
}

void DevicePickerTest::marksTheDiskOfTheRunningSystem()
{
    // The picker is never shown in this test: the constructor alone must have filled the list,
    // with icons and tooltips.
    DevicePicker picker(nullptr, someDisks);
    QTreeWidget* list = listOf(picker);
    QTreeWidgetItem* system = itemWithPath(list, "/dev/nvme0n1");
    QTreeWidgetItem* stick = itemWithPath(list, "/dev/sdb");
    QVERIFY(system && stick);
    QVERIFY(!system->icon(DevicePicker::PathColumn).isNull());
    QVERIFY(stick->icon(DevicePicker::PathColumn).isNull());
    QVERIFY(system->toolTip(DevicePicker::PathColumn).contains("holds the running system"));
    QVERIFY(stick->toolTip(DevicePicker::PathColumn).isEmpty());
}

void DevicePickerTest::returnsTheChosenPath_data()
{
    QTest::addColumn<QString>("path"); // the row the user clicks; empty: none
    QTest::addColumn<QString>("how"); // "choose", "double-click" or "cancel"
    QTest::addColumn<QString>("chosen"); // empty: cancelled
    QTest::newRow("a disk") << "/dev/mmcblk0"
                            << "choose"
                            << "/dev/mmcblk0";
    QTest::newRow("a partition") << "/dev/sdb1"
                                 << "choose"
                                 << "/dev/sdb1";
    // The disk of the running system is marked but not refused: choosing it must return its path
    // like any other.
    QTest::newRow("the system disk") << "/dev/nvme0n1"
                                     << "choose"
                                     << "/dev/nvme0n1";
    QTest::newRow("double-click") << "/dev/sdb"
                                  << "double-click"
                                  << "/dev/sdb";
    // A row is selected when the dialog is cancelled, so this case shows that a selection alone
    // does not count as a choice.
    QTest::newRow("cancel after a click") << "/dev/sdb"
                                          << "cancel"
                                          << "";
    // The choose button is still disabled, so the click on it does nothing and the picker stays
    // open. The helper then rejects it, which gives the empty result expected here.
    QTest::newRow("nothing clicked") << ""
                                     << "choose"
                                     << "";
}

void DevicePickerTest::returnsTheChosenPath()
{
    QFETCH(QString, path);
    QFETCH(QString, how);
    QFETCH(QString, chosen);
    DevicePicker picker(nullptr, someDisks);
    bool acted = false;
    whenThePickerShows([&](DevicePicker* shown) {
        QTreeWidget* list = listOf(*shown);
        auto* chooseButton = shown->findChild<QPushButton*>("chooseButton");
        QVERIFY(!chooseButton->isEnabled()); // nothing to choose before a click
        if (!path.isEmpty()) {
            QTreeWidgetItem* item = itemWithPath(list, path);
            QVERIFY(item);
            clickItem(list, item, how == "double-click");
            // The double click is expected to accept the dialog by itself, so no button is pressed
            // afterwards. Had it not done so, the helper would reject the picker and the
            // comparison with "/dev/sdb" would fail.
            if (how == "double-click") {
                acted = true;
                return;
            }
            QVERIFY(chooseButton->isEnabled());
        }
        if (how == "cancel")
            QTest::mouseClick(shown->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        else
            QTest::mouseClick(chooseButton, Qt::LeftButton);
        // Set last, so that a check that fails earlier in this function leaves it false and the
        // test fails after exec() as well.
        acted = true;
    });
    const int result = picker.exec();
    QVERIFY(acted);
    // The path counts only if the dialog was accepted; any other result is compared as an empty
    // string.
    QCOMPARE(result == QDialog::Accepted ? picker.chosenPath() : QString(), chosen);
}

void DevicePickerTest::refreshesTheListAndKeepsTheChoice()
{
    int listed = 0;
    // Counts its calls: the first comes from the constructor and the second from the refresh
    // button. The later check for exactly 2 therefore also shows that showing the window does not
    // list again.
    const auto lister = [&listed] {
        ++listed;
        std::vector<BlockDeviceInfo> disks = someDisks();
        // The new disk goes in front, which moves the stick from row 0 to row 1. A choice kept by
        // row number would now point at another disk, so it has to be kept by path.
        if (listed > 1) // a card reader plugged in meanwhile
            disks.insert(disks.begin(), device("sdc", "Generic STORAGE DEVICE", 31914983424, true));
        return disks;
    };
    DevicePicker picker(nullptr, lister);
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QTreeWidget* list = listOf(picker);
    clickItem(list, itemWithPath(list, "/dev/sdb2"));
    QCOMPARE(picker.chosenPath(), "/dev/sdb2");
    QTest::mouseClick(picker.findChild<QPushButton*>("refreshButton"), Qt::LeftButton);
    QCOMPARE(listed, 2);
    QCOMPARE(list->topLevelItemCount(), 4);
    QCOMPARE(list->topLevelItem(0)->text(DevicePicker::PathColumn), "/dev/sdc");
    QCOMPARE(picker.chosenPath(), "/dev/sdb2");
    QVERIFY(picker.findChild<QPushButton*>("chooseButton")->isEnabled());
}

void DevicePickerTest::saysWhenThereIsNoDisk()
{
    DevicePicker picker(nullptr, [] { return std::vector<BlockDeviceInfo>(); });
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QCOMPARE(listOf(picker)->topLevelItemCount(), 0);
    bool told = false;
    // isVisible() is true only when the parents are shown too, which is why the window is shown
    // first. The label is known by its text, not by an object name.
    for (QLabel* label : picker.findChildren<QLabel*>())
        told = told || (label->isVisible() && label->text() == "No disk was found.");
    QVERIFY(told);
    QVERIFY(!picker.findChild<QPushButton*>("chooseButton")->isEnabled());
}

void DevicePickerTest::choosesARealLoopDevice()
{
    // Declared before the loop device and so destroyed after it: the image file's folder outlives
    // the device that is attached to the file.
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("card.img"), patternBytes(2 << 20)));
    LoopDevice loop(dir.filePath("card.img"));
    REQUIRE_LOOP_DEVICE(loop);
    bool found = false;
    whenThePickerShows([&](DevicePicker* shown) {
        QTreeWidget* list = listOf(*shown);
        QTreeWidgetItem* item = itemWithPath(list, loop.path());
        QVERIFY(item);
        found = true;
        // For a loop device the model column names the file behind it. The canonical path is
        // compared because the temporary folder may be reached through symbolic links.
        QCOMPARE(item->text(DevicePicker::ModelColumn),
            QFileInfo(dir.filePath("card.img")).canonicalFilePath());
        clickItem(list, item);
        QTest::mouseClick(shown->findChild<QPushButton*>("chooseButton"), Qt::LeftButton);
    });
    // Here the picker is created and run inside choose(), so the queued function finds it as the
    // active modal widget. The result is compared with an optional that holds a path, so a
    // cancelled picker fails.
    const std::optional<QString> chosen = DevicePicker::choose(nullptr);
    QVERIFY(found);
    QCOMPARE(chosen, std::optional<QString>(loop.path()));
}

void DevicePickerTest::showsWhatOnlyUDisksTells()
{
    ListedDrive reader = ListedDrive::fromSysfs(device("sdc", "Generic SD Reader", 0, true));
    reader.serial = "000000000819";
    // Size 0 together with an absent medium must read "no medium", with no byte count in the
    // tooltip, rather than as a disk of 0 bytes.
    reader.mediaPresent = false;
    ListedDrive stick = ListedDrive::fromSysfs(device("sdb", "SanDisk Cruzer Blade", 16000000000, true));
    stick.serial = "4C530001230613115080";
    stick.mediaPresent = true;
    ListedDrive partition = ListedDrive::fromSysfs(device("sdb1", "SanDisk Cruzer Blade", 15999000000, true));
    partition.fileSystem = "vfat";
    partition.label = "STICK";
    // push_back() stores a copy, so the file system and label have to be set before this line.
    stick.partitions.push_back(partition);
    ListedDrive unlabelled = ListedDrive::fromSysfs(device("sdb2", "SanDisk Cruzer Blade", 1000000, true));
    unlabelled.fileSystem = "ext4";
    stick.partitions.push_back(unlabelled);

    // Naming DriveLister selects the constructor that takes full drives, with serial number and
    // content, instead of the one for plain BlockDeviceInfo lists used above.
    DevicePicker picker(DevicePicker::DriveLister([&] { return std::vector {stick, reader}; }));
    QTreeWidget* list = listOf(picker);
    QCOMPARE(list->topLevelItemCount(), 2);
    QTreeWidgetItem* stickItem = list->topLevelItem(0);
    QCOMPARE(stickItem->text(DevicePicker::SerialColumn), "4C530001230613115080");
    QCOMPARE(stickItem->text(DevicePicker::SizeColumn), "16.0 GB");
    QCOMPARE(stickItem->childCount(), 2);
    QCOMPARE(stickItem->child(0)->text(DevicePicker::ContentColumn), "vfat “STICK”");
    QCOMPARE(stickItem->child(1)->text(DevicePicker::ContentColumn), "ext4");
    QTreeWidgetItem* readerItem = list->topLevelItem(1);
    QCOMPARE(readerItem->text(DevicePicker::SizeColumn), "no medium");
    QVERIFY(readerItem->toolTip(DevicePicker::SizeColumn).isEmpty());
}

void DevicePickerTest::listsTheDrivesOfUDisks()
{
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    // 3 << 20 is 3145728 bytes, which the picker shows as 3.1 MB in decimal units.
    QVERIFY(writeFile(image, QByteArray(3 << 20, '\0')));
    // The file system is made in the image before the loop device is attached, so the device holds
    // it from the start. -F lets mke2fs work on a regular file without asking.
    QCOMPARE(QProcess::execute("mke2fs", {"-q", "-F", "-t", "ext2", "-L", "OMBRIXCARD", image}), 0);
    LoopDevice loop(image);
    REQUIRE_LOOP_DEVICE(loop);
    PrivateSystemBus bus;
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    // The device must be announced on the bus before the picker is constructed, because the
    // constructor reads the list.
    QVERIFY2(bus.announce(loop.name()), qPrintable(bus.whyNot()));

    // The system's list, as the Disk… button shows it: UDisks2's, since it answers.
    DevicePicker picker;
    QTreeWidgetItem* item = itemWithPath(listOf(picker), loop.path());
    QVERIFY(item);
    QCOMPARE(item->text(DevicePicker::SizeColumn), "3.1 MB");
    QCOMPARE(item->toolTip(DevicePicker::SizeColumn), "3,145,728 bytes");
    QCOMPARE(item->text(DevicePicker::ModelColumn), QFileInfo(image).canonicalFilePath());
    // Only UDisks2 tells what the disk holds; sysfs would leave this empty.
    QCOMPARE(item->text(DevicePicker::ContentColumn), "ext2 “OMBRIXCARD”");
    // The file system is on the device but mounted nowhere, so content is shown while use stays
    // empty.
    QVERIFY(item->text(DevicePicker::UseColumn).isEmpty());
}

// Creates a QApplication, which the widgets and the modal dialogs need.
QTEST_MAIN(DevicePickerTest)
#include "tst_device_picker.moc"
