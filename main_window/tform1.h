#pragma once

#include "files_of_copy.h"
#include "files_saving.h"
#include "regional_formats.h"
#include "rescue_files.h"
#include "rescue_option_controls.h"
#include "rescue_progress.h"
#include "rescue_session.h"
#include "settings_file.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

class FilesPage;
class Gauge;
class MapLegend;
class MapView;
class QSplitter;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;
class QTabWidget;
class QTimer;
class SpinEdit;

// The program's one window. It holds the controls and the handlers. The Start/Stop button
// starts the rescue on a worker thread and asks it to stop; the window takes the rescue's
// snapshot once a screen frame and shows what changed, so it answers the user whatever the
// source does, even while a read hangs in the kernel.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Starts the copy, or asks the running one to stop. The button's caption is the run state:
    // "Stop" while a copy runs (and after a copy that a raised error ended, until the next
    // click), "Start" otherwise. After a stop the button stays disabled until the read under
    // way has returned and the copy has ended.
    void btStartClick();

    // Puts a source path in the file field: the field shows its text, and the bytes are what
    // the rescue opens for as long as the field shows that text (a name that is not valid text
    // in the locale's encoding survives).
    void setSourcePath(const QByteArray& bytes);

    // The bytes of the path the file field names.
    std::string sourcePath() const;

    // Lets the user pick the source file.
    void lbFileClick();

    // Lets the user pick a disk, card or stick as the source.
    void btDiskClick();

    // Shows which files of the last copy (or of a copy the user picks) are damaged.
    void btDamagedFilesClick();

    // Saves the files of the copy into a folder the user picks: the copy of the source and
    // destination the fields name when there is one, else that of the last rescue. The save
    // runs on a worker while a progress dialog shows how far it has come; its Cancel ends the
    // walk at once. The end is one line in the run log; a copy or folder that cannot be used is
    // said through the error report, and nothing is written.
    void btSaveFilesClick();

    // "Rescue first" on the Files page: the ticked files' bytes (and their folders') are read
    // before the rest of the source: next by the running rescue, else by the next rescue of the
    // copy the page shows (COPY.first.map). A choice that cannot be kept is said through the
    // error report.
    void btRescueFirstClick();

    // "Save files…" on the Files page: saves the ticked files of the copy the page shows, or all
    // of them when none is ticked (damaged ones left out when "Leave out damaged files" is
    // ticked), as btSaveFilesClick() saves a copy's files.
    void btSaveTickedClick();

    // How the Files page lists a copy's files (a test's, to list what it made).
    void setListFiles(FilesOfCopy::ListFiles list);

    // True from the start of a save of files until the window has shown its end.
    bool isSavingFiles() const { return saving_.isRunning(); }

    // The faults the walk of the next saves makes (a test's, to make it hang).
    void setSaveFaults(const ChildFaults& faults) { saveFaults_ = faults; }

    // Empties the run log.
    void clear1Click();

    // Saves the settings; false when they could not be written (the error was shown). The
    // window closes all the same.
    bool FormCloseQuery();

    // Takes the regional formats anew, as on a locale change.
    void setRegionalFormats(const RegionalFormats& formats);

    // The hook the next copies run on their worker after every step (none: the worker never
    // waits): a test that follows a copy block by block hands one in that waits for showStep().
    void setStepHook(RescueSession::StepHook hook) { stepHook_ = std::move(hook); }

    // Shows where the copy stands at once, as a frame does, and asks for a picture of its map.
    void showStep();

    // True from the start of a copy until its worker has ended and the window has shown the end.
    bool isCopying() const { return session_->isRunning(); }

    // What the window showed last of the running or last copy.
    const RescueSnapshot& shownSnapshot() const { return shown_; }

    // The settings the running or last copy was started with.
    const Rescue::Settings& startedSettings() const { return session_->settings(); }
    // The running or last rescue (RescueSession::rescue).
    const Rescue* rescue() const { return session_->rescue(); }

    // What the progress strip shows.
    std::int64_t lastBlock = 0;
    std::int64_t lastPercent = 0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The controls, named as their objectNames are (by which tests and the user's tools reach
    // them).
    QLabel* Image1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QPlainTextEdit* Memo = nullptr;
    QSplitter* splitter = nullptr; // the log above, the map below; the user moves the line
    MapView* mapView = nullptr; // the rescue map, live during a copy and kept after it
    MapLegend* mapLegend = nullptr;
    QPushButton* btOpenMap = nullptr; // shows any ddrescue mapfile in the view
    QPushButton* btDamagedFiles = nullptr; // the table of a copy's damaged files
    QPushButton* btSaveFiles = nullptr; // saves a copy's files into a folder
    QFrame* Panel2 = nullptr;
    QLabel* lbcr = nullptr;
    QLabel* lberr = nullptr;
    QLabel* lbrate = nullptr; // the rate and time left, or a read that keeps the source waiting
    Gauge* pie = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* lbFile = nullptr;
    QLineEdit* edFileName = nullptr;
    QPushButton* btStart = nullptr;
    QPushButton* btDisk = nullptr; // picks a disk, card or stick as the source
    QWidget* TabSheet2 = nullptr;
    FilesPage* TabSheet3 = nullptr; // the Files page
    QLabel* Label1 = nullptr;
    QLineEdit* edDestFile = nullptr;
    QLabel* Label2 = nullptr;
    SpinEdit* seBuf = nullptr;
    QCheckBox* cbkb = nullptr;
    RescueOptionControls choiceControls_; // the rescue's choices, below the buffer size
    QMenu* PopupMenu1 = nullptr;
    QAction* clear1 = nullptr;

    void createControls();
    void createCopyPage();
    void createOptionsPage();
    void createFilesPage();
    void filesPageShown();
    void followFiles(const RescueSession::Update& update);
    void FormCreate();
    void startCopy(const std::string& sourcePath, int sourceDescriptor = -1);
    bool mayReplaceCopy(const std::string& copyPath);
    void askForPermission(const std::string& source, const QString& withoutService);
    void endWaitForPermission();
    void permissionAnswered(const RescueSession::Permission& answer);
    void stopCopy();
    void showFrame(RescueSession::Pictures pictures = RescueSession::Pictures::paced);
    void ShowProgress(const RescueSnapshot& now);
    void repaintMap();
    void endCopy(const std::exception_ptr& error);
    void addLogLine(const QString& line);
    QString copyToSave() const;
    void updateSaveFiles();
    void saveFilesOf(const QString& copy, SaveFilesOptions options);
    void showSaving();
    int scaled(int pixels) const;

    RegionalFormats formats_;
    QByteArray sourceBytes_; // of the path last put in the file field by setSourcePath
    std::unique_ptr<RescueSession> session_; // the running or last rescue
    std::string waitingSource_; // the disk the disk service is asked for
    QString lastCopy_; // the copy of the last rescue that ended
    QTimer* frameTimer_ = nullptr;
    QTimer* heldReadTimer_ = nullptr; // says while a read left behind is still in the kernel
    RescueSnapshot shown_;
    std::int64_t shownErrors_ = 0;
    bool closing_ = false;
    RescueSession::StepHook stepHook_;
    FilesSaving saving_; // the running or last save of a copy's files
    QProgressDialog* savingDialog_ = nullptr; // while a save runs
    QTimer* savingTimer_ = nullptr; // polls the save
    ChildFaults saveFaults_;
    bool filesListedThisRescue_ = false; // the Files page listed the running rescue's copy
    bool mapFollowedThisRescue_ = false; // the Files page has the running rescue's map
    // The last rescue ended without the Files page following its map: the page takes that map
    // once it is shown.
    bool mapOwedToFiles_ = false;
};
