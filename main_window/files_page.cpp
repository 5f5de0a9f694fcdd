/*
 * Builds the page's widgets and keeps them in step with following_, which holds the map and the
 * index of the copy's files, and with model_, which shows that index through the filter. A listing
 * goes from listCopy, which may hold the path back until the page is visible, to a timer that
 * polls takeListed, which hands the finished index to the model. Making the rows again folds the
 * tree, so restoreExpanded has to come after it, never before. The summary and the buttons are
 * worked out afresh from the index rather than adjusted.
 */
#include "files_page.h"

#include "byte_size_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <utility>

namespace {

const QString saveAllCaption = QStringLiteral("Save all files\u2026");
const QString saveTickedCaption = QStringLiteral("Save ticked files\u2026");

} // namespace

FilesPage::FilesPage(std::function<int(int)> scaled, QWidget* parent)
    : QWidget(parent)
{
    cbFilesFilter = new QComboBox(this);
    cbFilesFilter->setObjectName(QStringLiteral("cbFilesFilter"));
    cbFilesFilter->setAccessibleName(QStringLiteral("Show"));
    // Each item carries its filter's value as data, which filterChanged reads back, so the items
    // can be reordered or reworded freely.
    cbFilesFilter->addItem(QStringLiteral("All files"), int(FilesView::Filter::all));
    cbFilesFilter->addItem(QStringLiteral("Damaged"), int(FilesView::Filter::damaged));
    cbFilesFilter->addItem(QStringLiteral("Not read yet"), int(FilesView::Filter::notReadYet));
    edFilesSearch = new QLineEdit(this);
    edFilesSearch->setObjectName(QStringLiteral("edFilesSearch"));
    edFilesSearch->setAccessibleName(QStringLiteral("Search by name"));
    edFilesSearch->setPlaceholderText(QStringLiteral("Search by name"));
    edFilesSearch->setClearButtonEnabled(true);

    model_ = new FilesModel(this);
    tvFiles = new QTreeView(this);
    tvFiles->setObjectName(QStringLiteral("tvFiles"));
    tvFiles->setAccessibleName(QStringLiteral("Files of the copy"));
    // With equal heights the view measures one row instead of each, which a copy of millions of
    // files needs.
    tvFiles->setUniformRowHeights(true);
    // The model is set before the widths: without one the header has no sections and the widths
    // would be ignored.
    tvFiles->setModel(model_);
    tvFiles->header()->setStretchLastSection(true);
    tvFiles->setColumnWidth(FilesModel::nameColumn, scaled(240));
    tvFiles->setColumnWidth(FilesModel::sizeColumn, scaled(80));
    tvFiles->setColumnWidth(FilesModel::modifiedColumn, scaled(135));

    lbFilesState = new QLabel(this);
    lbFilesState->setObjectName(QStringLiteral("lbFilesState"));
    lbFilesState->setAccessibleName(QStringLiteral("Files listed"));
    lbFilesState->setWordWrap(true);

    cbSkipDamaged = new QCheckBox(QStringLiteral("Leave out damaged files"), this);
    cbSkipDamaged->setObjectName(QStringLiteral("cbSkipDamaged"));
    btRescueFirst = new QPushButton(QStringLiteral("Rescue first"), this);
    btRescueFirst->setObjectName(QStringLiteral("btRescueFirst"));
    btRescueFirst->setToolTip(
        QStringLiteral("Read the ticked files before the rest of the source"));
    btSaveTicked = new QPushButton(saveAllCaption, this);
    btSaveTicked->setObjectName(QStringLiteral("btSaveTicked"));
    btSaveTicked->setToolTip(
        QStringLiteral("Save the ticked files of the copy, or all of them when none is ticked, "
                       "into a folder"));

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(cbFilesFilter);
    top->addWidget(edFilesSearch, 1);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addWidget(cbSkipDamaged);
    bottom->addStretch(1);
    bottom->addWidget(btRescueFirst);
    bottom->addWidget(btSaveTicked);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(scaled(4), scaled(4), scaled(4), scaled(4));
    page->setSpacing(scaled(4));
    page->addLayout(top);
    page->addWidget(tvFiles, 1);
    page->addWidget(lbFilesState);
    page->addLayout(bottom);

    listingTimer_ = new QTimer(this);
    listingTimer_->setInterval(std::chrono::milliseconds(50));
    // The timer runs in the page's own thread, so widgets and model are touched there and not from
    // the worker.
    connect(listingTimer_, &QTimer::timeout, this, [this] { takeListed(); });
    // Connected only now that the box is filled: adding its first item changes the current index,
    // and filterChanged would have run before the model existed.
    connect(cbFilesFilter, &QComboBox::currentIndexChanged, this, [this] { filterChanged(); });
    connect(edFilesSearch, &QLineEdit::textChanged, this, [this] { filterChanged(); });
    connect(tvFiles, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        // Rows opened by restoreExpanded are not the user's choice, and that method is walking
        // expanded_ meanwhile, so the set must not grow then.
        if (!restoring_)
            expanded_.insert(model_->entryOf(index));
    });
    connect(tvFiles, &QTreeView::collapsed, this,
        [this](const QModelIndex& index) { expanded_.erase(model_->entryOf(index)); });
    connect(model_, &FilesModel::ticksChanged, this, [this] { updateButtons(); });
    connect(btRescueFirst, &QPushButton::clicked, this, &FilesPage::rescueFirstClicked);
    connect(btSaveTicked, &QPushButton::clicked, this, &FilesPage::saveFilesClicked);
    updateSummary();
    updateButtons();
}

// A listing under way is ended at once (FilesOfCopy).
FilesPage::~FilesPage() = default;

void FilesPage::setFormats(const RegionalFormats& formats)
{
    formats_ = formats;
    model_->setFormats(formats);
}

void FilesPage::setMap(RescueMap map)
{
    // Only the entries whose state differs under the new map reach the model, which decides
    // between repainting and a reset.
    model_->statesChanged(following_.setMap(std::move(map)));
    restoreExpanded();
    updateSummary();
}

void FilesPage::apply(const MapChanges& changes)
{
    // Without a reset the open folders stay open, so the tree is left alone. Ticks do not depend
    // on states, hence no updateButtons here.
    if (model_->statesChanged(following_.apply(changes)))
        restoreExpanded();
    updateSummary();
}

void FilesPage::clear()
{
    pendingCopy_.clear();
    // The model keeps a plain pointer to the index, so it lets go before following_ is cleared.
    model_->setFiles(nullptr);
    following_.clear();
    expanded_.clear();
    listingTimer_->stop();
    updateSummary();
    updateButtons();
}

void FilesPage::listCopy(const QString& copyPath)
{
    pendingCopy_ = copyPath;
    if (isVisible()) {
        // The exchange empties pendingCopy_ as the listing starts. From then on isListing rests on
        // following_ alone, and the next showEvent does not list the copy again.
        following_.list(QFile::encodeName(std::exchange(pendingCopy_, {})).toStdString());
        listingTimer_->start();
    }
    updateSummary();
}

void FilesPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    emit shown();
    // Looked at after shown is emitted: a slot that calls listCopy itself has already emptied the
    // path, and the listing does not start twice.
    if (!pendingCopy_.isEmpty())
        listCopy(pendingCopy_);
}

QString FilesPage::copyPath() const
{
    // A path still waiting wins over the one listed before, so the summary names the copy about to
    // be listed.
    if (!pendingCopy_.isEmpty())
        return pendingCopy_;
    return QFile::decodeName(QByteArray::fromStdString(following_.copyPath()));
}

void FilesPage::takeListed()
{
    // False means either that the worker is still busy, when polling goes on, or that it ended
    // with nothing to hand over, when the timer has no more to wait for.
    if (!following_.takeListed()) {
        if (!following_.isListing())
            listingTimer_->stop();
        return;
    }
    listingTimer_->stop();
    // These entries belong to the index before and must not open folders in the new one.
    expanded_.clear();
    model_->setFiles(following_.files());
    updateSummary();
    updateButtons();
    emit listed();
}

void FilesPage::filterChanged()
{
    model_->setFilter(static_cast<FilesView::Filter>(cbFilesFilter->currentData().toInt()),
        edFilesSearch->text());
    restoreExpanded();
}

// After the rows were made again, the folders the user had opened are open again; with a
// filter or a search that leaves few rows, every folder shown is, so that what matches is in
// sight (the tree lays out every row it opens: a few thousand cost it a few milliseconds).
void FilesPage::restoreExpanded()
{
    // Counted over all depths, folded rows included: a search that leaves 2000 rows opens every
    // folder, one that leaves 2001 opens only the user's.
    constexpr std::size_t fewRows = 2000;
    restoring_ = true;
    const bool filtered
        = model_->filter() != FilesView::Filter::all || !edFilesSearch->text().isEmpty();
    if (filtered && model_->shownCount() <= fewRows)
        tvFiles->expandAll();
    else {
        for (const CopyFiles::Entry entry : expanded_) {
            // A folder the filter hides has no index and is skipped, but stays in expanded_ and
            // opens again once it is shown. The set's order does not matter, as the tree remembers
            // a folder opened below a closed one.
            if (const QModelIndex index = model_->indexOf(entry); index.isValid())
                tvFiles->expand(index);
        }
    }
    restoring_ = false;
}

std::vector<ByteRange> FilesPage::rescueFirstRanges() const
{
    return files() ? files()->tickedRanges() : std::vector<ByteRange> {};
}

SaveFilesOptions FilesPage::saveOptions() const
{
    SaveFilesOptions options;
    if (files())
        options.paths = files()->tickedPaths();
    options.skipDamaged = cbSkipDamaged->isChecked();
    return options;
}

void FilesPage::setSavingAllowed(bool allowed)
{
    savingAllowed_ = allowed;
    updateButtons();
}

void FilesPage::updateButtons()
{
    const bool ticked = files() && files()->anyTicked();
    btRescueFirst->setEnabled(ticked);
    // With 3 of 10 files ticked the caption speaks of ticked files. With none or all 10 ticked it
    // speaks of all, though "Rescue first" is enabled in the latter case only. The root's tick is
    // read only when ticked is true, which also means that there is an index.
    btSaveTicked->setText(ticked && files()->tick(CopyFiles::root) != CopyFiles::Tick::all
            ? saveTickedCaption
            : saveAllCaption);
    btSaveTicked->setEnabled(savingAllowed_ && files() && !following_.copyPath().empty());
}

void FilesPage::updateSummary()
{
    QString text;
    // Tested first, since an earlier index may still be there while a new listing runs.
    if (isListing())
        text = QStringLiteral("Listing the files of \"%1\"\u2026").arg(copyPath());
    else if (!files())
        text = QStringLiteral("The files of a copy are listed here once its filesystems are read.");
    else {
        const CopyFiles::Counts& all = files()->counts(CopyFiles::root);
        text = FilesModel::filesText(all.files, formats_) + QStringLiteral(", ")
            + byteSizeText(all.bytes, QLocale());
        // Gives, for example, "12,345 files, 48 KiB: 2 damaged, 3 not read yet." When all is whole
        // there are no parts, and the colon goes with them. A failure of the listing follows as a
        // sentence of its own.
        const QStringList parts = FilesModel::notWholeParts(all, formats_);
        if (!parts.isEmpty())
            text += QStringLiteral(": ") + parts.join(QStringLiteral(", "));
        text += QLatin1Char('.');
        if (!files()->failure().empty())
            text += QLatin1Char(' ') + QString::fromStdString(files()->failure());
    }
    // Runs with each batch of map changes, most of which may leave the text as it was.
    if (lbFilesState->text() != text)
        lbFilesState->setText(text);
}
