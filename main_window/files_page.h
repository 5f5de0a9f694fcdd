#pragma once

#include "files_model.h"
#include "files_of_copy.h"
#include "save_files.h"

#include <QWidget>

#include <functional>
#include <unordered_set>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeView;

// The window's Files page: the files and folders of a copy in a tree (FilesModel), with a filter
// by state, a search by name, tick boxes, and two buttons: "Rescue first" (the ticked files'
// bytes before the rest) and "Save files…" (the ticked files, or all of them). The listing and
// the index behind it (FilesOfCopy) are built on a worker and handed over whole; the map's
// changes keep the states up to date. What the buttons do is the window's: the page says when
// they are clicked.
class FilesPage : public QWidget
{
    Q_OBJECT

public:
    // scaled gives a size in pixels at the window's resolution.
    FilesPage(std::function<int(int)> scaled, QWidget* parent = nullptr);
    ~FilesPage() override;

    void setFormats(const RegionalFormats& formats);
    void setListFiles(FilesOfCopy::ListFiles list) { following_.setListFiles(std::move(list)); }

    // The map of the copy anew, whole (a map opened, a rescue that starts over).
    void setMap(RescueMap map);
    // The map's changes since those before (RescueSession::Update::mapChanges).
    void apply(const MapChanges& changes);
    // Shows nothing, and forgets the map: for a rescue of another copy.
    void clear();
    // Lists the files of the copy at copyPath on a worker, as the map now stands, once the page
    // is shown (at once when it is): a walk of the copy's filesystems costs nothing until the
    // user looks.
    void listCopy(const QString& copyPath);

    // From listCopy() until the listing is shown.
    bool isListing() const { return following_.isListing() || !pendingCopy_.isEmpty(); }
    // The index shown; null until a listing was handed over.
    const CopyFiles* files() const { return following_.files(); }
    // The copy the files shown are of.
    QString copyPath() const;

    // What "Rescue first" reads first: the ticked entries' bytes and their folders'.
    std::vector<ByteRange> rescueFirstRanges() const;
    // What "Save files…" saves: the ticked entries (none: all) and whether damaged files are
    // left out.
    SaveFilesOptions saveOptions() const;

    // Whether "Save files…" may be clicked now (no copy or save runs).
    void setSavingAllowed(bool allowed);

protected:
    void showEvent(QShowEvent* event) override;

signals:
    void rescueFirstClicked();
    void saveFilesClicked();
    // A listing was handed over and is shown.
    void listed();
    // The page is shown; a listing waiting for it starts after this.
    void shown();

private:
    void takeListed();
    void filterChanged();
    void restoreExpanded();
    void updateButtons();
    void updateSummary();

    FilesOfCopy following_;
    FilesModel* model_ = nullptr;
    RegionalFormats formats_;
    QComboBox* cbFilesFilter = nullptr;
    QLineEdit* edFilesSearch = nullptr;
    QTreeView* tvFiles = nullptr;
    QLabel* lbFilesState = nullptr;
    QCheckBox* cbSkipDamaged = nullptr;
    QPushButton* btRescueFirst = nullptr;
    QPushButton* btSaveTicked = nullptr;
    QTimer* listingTimer_ = nullptr; // polls the listing while it runs
    std::unordered_set<CopyFiles::Entry> expanded_; // the folders the user opened
    bool restoring_ = false;
    bool savingAllowed_ = true;
    QString pendingCopy_; // to list once the page is shown
};
