#pragma once

#include "block_copy.h"
#include "progress.h"
#include "regional_formats.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class Gauge;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class SpinEdit;

// The program's one window. It holds the controls, the copy and its progress, and the
// handlers: the Start/Stop button runs the copy in this thread, handling the window's events
// between blocks, so every other handler may run nested inside a copy.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The copy. Its button's caption is the run state: "Stop" while a copy runs (and after a
    // copy that a raised error ended, until the next click), "Start" otherwise.
    void btStartClick();

    // Lets the user pick the source file.
    void lbFileClick();

    // Empties the run log.
    void clear1Click();

    // Saves the settings; false when they could not be written (the error was shown).
    bool FormCloseQuery();

    // Takes the regional formats anew, as on a locale change.
    void setRegionalFormats(const RegionalFormats& formats) { formats_ = formats; }

    // How often the progress is painted and the window's events are handled during a copy.
    // Zero for both shows and yields after every block.
    void setPacing(Pacer::Clock::duration paintInterval, Pacer::Clock::duration yieldInterval);

    // True while the copy's loop runs.
    bool isCopying() const { return copying_; }

    // Controls, named as the rest of the program and its tests know them.
    QLabel* Image1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QPlainTextEdit* Memo = nullptr;
    QFrame* Panel2 = nullptr;
    QLabel* lbcr = nullptr;
    QLabel* lberr = nullptr;
    Gauge* pie = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* lbFile = nullptr;
    QLineEdit* edFileName = nullptr;
    QPushButton* btStart = nullptr;
    QWidget* TabSheet2 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* edDestFile = nullptr;
    QLabel* Label2 = nullptr;
    SpinEdit* seBuf = nullptr;
    QCheckBox* cbkb = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* clear1 = nullptr;

    // The copy's state and its files; its buffer is a fixed part of the window.
    BlockCopy copy;
    double startTime = 0; // when the current copy started, as a date-time

    // What the progress strip shows.
    std::int64_t lastBlock = 0;
    std::int64_t lastPercent = 0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void createCopyPage();
    void createOptionsPage();
    void FormCreate();
    void runCopy(const std::string& sourcePath);
    void ShowProgress();
    void paintProgress();
    void FinishCopy();
    void addLogLine(const QString& line);
    int scaled(int pixels) const;

    RegionalFormats formats_;
    Pacer paintPacer_ {std::chrono::milliseconds(16)};
    Pacer yieldPacer_ {std::chrono::milliseconds(1)};
    bool blockChanged_ = false;
    bool percentChanged_ = false;
    std::int64_t shownErrors_ = 0;
    bool copying_ = false;
    bool closeAfterCopy_ = false;
};
