/*
 * Shows disks and their partitions as a tree and gives back the path of the one picked. The disks
 * come from a callable fixed at construction, either the caller's or systemDrives. refresh() calls
 * it, rebuilds the tree through makeItem and puts the selection back by path; the constructor runs
 * it once near its end. The path stored in each item's first column is what chosenPath reads, and
 * the Choose button and choose() both go by chosenPath.
 */
#include "device_picker.h"

#include "byte_size_text.h"
#include "udisks_drives.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int pathRole = Qt::UserRole;

QString joined(const std::vector<std::string>& texts)
{
    QStringList list;
    for (const std::string& text : texts)
        list << QString::fromStdString(text);
    return list.join(QStringLiteral(", "));
}

// What the disk is used for: a warning for the running system's, else where it is mounted.
QString useText(const BlockDeviceInfo& device)
{
    // Tested first: such a disk can have mount points too, and the warning has to win.
    if (device.holdsRunningSystem)
        return DevicePicker::tr("holds the running system (%1)").arg(joined(device.mountPoints));
    if (!device.mountPoints.empty())
        return DevicePicker::tr("mounted at %1").arg(joined(device.mountPoints));
    return {};
}

// What the disk holds: "ext4 “DATA”", "vfat", or nothing when blkid found nothing it knows.
QString contentText(const ListedDrive& drive)
{
    const QString fileSystem = QString::fromStdString(drive.fileSystem);
    const QString label = QString::fromStdString(drive.label);
    if (label.isEmpty())
        return fileSystem;
    // With a label but no file system, trimming drops the leading space. Both values go into one
    // arg() call, so a label that contains %1 is not taken for a placeholder.
    return DevicePicker::tr("%1 “%2”").arg(fileSystem, label).trimmed();
}

DevicePicker::DriveLister fromSysfsLister(DevicePicker::Lister lister)
{
    // An empty lister has to stay empty: wrapped in a lambda it would look set, so the constructor
    // would not fall back to systemDrives, and calling it would throw.
    if (!lister)
        return {};
    // The lister runs at each call, not here, so Refresh gets the disks of that moment.
    return [lister = std::move(lister)] {
        std::vector<ListedDrive> drives;
        for (const BlockDeviceInfo& device : lister())
            drives.push_back(ListedDrive::fromSysfs(device));
        return drives;
    };
}

} // namespace

DevicePicker::DevicePicker(QWidget* parent, Lister lister)
    : DevicePicker(fromSysfsLister(std::move(lister)), parent)
{
}

std::vector<ListedDrive> DevicePicker::systemDrives()
{
    // No value means UDisks2 gave no answer. An empty list is an answer, and is returned without
    // trying sysfs.
    if (std::optional<std::vector<ListedDrive>> drives = listUDisksDrives())
        return std::move(*drives);
    std::vector<ListedDrive> drives;
    for (const BlockDeviceInfo& device : listBlockDevices())
        drives.push_back(ListedDrive::fromSysfs(device));
    return drives;
}

DevicePicker::DevicePicker(DriveLister lister, QWidget* parent)
    : QDialog(parent)
    , lister_(lister ? std::move(lister) : DriveLister(&DevicePicker::systemDrives))
{
    setWindowTitle(tr("Choose a disk"));
    auto* note = new QLabel(tr("Choose the disk or partition to rescue. It is only read, never "
                               "written."),
        this);
    note->setWordWrap(true);

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("deviceList"));
    list_->setColumnCount(ColumnCount);
    list_->setHeaderLabels({tr("Device"), tr("Model"), tr("Serial number"), tr("Size"),
        tr("Removable"), tr("Contents"), tr("In use")});
    list_->setRootIsDecorated(true);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setStretchLastSection(true);

    emptyNote_ = new QLabel(tr("No disk was found."), this);
    emptyNote_->hide();

    auto* buttons = new QDialogButtonBox(this);
    chooseButton_ = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
    chooseButton_->setObjectName(QStringLiteral("chooseButton"));
    // The reset role triggers neither accepted nor rejected, so the dialog stays open and the
    // button needs its own connection.
    refreshButton_ = buttons->addButton(tr("Refresh"), QDialogButtonBox::ResetRole);
    refreshButton_->setObjectName(QStringLiteral("refreshButton"));
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addWidget(list_);
    layout->addWidget(emptyNote_);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(refreshButton_, &QPushButton::clicked, this, &DevicePicker::refresh);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &DevicePicker::updateChooseButton);
    // Enter, or a double click (which not every style counts as activation), chooses too.
    const auto chooseItem = [this](QTreeWidgetItem* item) {
        if (item)
            accept();
    };
    connect(list_, &QTreeWidget::itemActivated, this, chooseItem);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, chooseItem);

    // Comes after the widgets are made, because it uses list_, emptyNote_ and chooseButton_.
    refresh();
    resize(920, 360);
}

std::optional<QString> DevicePicker::choose(QWidget* parent)
{
    DevicePicker picker(parent);
    // Accepting with nothing selected counts as cancelling.
    if (picker.exec() != QDialog::Accepted || picker.chosenPath().isEmpty())
        return std::nullopt;
    return picker.chosenPath();
}

QString DevicePicker::chosenPath() const
{
    // Single selection gives one item at most; the path is read from its first column, whichever
    // cell was clicked.
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? QString() : selected.first()->data(PathColumn, pathRole).toString();
}

// Calls itself for the partitions. The item returned belongs to no tree yet: the caller must add
// it to one, which takes ownership.
QTreeWidgetItem* DevicePicker::makeItem(const ListedDrive& drive) const
{
    const BlockDeviceInfo& device = drive.device;
    const QLocale locale;
    auto* item = new QTreeWidgetItem;
    const QString path = QString::fromStdString(device.path);
    item->setData(PathColumn, pathRole, path);
    item->setText(PathColumn, path);
    item->setText(ModelColumn, QString::fromStdString(device.model));
    // Decimal units, as disks are labelled: a "16 GB" stick shows as 16.0 GB.
    item->setText(SerialColumn, QString::fromStdString(drive.serial));
    if (drive.mediaPresent == false) {
        item->setText(SizeColumn, tr("no medium"));
    } else {
        item->setText(
            SizeColumn, locale.formattedDataSize(device.size, 1, QLocale::DataSizeSIFormat));
        item->setToolTip(SizeColumn, exactByteText(device.size, locale));
    }
    item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(RemovableColumn, device.removable ? tr("yes") : QString());
    item->setText(ContentColumn, contentText(drive));
    item->setText(UseColumn, useText(device));
    if (device.holdsRunningSystem) {
        item->setIcon(PathColumn, style()->standardIcon(QStyle::SP_MessageBoxWarning));
        const QString warning = tr("%1 holds the running system: reading it is safe, but its "
                                   "content changes while it is read.")
                                    .arg(path);
        // The size column is left out because its tooltip gives the exact size.
        for (int column : {PathColumn, ModelColumn, SerialColumn, RemovableColumn, ContentColumn,
                 UseColumn})
            item->setToolTip(column, warning);
    }
    for (const ListedDrive& partition : drive.partitions)
        item->addChild(makeItem(partition));
    return item;
}

void DevicePicker::refresh()
{
    // Read before clear(), which deletes the items that hold it.
    const QString selected = chosenPath();
    list_->clear();
    for (const ListedDrive& drive : lister_()) {
        QTreeWidgetItem* item = makeItem(drive);
        list_->addTopLevelItem(item);
        // Expanding works only once the item is in the tree, hence after addTopLevelItem.
        item->setExpanded(true);
    }
    // The last column is left out: it stretches to fill the header.
    for (int column = 0; column < ColumnCount - 1; ++column)
        list_->resizeColumnToContents(column);
    // The iterator goes through partitions as well as disks. A path that is gone matches nothing,
    // and no selection is put back.
    for (QTreeWidgetItemIterator it(list_); *it && !selected.isEmpty(); ++it) {
        if ((*it)->data(PathColumn, pathRole).toString() == selected) {
            list_->setCurrentItem(*it);
            break;
        }
    }
    emptyNote_->setVisible(list_->topLevelItemCount() == 0);
    // On the first run no selection changes, so no signal comes, and the button would stay
    // enabled, its default.
    updateChooseButton();
}

void DevicePicker::updateChooseButton()
{
    chooseButton_->setEnabled(!chosenPath().isEmpty());
}
