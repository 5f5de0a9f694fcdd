#pragma once

#include "damage_report.h"

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

// The damaged files of a copy as a table: path, size and bytes not rescued, sorted by any
// column (sizes as numbers), with the report's notes above it and "Save as CSV…" below. The
// file dialog and the error report go through UserSink::current().
class DamagedFilesDialog : public QDialog
{
    Q_OBJECT

public:
    DamagedFilesDialog(
        const DamageReport& report, const QString& copyPath, QWidget* parent = nullptr);

    QTableView* table = nullptr;
    QLabel* summary = nullptr; // how many files, or why there is no table
    QPushButton* btSaveCsv = nullptr;

    // Asks for a file name (the copy's name with ".damaged.csv" offered) and writes the table
    // there as CSV. Returns whether it was written; a failure goes to the error report.
    bool saveCsv();

private:
    void fillTable();

    DamageReport report_;
    QString copyPath_;
    QStandardItemModel* model_ = nullptr;
    QSortFilterProxyModel* sorted_ = nullptr;
};

// "Damaged files…": reports on the copy at copyPath and its map beside it and shows the table,
// non-modal, deleted when closed. When copyPath is not a copy with a map beside it, the user is
// asked for the copy first (starting in its folder). Returns the dialog, or nullptr when the
// user cancelled. Throws IoError or MapfileError when the map cannot be read.
DamagedFilesDialog* openDamagedFiles(QWidget* parent, const QString& copyPath);
