/*
 * Presents a copy's files to Qt's item views as a tree with tick boxes. files_ holds the entries,
 * their states and ticks; view_ holds which entries show under the filter and search, and is
 * rebuilt inside a model reset when the files, filter or search change. An index carries its entry
 * as internal id, and entryOf and indexOf translate between the two, with CopyFiles::root standing
 * for the invalid index. When states in files_ change, statesChanged has to be told, or the view
 * can go on showing the old ones.
 */
#include "files_model.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>

#include <unordered_set>

namespace {

// Past this many rows changed, the view is repainted whole rather than row by row.
constexpr std::size_t rowsRepaintedOneByOne = 256;

// Seconds since 1970 as a date-time of RegionalFormats: days since 30 December 1899, local.
double localDays(std::int64_t seconds)
{
    // The offset is the one in force at that moment, summer time included. Noon UTC on 1 January
    // 1970 is second 43200: with no offset it gives 0.5 + 25569 = 25569.5, and an hour's offset
    // adds 1/24.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds);
    return double(seconds + at.offsetFromUtc()) / 86400.0 + 25569.0;
}

} // namespace

FilesModel::FilesModel(QObject* parent)
    : QAbstractItemModel(parent)
{ }

// The model keeps using files, so it must stay alive until another call replaces it; null empties
// the model. The filter and search carry over to the new files.
void FilesModel::setFiles(CopyFiles* files)
{
    beginResetModel();
    files_ = files;
    view_ = files_ ? FilesView(*files_, filter_, search_) : FilesView();
    endResetModel();
}

void FilesModel::setFilter(FilesView::Filter filter, const QString& search)
{
    beginResetModel();
    filter_ = filter;
    search_ = search;
    view_ = files_ ? FilesView(*files_, filter_, search_) : FilesView();
    endResetModel();
}

// Returns true when the view was rebuilt, which makes indexes held by the caller invalid, and
// false when rows were only repainted or nothing was done. files_ must already hold the new
// states; each change brings the old one in before.
bool FilesModel::statesChanged(const std::vector<CopyFiles::Change>& changes)
{
    if (!files_ || changes.empty())
        return false;
    if (filter_ != FilesView::Filter::all) {
        for (const CopyFiles::Change& change : changes) {
            // An entry that starts or stops matching the filter has to appear or vanish, so
            // repainting its row is not enough. One such entry settles it: the reset refreshes
            // everything, so the remaining changes need no look.
            if (FilesView::stateMatches(change.before, filter_)
                != FilesView::stateMatches(files_->state(change.entry), filter_)) {
                setFilter(filter_, search_);
                return true;
            }
        }
    }
    if (changes.size() > rowsRepaintedOneByOne) {
        const int rows = rowCount();
        // A dataChanged range has to lie under one parent, so it spans the top-level rows; with no
        // rows there is no index to name.
        if (rows > 0)
            emit dataChanged(index(0, 0), index(rows - 1, columnTotal - 1));
        return false;
    }
    // Each row once: the entries, and the folders above them, whose counts changed.
    std::unordered_set<CopyFiles::Entry> repainted;
    for (const CopyFiles::Change& change : changes) {
        for (CopyFiles::Entry entry = change.entry; entry != CopyFiles::root;
             entry = files_->parent(entry)) {
            // Once an entry was seen, so were the folders above it. For two files in a/b, the
            // first handles itself, b and a; the second handles itself and stops at b.
            if (!repainted.insert(entry).second)
                break;
            // A hidden entry is passed over but does not end the climb: the folders above it may
            // be shown.
            if (!view_.shows(entry))
                continue;
            const QModelIndex first = indexOf(entry);
            emit dataChanged(first.siblingAtColumn(sizeColumn), first.siblingAtColumn(stateColumn));
        }
    }
    return false;
}

CopyFiles::Entry FilesModel::entryOf(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<CopyFiles::Entry>(index.internalId()) : CopyFiles::root;
}

QModelIndex FilesModel::indexOf(CopyFiles::Entry entry) const
{
    if (!files_ || entry == CopyFiles::root || entry >= files_->count() || !view_.shows(entry))
        return {};
    return createIndex(view_.rowOf(*files_, entry), nameColumn, quintptr(entry));
}

QModelIndex FilesModel::index(int row, int column, const QModelIndex& parent) const
{
    // Only the name column has children. An invalid parent has column -1, so the top level passes
    // this test.
    if (!files_ || row < 0 || column < 0 || column >= columnTotal || parent.column() > 0)
        return {};
    const auto rows = view_.rows(*files_, entryOf(parent));
    if (std::size_t(row) >= rows.size())
        return {};
    return createIndex(row, column, quintptr(rows[std::size_t(row)]));
}

QModelIndex FilesModel::parent(const QModelIndex& child) const
{
    if (!files_ || !child.isValid())
        return {};
    // An entry at the top level has root as its parent, which indexOf turns into an invalid index,
    // as Qt expects.
    return indexOf(files_->parent(entryOf(child)));
}

int FilesModel::rowCount(const QModelIndex& parent) const
{
    if (!files_ || parent.column() > 0)
        return 0;
    return static_cast<int>(view_.rows(*files_, entryOf(parent)).size());
}

int FilesModel::columnCount(const QModelIndex&) const
{
    return columnTotal;
}

QString FilesModel::stateWord(CopyFiles::State state)
{
    switch (state) {
    case CopyFiles::State::whole:
        return QStringLiteral("whole");
    case CopyFiles::State::notReadYet:
        return QStringLiteral("not read yet");
    case CopyFiles::State::damaged:
        return QStringLiteral("damaged");
    case CopyFiles::State::unknown:
        return QStringLiteral("unknown");
    }
    return {};
}

QString FilesModel::filesText(std::int64_t files, const RegionalFormats& formats)
{
    return files == 1 ? QStringLiteral("1 file")
                      : formats.grouped(files) + QStringLiteral(" files");
}

QStringList FilesModel::notWholeParts(
    const CopyFiles::Counts& counts, const RegionalFormats& formats)
{
    // Zero counts are left out, so an empty list means that nothing below is damaged, unread or
    // unknown; stateText then writes "whole".
    QStringList parts;
    if (counts.damaged > 0)
        parts << formats.grouped(counts.damaged) + QStringLiteral(" damaged");
    if (counts.notReadYet > 0)
        parts << formats.grouped(counts.notReadYet) + QStringLiteral(" not read yet");
    if (counts.unknown > 0)
        parts << formats.grouped(counts.unknown) + QStringLiteral(" unknown");
    return parts;
}

// A file's size; a folder's, the bytes of the files below it.
QString FilesModel::sizeText(CopyFiles::Entry entry) const
{
    switch (files_->kind(entry)) {
    case ListedEntry::Kind::file:
        return formats_.grouped(files_->size(entry));
    case ListedEntry::Kind::folder:
        return formats_.grouped(files_->counts(entry).bytes);
    case ListedEntry::Kind::unlisted:
        break;
    }
    return {};
}

// A file's state; a folder's, what is below it ("12 files: 2 damaged, 3 not read yet"), and its
// own state when its listing is not whole.
QString FilesModel::stateText(CopyFiles::Entry entry) const
{
    const CopyFiles::State own = files_->state(entry);
    if (files_->kind(entry) != ListedEntry::Kind::folder)
        return stateWord(own);
    const CopyFiles::Counts& counts = files_->counts(entry);
    QString text = filesText(counts.files, formats_);
    const QStringList parts = notWholeParts(counts, formats_);
    text += parts.isEmpty() ? QStringLiteral(", whole") : QStringLiteral(": ") + parts.join(", ");
    // With 12 files, 2 of them damaged, in a folder itself damaged: "12 files: 2 damaged; the
    // folder itself damaged".
    if (own != CopyFiles::State::whole)
        text += QStringLiteral("; the folder itself %1").arg(stateWord(own));
    return text;
}

QVariant FilesModel::data(const QModelIndex& index, int role) const
{
    if (!files_ || !index.isValid())
        return {};
    const CopyFiles::Entry entry = entryOf(index);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case nameColumn: {
            const std::string_view name = files_->name(entry);
            // A string_view need not end in a zero byte, so its length goes along.
            return QString::fromUtf8(name.data(), qsizetype(name.size()));
        }
        case sizeColumn:
            return sizeText(entry);
        case modifiedColumn:
            if (files_->modified(entry) == ListedEntry::unknownTime)
                return QString();
            return formats_.dateTime(localDays(files_->modified(entry)));
        case stateColumn:
            return stateText(entry);
        }
        break;
    case Qt::CheckStateRole:
        // A view draws a tick box in any cell with a check state, so the other columns get an
        // empty value.
        if (index.column() != nameColumn)
            break;
        switch (files_->tick(entry)) {
        case CopyFiles::Tick::none:
            return Qt::Unchecked;
        case CopyFiles::Tick::partial:
            return Qt::PartiallyChecked;
        case CopyFiles::Tick::all:
            return Qt::Checked;
        }
        break;
    case Qt::TextAlignmentRole:
        if (index.column() == sizeColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case Qt::ForegroundRole:
        if (files_->state(entry) == CopyFiles::State::damaged)
            return QBrush(QColor(0xb0, 0x00, 0x00));
        if (files_->state(entry) == CopyFiles::State::notReadYet)
            return QBrush(QColor(0x70, 0x70, 0x70));
        break;
    case Qt::ToolTipRole: {
        const std::string& path = files_->path(entry);
        return QString::fromUtf8(path.data(), qsizetype(path.size()));
    }
    default:
        break;
    }
    return {};
}

bool FilesModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!files_ || !index.isValid() || role != Qt::CheckStateRole || index.column() != nameColumn)
        return false;
    const CopyFiles::Entry entry = entryOf(index);
    // A partial tick clicked ticks everything below.
    files_->setTicked(entry, value.value<Qt::CheckState>() != Qt::Unchecked);
    ticksShown(entry);
    emit ticksChanged();
    return true;
}

// The tick boxes of the entry, of the folders above it and of everything shown below it.
void FilesModel::ticksShown(CopyFiles::Entry entry)
{
    // A folder's tick depends on what lies below it, so the boxes above may change too.
    for (CopyFiles::Entry above = entry; above != CopyFiles::root; above = files_->parent(above)) {
        const QModelIndex shown = indexOf(above);
        emit dataChanged(shown, shown, {Qt::CheckStateRole});
    }
    std::vector<CopyFiles::Entry> below {entry};
    while (!below.empty()) {
        const CopyFiles::Entry folder = below.back();
        below.pop_back();
        // One signal per folder, since a range cannot cross parents; below works as a stack in
        // place of recursion.
        const auto rows = view_.rows(*files_, folder);
        if (rows.empty())
            continue;
        const QModelIndex parent = indexOf(folder);
        emit dataChanged(index(0, nameColumn, parent),
            index(int(rows.size()) - 1, nameColumn, parent), {Qt::CheckStateRole});
        for (const CopyFiles::Entry inside : rows) {
            if (!view_.rows(*files_, inside).empty())
                below.push_back(inside);
        }
    }
}

Qt::ItemFlags FilesModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Without Qt::ItemIsUserTristate a click switches only between ticked and unticked; the
    // partial state comes from the entries below.
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == nameColumn)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant FilesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case nameColumn:
        return QStringLiteral("Name");
    case sizeColumn:
        return QStringLiteral("Size");
    case modifiedColumn:
        return QStringLiteral("Modified");
    case stateColumn:
        return QStringLiteral("State");
    }
    return {};
}
