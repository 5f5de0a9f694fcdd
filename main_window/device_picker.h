#pragma once

#include "block_devices.h"
#include "listed_drive.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The disks of the system to choose a source from, beside the file picker: each disk with its
// path, model, serial number, size (or "no medium"), whether it is removable, its label and file
// system, and whether it holds the running system (marked with a warning), its partitions under
// it. Removable disks come first. The disks are UDisks2's when it runs, else sysfs's.
class DevicePicker : public QDialog
{
    Q_OBJECT

public:
    using Lister = std::function<std::vector<BlockDeviceInfo>()>;
    using DriveLister = std::function<std::vector<ListedDrive>()>;

    // lister gives the disks, now and on Refresh: the system's by default (systemDrives), a
    // test's made-up ones otherwise.
    explicit DevicePicker(QWidget* parent = nullptr, Lister lister = {});
    // The same with the details that only UDisks2 tells.
    explicit DevicePicker(DriveLister lister, QWidget* parent = nullptr);

    // The system's disks: UDisks2's when it answers on the system bus, else sysfs's.
    static std::vector<ListedDrive> systemDrives();

    // Opens the picker over parent with the system's disks and waits for the user. Returns the
    // chosen disk's or partition's path (/dev/sdb), or nothing when the user cancels.
    static std::optional<QString> choose(QWidget* parent);

    // The path of the selected disk or partition; empty when none is.
    QString chosenPath() const;

    // Lists the disks again (the Refresh button), keeping the selection where it still is.
    void refresh();

    // The columns of the list.
    enum Column {
        PathColumn,
        ModelColumn,
        SerialColumn,
        SizeColumn,
        RemovableColumn,
        ContentColumn,
        UseColumn,
        ColumnCount
    };

private:
    QTreeWidgetItem* makeItem(const ListedDrive& drive) const;
    void updateChooseButton();

    DriveLister lister_;
    QTreeWidget* list_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
};
