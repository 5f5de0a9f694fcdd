#pragma once

#include "rescue.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

// The program's command line, read once for every mode:
//   ombrix [SOURCE]                        the window, with SOURCE in its file field
//   ombrix --no-window [OPTIONS] SOURCE COPY   a rescue without a window
//   ombrix --damaged-files COPY            which files of a rescued copy are damaged
//   ombrix --save-files [--skip-damaged] COPY FOLDER [PATH...]   save files out of a copy
//   ombrix --help, ombrix --version
// The options are one table (commandLineOptions()); the help and the manual page's list of
// options are made from it.

// Which mode an option belongs to.
enum class CommandMode { window, noWindow, damagedFiles, saveFiles };

// One row of the table.
struct CommandLineOption
{
    QString name; // "--block-size"; "-h, --help" for one with a short name
    QString valueName; // "BYTES", or empty for a flag
    CommandMode mode = CommandMode::window; // the mode it chooses or belongs to
    QStringList help; // its lines in --help, as wrapped there
    QString manual; // its paragraph in the manual page, in roff
};

// Every option of the program, in the order the help and the manual list them.
const QList<CommandLineOption>& commandLineOptions();

// The manual page's OPTIONS entries (.TP paragraphs, in roff), made from the table.
QString manualOptions();

// What "ombrix --no-window [OPTIONS] SOURCE COPY" asks for.
struct NoWindowOptions
{
    std::string source;
    std::string copy; // the copy's path: COPY, or the window's name for it when COPY is a folder
    Rescue::Settings settings;
};

// What "ombrix --save-files" asks for: paths as the system gave their bytes.
struct SaveFilesRequest
{
    std::string copy;
    std::string folder; // where the files go; checked when the save starts
    // In the copy's filesystem, read from the form --damaged-files writes them in (\\, \t, \n).
    std::vector<std::string> paths;
    bool skipDamaged = false;
};

// What the window is asked to start with.
struct WindowOptions
{
    QString source; // the file or disk to fill the source field with, as given; may be empty
    QByteArray sourceBytes; // the same argument as the system gave its bytes
    QString platform; // Qt's -platform value: which display the window needs, if any
    QString display; // Qt's -display value, an X display that stands in for DISPLAY
};

// What the program is asked to do by its command line: the mode and its options, or the
// status to end with at once once output and errors are printed (after --help or --version,
// 0; after a command line it refused, 2, with one sentence and the usage on errors).
struct ProgramCommand
{
    std::optional<int> exitStatus;
    QString output; // for standard output: the help or the version
    QString errors; // for standard error
    CommandMode mode = CommandMode::window;
    WindowOptions window;
    std::optional<NoWindowOptions> noWindow;
    std::string damagedFilesCopy; // --damaged-files: the copy's path, its bytes as given
    std::optional<SaveFilesRequest> saveFiles;
};

// Reads the program's arguments, its own name first, as the system gave their bytes, before
// any application object exists: --help and --version work without a display, and paths keep
// their bytes. Qt's own options (-platform, -display, -style, -session, ...) are accepted in
// the window's mode and left for QApplication, which takes them from argv. Nothing is opened
// or created.
ProgramCommand readCommandLine(const QList<QByteArray>& arguments);

// The program's version as the window's title shows it, with two decimals ("0.90" for the
// project's version 0.9).
QString programVersion();

// "64K" → 65536, "1M" → 1048576, "4096" → 4096; nothing for anything else.
std::optional<long long> byteCount(const QString& text);
