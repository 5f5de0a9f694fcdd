/*
 * Finds which files in a copy were hit by bytes that could not be rescued and shows them in a
 * sortable table. openDamagedFiles settles on a copy, walks it, and hands the report to a dialog
 * that keeps its own copy of it. The constructor fills a source model once; the table reads it
 * through a sorting proxy, so a sort changes neither the model nor the report. saveCsv writes from
 * the report, so the file keeps the report's order whatever column is sorted.
 */
#include "damaged_files_dialog.h"

#include "byte_size_text.h"
#include "damaged_files.h"
#include "damaged_files_csv.h"
#include "damaged_files_log.h"
#include "user_sink.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSaveFile>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// A cell that shows the bytes in the locale's format and sorts by their number.
QStandardItem* byteCell(std::int64_t bytes)
{
    auto* item = new QStandardItem(exactByteText(bytes, QLocale()));
    // The proxy compares this role, not the text: as text, 1000 would sort before 9.
    item->setData(QVariant::fromValue<qint64>(bytes), Qt::UserRole);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    item->setEditable(false);
    return item;
}

// The busy cursor while the walk runs: the window waits for it (at most the walk's time limit).
class BusyCursor
{
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    // Override cursors are a stack, so each set needs one restore; doing it here covers the case
    // where the walk throws.
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

QString summaryText(const DamageReport& report)
{
    QStringList lines;
    // Without a filesystem the log's one line explains it, which is why the failure is added below
    // only when a filesystem was found.
    if (!report.foundFilesystem())
        lines << damagedFilesLog(report).front();
    else if (report.files.empty())
        lines << QStringLiteral("No file touches the bytes that were not rescued.");
    else
        lines << QStringLiteral(
            "Damaged files: %1. A folder whose name ends in \"/\" may hold more "
            "files than are listed: its listing was not rescued.")
                     .arg(report.files.size());
    for (const std::string& note : report.notes)
        lines << QString::fromStdString(note);
    if (!report.complete() && report.foundFilesystem())
        lines << QString::fromStdString(report.failure);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

DamagedFilesDialog::DamagedFilesDialog(
    const DamageReport& report, const QString& copyPath, QWidget* parent)
    : QDialog(parent)
    , report_(report)
    , copyPath_(copyPath)
{
    setObjectName(QStringLiteral("DamagedFilesDialog"));
    setWindowTitle(QStringLiteral("Damaged files in %1").arg(QFileInfo(copyPath).fileName()));
    summary = new QLabel(summaryText(report_), this);
    summary->setObjectName(QStringLiteral("summary"));
    summary->setWordWrap(true);

    model_ = new QStandardItemModel(0, 3, this);
    model_->setHorizontalHeaderLabels(
        {QStringLiteral("Path"), QStringLiteral("Size"), QStringLiteral("Bytes not rescued")});
    sorted_ = new QSortFilterProxyModel(this);
    sorted_->setSourceModel(model_);
    sorted_->setSortRole(Qt::UserRole);
    table = new QTableView(this);
    table->setObjectName(QStringLiteral("table"));
    table->setModel(sorted_);
    // Enabling this sorts at once by the header's current column; the sort indicator of -1 set
    // after filling makes the proxy return to the model's own order.
    table->setSortingEnabled(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setAccessibleName(QStringLiteral("Damaged files"));
    fillTable();
    // The order of the walk until the user picks a column.
    table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    btSaveCsv
        = buttons->addButton(QStringLiteral("Save as CSV\u2026"), QDialogButtonBox::ActionRole);
    btSaveCsv->setObjectName(QStringLiteral("btSaveCsv"));
    btSaveCsv->setEnabled(!report_.files.empty());
    connect(btSaveCsv, &QPushButton::clicked, this,
        [this] { runGuarded(this, [this] { saveCsv(); }); });
    // Close has the reject role, so it arrives as rejected(); reject() also deletes a dialog that
    // has Qt::WA_DeleteOnClose set.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary);
    layout->addWidget(table, 1);
    layout->addWidget(buttons);
    resize(720, 480);
}

void DamagedFilesDialog::fillTable()
{
    for (const DamagedFile& file : report_.files) {
        auto* path = new QStandardItem(damagedFileName(file));
        // The proxy sorts by Qt::UserRole in this column too, so the path is needed there, or a
        // sort by path would compare empty values.
        path->setData(damagedFileName(file), Qt::UserRole);
        path->setEditable(false);
        model_->appendRow({path, byteCell(file.size), byteCell(file.bytesNotRescued)});
    }
}

bool DamagedFilesDialog::saveCsv()
{
    const std::optional<QString> chosen
        = UserSink::current().chooseFileToSave(this, copyPath_ + QStringLiteral(".damaged.csv"));
    if (!chosen)
        return false;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // on the way leaves an existing file as it was.
    QSaveFile file(*chosen);
    if (!file.open(QIODevice::WriteOnly) || file.write(damagedFilesCsv(report_)) < 0
        || !file.commit()) {
        UserSink::current().reportError(this,
            QStringLiteral("Cannot write \"%1\": %2")
                .arg(QDir::toNativeSeparators(*chosen), file.errorString()));
        return false;
    }
    return true;
}

DamagedFilesDialog* openDamagedFiles(QWidget* parent, const QString& copyPath)
{
    QString copy = copyPath;
    if (copy.isEmpty() || !QFileInfo(copy).isFile()
        || !QFileInfo::exists(copy + QStringLiteral(".map"))) {
        const QString folder
            = copy.isEmpty() ? QDir::currentPath() : QFileInfo(copy).absolutePath();
        const std::optional<QString> chosen = UserSink::current().chooseFile(parent, folder);
        if (!chosen)
            return nullptr;
        // Picking disk.img.map gives disk.img, by cutting the four characters of the ending. If
        // disk.img.map.map exists, the pick is itself a copy with a map and stays as it is.
        copy = *chosen;
        // The user may pick the map rather than the copy beside it.
        if (copy.endsWith(QStringLiteral(".map"))
            && !QFileInfo::exists(copy + QStringLiteral(".map")))
            copy.chop(4);
    }
    DamageReport report;
    {
        // The inner block ends the busy cursor before the dialog shows; report is declared outside
        // so that it lives on.
        const BusyCursor busy;
        report = findDamagedFiles(copy.toLocal8Bit().toStdString());
    }
    auto* dialog = new DamagedFilesDialog(report, copy, parent);
    // The dialog deletes itself on closing, so the returned pointer must not be used after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}
