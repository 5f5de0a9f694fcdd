#pragma once

#include "block_devices.h"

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
// path, model, size, whether it is removable and whether it holds the running system (marked
// with a warning), its partitions under it. Removable disks come first.
class DevicePicker : public QDialog
{
    Q_OBJECT

public:
    using Lister = std::function<std::vector<BlockDeviceInfo>()>;

    // lister gives the disks, now and on Refresh: the system's by default, a test's made-up
    // ones otherwise.
    explicit DevicePicker(QWidget* parent = nullptr, Lister lister = {});

    // Opens the picker over parent with the system's disks and waits for the user. Returns the
    // chosen disk's or partition's path (/dev/sdb), or nothing when the user cancels.
    static std::optional<QString> choose(QWidget* parent);

    // The path of the selected disk or partition; empty when none is.
    QString chosenPath() const;

    // Lists the disks again (the Refresh button), keeping the selection where it still is.
    void refresh();

    // The columns of the list.
    enum Column { PathColumn, ModelColumn, SizeColumn, RemovableColumn, UseColumn, ColumnCount };

private:
    QTreeWidgetItem* makeItem(const BlockDeviceInfo& device) const;
    void updateChooseButton();

    Lister lister_;
    QTreeWidget* list_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
};
