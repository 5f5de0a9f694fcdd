#pragma once

#include "copy_files.h"
#include "files_view.h"
#include "regional_formats.h"

#include <QAbstractItemModel>

#include <vector>

// The Files page's model: the files and folders of a copy (CopyFiles) as a tree of rows with a
// name (with a tick box), a size, a modification time and a state, as a view (FilesView) shows
// them. Lazy: a row costs nothing until a view asks for it, so that a copy of millions of files
// is shown at once; its structures are built elsewhere (the listing's worker) and handed over.
class FilesModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Column { nameColumn, sizeColumn, modifiedColumn, stateColumn, columnTotal };

    explicit FilesModel(QObject* parent = nullptr);

    void setFormats(const RegionalFormats& formats) { formats_ = formats; }

    // Shows files (none: nothing) through the filter and text chosen; the model is reset.
    void setFiles(CopyFiles* files);
    const CopyFiles* files() const { return files_; }

    // Shows the entries of a state, and those whose name holds search; the model is reset.
    void setFilter(FilesView::Filter filter, const QString& search);
    FilesView::Filter filter() const { return view_.filter(); }
    // How many rows the view shows, at every depth.
    std::size_t shownCount() const { return files_ ? view_.shownCount(*files_) : 0; }

    // The entries whose state changed (CopyFiles::apply): their rows and their folders' counts
    // are repainted, or, when one of them comes into or goes out of a view that filters by
    // state, the rows are made again and the model is reset. True when it was reset.
    bool statesChanged(const std::vector<CopyFiles::Change>& changes);

    // The entry of a row; the root for none.
    CopyFiles::Entry entryOf(const QModelIndex& index) const;
    // The row of an entry the view shows, in the first column; none for the root or one it
    // does not show.
    QModelIndex indexOf(CopyFiles::Entry entry) const;

    // "1 file", "12,345 files".
    static QString filesText(std::int64_t files, const RegionalFormats& formats);
    // What of the files below a folder is not whole: "2 damaged", "3 not read yet", "1 unknown"
    // (those that could not be listed), as many as there are.
    static QStringList notWholeParts(
        const CopyFiles::Counts& counts, const RegionalFormats& formats);

    // The word of a state as the page shows it: "whole", "damaged", "not read yet", "unknown".
    static QString stateWord(CopyFiles::State state);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(
        int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    // A tick box was ticked or unticked.
    void ticksChanged();

private:
    QString sizeText(CopyFiles::Entry entry) const;
    QString stateText(CopyFiles::Entry entry) const;
    void ticksShown(CopyFiles::Entry entry);

    CopyFiles* files_ = nullptr;
    FilesView view_;
    FilesView::Filter filter_ = FilesView::Filter::all;
    QString search_;
    RegionalFormats formats_;
};
