#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the program is asked to do by its command line.
struct CommandLine
{
    // Set when the program is to end at once with this status, once output and errors are
    // printed: after --help or --version (0), or after a command line it refused (2).
    std::optional<int> exitStatus;
    QString output; // for standard output: the help or the version
    QString errors; // for standard error: why the command line was refused, and the usage
    QString source; // the file or disk to fill the source field with, as given; may be empty
    QString platform; // Qt's -platform value: which display the window needs, if any
    QString display; // Qt's -display value, an X display that stands in for DISPLAY
};

// Reads the program's arguments (its own name first) before any application object exists,
// so that --help and --version work without a display. Qt's own options (-platform, -display,
// -style, -session, ...) are accepted and left for QApplication, which takes them from argv.
CommandLine parseCommandLine(const QStringList& arguments);

// The program's version as the window's title shows it, with two decimals ("0.90" for the
// project's version 0.9).
QString programVersion();
