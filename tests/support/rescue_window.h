#pragma once

#include "window_controls.h"
#include "working_folder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>

class TForm1;

// The longest a window may leave its thread's timers waiting and still answer, as a user feels
// it: a tenth of a second. A sanitizer makes every step several times slower: there, a quarter.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr qint64 windowAnswersWithinMs = 250;
#else
inline constexpr qint64 windowAnswersWithinMs = 100;
#endif

// The real window, shown on the offscreen platform, in a fresh working folder (WorkingFolder:
// its settings there, every message box, beep and error report recorded), copying into the
// empty folder "rescued" there. What else a test wants of it (step by step, regional formats,
// a block size) it sets on form.
class RescueWindow : public WorkingFolder
{
public:
    RescueWindow();
    ~RescueWindow();

    // Writes bytes to name in the working folder and makes that file the source; its path.
    QString makeSource(const QString& name, const QByteArray& bytes);
    // Blocks of count bytes, or of count KiB when kilobytes.
    void setBlock(int count, bool kilobytes);
    // The path of name in the folder "rescued", or of the folder itself.
    QString rescued(const QString& name = {}) const;
    // The copy called name in "rescued"; empty when it cannot be read.
    QByteArray copied(const QString& name) const;
    // The run log, line by line.
    QStringList log() const;
    // The window's controls, by their objectNames.
    WindowControls controls() const;

    // Clicks Start (or Stop) and waits until the copy it started, if any, has ended: a minute at
    // most, after which it warns and returns, and the test's own checks fail.
    void click();
    // Waits until no copy runs; false when one still does after timeoutMilliseconds.
    bool waitForCopyToEnd(int timeoutMilliseconds = 60000) const;

    std::unique_ptr<TForm1> form;
};
