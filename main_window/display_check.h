#pragma once

#include <QString>
#include <QtGlobal>

class QProcessEnvironment;

// Whether the window can be opened at all. Without a display Qt's platform plugin fails inside
// QApplication's constructor with a fatal message, which aborts the program with a core dump;
// the program checks first, and says why in one sentence.
namespace display_check {

// Why no window can be opened with this environment, as one sentence for standard error, or an
// empty string when there is a display to try. platform and display are Qt's -platform and
// -display arguments (empty when not given), which win over the environment as in Qt.
QString missingDisplay(
    const QString& platform, const QString& display, const QProcessEnvironment& environment);

// Installs a message handler under which a fatal message from Qt, as when a display is set
// but cannot be reached, ends the program with status 1 and one sentence, not an abort. Other
// messages go on to the handler it replaced, which it returns: reinstall that once the
// application object exists.
QtMessageHandler exitOnFatalMessages();

} // namespace display_check
