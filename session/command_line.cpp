/*
 * Turns the program's arguments into one ProgramCommand, which holds either a request to carry out
 * or an exit status with the text to print. readCommandLine lets the first mode option on the line
 * choose the reader, and that reader checks its own arguments and fills the command. The help and
 * the manual page are made from one table of options, but the readers match most arguments in
 * their own code. An option therefore needs both a row to be described and a branch, or an entry
 * among the rescue's options, to be accepted.
 */
#include "command_line.h"

#include "report_lines.h"
#include "rescue_files.h"
#include "rescue_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

// QGuiApplication's and QApplication's own options, which it removes from argv itself. A
// session manager restarts the program with -session, and users pass -platform or -style.
const char* const qtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style",
    "stylesheet", "qmljsdebugger"};
// These take no value. Listed among the options above, one of them would swallow the argument
// after it, which may be SOURCE.
const char* const qtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// Ends with its own line feed, because the refusals and the help put their next line straight
// after it; the usage of --save-files does the same.
const QString noWindowUsage = QStringLiteral("Usage: ombrix --no-window [OPTIONS] SOURCE COPY\n");

// Where the text of an option's help starts in the list of --no-window's options.
constexpr int helpColumn = 23;

// Has no line feed at its end, unlike the other usages: in the help it replaces a line whose line
// feed stays, and a refusal adds its own.
QString windowUsage(const QString& programName)
{
    return QStringLiteral("Usage: %1 [options] [SOURCE]").arg(programName);
}

// The option's names as QCommandLineOption takes them: "-h, --help" → {"h", "help"}.
QStringList parserNames(const CommandLineOption& option)
{
    QStringList names;
    // Only the dashes in front go, as the pattern is tied to the start: "--block-size" would
    // become "block-size".
    for (QString name : option.name.split(QStringLiteral(", ")))
        names << name.remove(QRegularExpression(QStringLiteral("^-+")));
    return names;
}

// The name must be a row's whole name, "-h, --help" and not "--help". Without such a row the end
// of the loop is reached, which is undefined behaviour, so renaming a row means changing the names
// passed here too. The reference stays good because the table is never destroyed before the
// program ends.
const CommandLineOption& optionNamed(const QString& name)
{
    for (const CommandLineOption& option : commandLineOptions()) {
        if (option.name == name)
            return option;
    }
    Q_UNREACHABLE();
}

// The lines of a mode in the help: its own row's (the row named lead), then each other option
// of the mode from the table, its help in a column.
QString modeHelp(CommandMode mode, const QString& lead)
{
    // The lead row's lines go in as they are, since they carry their own indentation; only the
    // other rows are set in columns.
    QString text = optionNamed(lead).help.join(QLatin1Char('\n')) + QLatin1Char('\n');
    for (const CommandLineOption& option : commandLineOptions()) {
        if (option.mode != mode || option.name == lead)
            continue;
        const QString names = option.valueName.isEmpty()
            ? option.name
            : option.name + QLatin1Char(' ') + option.valueName;
        for (qsizetype i = 0; i < option.help.size(); ++i) {
            // The first line carries the names, the later ones only spaces. "--skip-damaged" with
            // its indent is 16 characters long, so 7 spaces follow it. Padding does not cut what
            // is too long: names and value together must stay within 20 characters to leave a
            // space before the help.
            text += (i == 0 ? (QStringLiteral("  ") + names).leftJustified(helpColumn)
                            : QString(helpColumn, QLatin1Char(' ')))
                + option.help.at(i) + QLatin1Char('\n');
        }
    }
    return text;
}

// The lines of --no-window in the help: what it does, its options from the table, and its exit
// statuses.
QString noWindowHelp()
{
    // The options follow the table by themselves, but the exit statuses are written out here and
    // have to be changed by hand along with the behaviour they describe.
    return modeHelp(CommandMode::noWindow, QStringLiteral("--no-window"))
        + QStringLiteral(
            "  Exit status: 0 when the rescue finished, whatever it could not read; 1 when it\n"
            "  could not run or a system error ended it; 2 for a wrong command line, a map it\n"
            "  will not go on from, or a COPY without a map and no --start-over; 128 and the\n"
            "  signal's number when SIGINT, SIGTERM or SIGHUP stopped it (its map saved).\n");
}

// A command line refused with sentence, then a mode's usage.
ProgramCommand refuseWithUsage(const QString& sentence, const QString& usage)
{
    // The mode of a refused command keeps its default, window, so the exit status has to be looked
    // at before the mode.
    ProgramCommand command;
    command.exitStatus = 2;
    command.errors = QStringLiteral("ombrix: ") + sentence + QLatin1Char('\n') + usage
        + QStringLiteral("\"ombrix --help\" lists the options.\n");
    return command;
}

ProgramCommand refuseNoWindow(const QString& sentence)
{
    return refuseWithUsage(sentence, noWindowUsage);
}

bool isFolder(const std::string& path)
{
    // stat follows symbolic links, so a link to a folder counts as a folder. A path that does not
    // exist yet, as a new copy's does not, makes stat fail and is taken for a file's.
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "ombrix --no-window [OPTIONS] SOURCE COPY": the arguments after the program's name, the mode
// among them anywhere.
ProgramCommand readNoWindow(const QList<QByteArray>& arguments)
{
    NoWindowOptions options;
    // The default the help names. Each --block-size writes over it, so the last one given counts.
    options.settings.blockSize = 64 * 1024;
    QList<QByteArray> paths;
    // Walked by index because an option with a value moves i on to that value.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QByteArray& argument = arguments.at(i);
        // The value after an option, taken from the arguments.
        const auto nextValue = [&]() -> std::optional<QString> {
            // At the last argument there is nothing to take and i stays where it is. Otherwise the
            // next argument is the value whatever it looks like: "--block-size --help" tries to
            // read "--help" as a number and is refused, and no help is shown.
            if (i + 1 >= arguments.size())
                return std::nullopt;
            return QString::fromLocal8Bit(arguments.at(++i));
        };
        // readCommandLine has already chosen the mode, so its option only has to be kept out of
        // the paths.
        if (argument == "--no-window") {
            continue;
        } else if (argument == "--help" || argument == "-h") {
            // Help ends the reading at once, whatever follows it; a mistake earlier on the line
            // has been refused before this is reached.
            ProgramCommand command;
            command.exitStatus = 0;
            command.output = noWindowUsage + noWindowHelp();
            return command;
        } else if (argument == "--block-size") {
            const auto text = nextValue();
            if (!text)
                return refuseNoWindow(QStringLiteral("--block-size needs a number of bytes."));
            const auto bytes = byteCount(*text);
            // byteCount lets 0 and far larger numbers through, so the range is checked here,
            // before the value is narrowed to an int.
            if (!bytes || *bytes < 1 || *bytes > RescueFiles::maxBlockSize)
                return refuseNoWindow(
                    QStringLiteral("--block-size takes 1 to %1 bytes (1024K), not \"%2\".")
                        .arg(RescueFiles::maxBlockSize)
                        .arg(*text));
            options.settings.blockSize = static_cast<int>(*bytes);
        } else if (const auto refusal = takeCommandLineOption(options.settings, arguments, i)) {
            // An empty sentence is no refusal: the argument has been dealt with and the loop goes
            // on. A result without a value means the argument is none of the rescue's options, and
            // the branches below judge it.
            if (!refusal->isEmpty())
                return refuseNoWindow(*refusal);
        } else if (argument.startsWith("-") && argument != "-") {
            // Comes after all known options, so that a mistyped one is refused and not taken for a
            // path. A lone "-" does not count as an option and becomes a path.
            return refuseNoWindow(
                QStringLiteral("Unknown option \"%1\".").arg(QString::fromLocal8Bit(argument)));
        } else {
            // Kept as bytes and not as a QString, because a file's name need not be valid text and
            // would not survive the conversion.
            paths << argument;
        }
    }
    if (paths.size() != 2)
        return refuseNoWindow(paths.size() < 2
                ? QStringLiteral("A source and a copy are needed.")
                : QStringLiteral("Only a source and a copy can be given, and %1 paths were.")
                      .arg(paths.size()));
    // The order alone tells the two apart: the source is first, the copy second, wherever the
    // options stand between them.
    options.source = paths.at(0).toStdString();
    options.copy = paths.at(1).toStdString();
    // Has to be settled before the settings get their paths below, or they would name the folder
    // while options.copy names the file inside it.
    if (isFolder(options.copy))
        options.copy = Rescue::copyPathFor(options.copy, options.source);
    options.settings.sourcePath = options.source;
    options.settings.copyPath = options.copy;
    // exitStatus stays empty, which is how the caller sees that there is a mode to run.
    ProgramCommand command;
    command.mode = CommandMode::noWindow;
    command.noWindow = std::move(options);
    return command;
}

// "ombrix --damaged-files COPY": the arguments after the option.
ProgramCommand readDamagedFiles(const QList<QByteArray>& arguments)
{
    ProgramCommand command;
    // Takes exactly one argument, neither empty nor starting with a dash, so "--damaged-files
    // --help" also ends in this usage, with status 2. A copy whose name starts with a dash can be
    // given as "./-name".
    if (arguments.size() != 1 || arguments.front().isEmpty() || arguments.front().startsWith('-')) {
        command.exitStatus = 2;
        command.errors = QStringLiteral(
            "Usage: ombrix --damaged-files COPY\n"
            "Lists the files of COPY that touch bytes its map COPY.map says were not rescued.\n");
        return command;
    }
    command.mode = CommandMode::damagedFiles;
    command.damagedFilesCopy = arguments.front().toStdString();
    return command;
}

// The lines of --save-files in the help: what it does, its options from the table, and its exit
// statuses.
QString saveFilesHelp()
{
    return modeHelp(CommandMode::saveFiles, QStringLiteral("--save-files"))
        + QStringLiteral(
            "  Exit status: 0 when every file was saved whole; 1 when a file was damaged, left\n"
            "  out or could not be saved, a PATH is not in COPY or the walk failed; 2 for a wrong\n"
            "  command line or FOLDER (nothing is written).\n");
}

const QString saveFilesUsage
    = QStringLiteral("Usage: ombrix --save-files [--skip-damaged] COPY FOLDER [PATH...]\n");

ProgramCommand refuseSaveFiles(const QString& sentence)
{
    return refuseWithUsage(sentence, saveFilesUsage);
}

// "ombrix --save-files [--skip-damaged] COPY FOLDER [PATH...]": the arguments after the program's
// name, the mode among them anywhere; after "--" every argument is a path.
ProgramCommand readSaveFiles(const QList<QByteArray>& arguments)
{
    SaveFilesRequest request;
    std::vector<std::string> names;
    // Set by the first "--" and never cleared; each test for an option below asks for it first, so
    // that files named like options can still be given.
    bool optionsEnded = false;
    for (const QByteArray& argument : arguments) {
        if (!optionsEnded && argument == "--save-files")
            continue;
        if (!optionsEnded && (argument == "--help" || argument == "-h")) {
            ProgramCommand command;
            command.exitStatus = 0;
            command.output = saveFilesUsage + saveFilesHelp();
            return command;
        }
        // The test for "--" must come before the one for a leading dash, which would refuse it as
        // unknown. Once the options have ended, only the test for an empty name is left: in
        // "--save-files copy out -- -x" the last argument is a path.
        if (!optionsEnded && argument == "--skip-damaged")
            request.skipDamaged = true;
        else if (!optionsEnded && argument == "--")
            optionsEnded = true;
        else if (!optionsEnded && argument.startsWith('-') && argument != "-")
            return refuseSaveFiles(
                QStringLiteral("Unknown option \"%1\".").arg(QString::fromLocal8Bit(argument)));
        else if (argument.isEmpty())
            return refuseSaveFiles(QStringLiteral("An empty name cannot be a copy, a folder or "
                                                  "a path."));
        else
            names.push_back(argument.toStdString());
    }
    // Only the first two names are required. Without a PATH the list of paths stays empty, which
    // stands for all files.
    if (names.size() < 2)
        return refuseSaveFiles(QStringLiteral("A copy and a folder are needed."));
    // The size check above makes these two and begin() + 2 below valid. The copy and the folder
    // are paths of the system and keep their bytes; only the PATHs inside the copy are unescaped,
    // so a backslash has a special meaning in those alone.
    request.copy = names[0];
    request.folder = names[1];
    // Paths as --damaged-files writes them: a backslash, tab or line feed written \\, \t, \n.
    for (auto name = names.begin() + 2; name != names.end(); ++name)
        request.paths.push_back(report_lines::unescaped(*name));
    ProgramCommand command;
    command.mode = CommandMode::saveFiles;
    command.saveFiles = std::move(request);
    return command;
}

// "ombrix [options] [SOURCE]": the window, with Qt's own options.
ProgramCommand readWindow(const QList<QByteArray>& bytes)
{
    // Converted one for one, so an index means the same argument here and in bytes; finding the
    // source's bytes further down relies on it.
    QStringList arguments;
    for (const QByteArray& argument : bytes)
        arguments << QString::fromLocal8Bit(argument);
    // The list may be empty, without even the program's name, and the messages still need one.
    const QString programName = arguments.isEmpty() ? QStringLiteral("ombrix")
                                                    : QFileInfo(arguments.constFirst()).fileName();

    QCommandLineParser parser;
    // Qt's options are single-dash words (-platform xcb); no option of ours is a letter
    // bundle, so reading every single-dash word as one option costs nothing.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Copies what can still be read of a damaged file or disk."));
    // The rows hold help already broken into lines. For Qt they are joined with spaces into one
    // text, which its parser wraps by itself.
    const CommandLineOption& helpRow = optionNamed(QStringLiteral("-h, --help"));
    const CommandLineOption& versionRow = optionNamed(QStringLiteral("-v, --version"));
    const QCommandLineOption help(parserNames(helpRow), helpRow.help.join(QLatin1Char(' ')));
    const QCommandLineOption version(
        parserNames(versionRow), versionRow.help.join(QLatin1Char(' ')));
    parser.addOption(help);
    parser.addOption(version);
    // Declared only so that the parser knows them. The value name makes each one take the argument
    // after it: without it, the "xcb" of "-platform xcb" would be counted as a source.
    for (const char* name : qtValueOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : qtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    const CommandLineOption& sourceRow = optionNamed(QStringLiteral("SOURCE"));
    parser.addPositionalArgument(
        sourceRow.name, sourceRow.help.join(QLatin1Char(' ')), QStringLiteral("[SOURCE]"));

    ProgramCommand command;
    // Differs from refuseWithUsage in naming the program by the file name it was started with. It
    // fills command and returns a copy, so each failed check below can end in one return.
    const auto refuse = [&](const QString& sentence) {
        command.exitStatus = 2;
        command.errors = programName + QStringLiteral(": ") + sentence + QLatin1Char('\n')
            + windowUsage(programName) + QLatin1Char('\n');
        return command;
    };
    // parse, unlike process, reports a mistake through its result and neither prints nor exits,
    // which leaves both to the caller. It takes the first argument for the program's name, so an
    // empty list is given one.
    if (!parser.parse(arguments.isEmpty() ? QStringList {programName} : arguments))
        return refuse(parser.errorText());
    // Looked at after the parsing but before the sources are counted: an unknown option is refused
    // even next to --help, while too many sources do not keep the help from being shown.
    if (parser.isSet(help)) {
        // Qt's help names the program as the application object's first argument, and there
        // is no application object yet.
        QString text = parser.helpText();
        // The position of the first line feed is also the length of the first line, so just that
        // line is replaced and its line feed stays.
        text.replace(0, text.indexOf(QLatin1Char('\n')), windowUsage(programName));
        text += QLatin1Char('\n') + noWindowHelp() + QLatin1Char('\n')
            + optionNamed(QStringLiteral("--damaged-files")).help.join(QLatin1Char('\n'))
            + QLatin1Char('\n') + QLatin1Char('\n') + saveFilesHelp();
        command.exitStatus = 0;
        command.output = text;
        return command;
    }
    if (parser.isSet(version)) {
        command.exitStatus = 0;
        command.output = QStringLiteral("ombrix %1\n").arg(programVersion());
        return command;
    }
    // The options and their values have been sorted out by now: "-platform xcb disk.img" leaves
    // one source, "disk.img".
    const QStringList sources = parser.positionalArguments();
    if (sources.size() > 1)
        return refuse(QStringLiteral("Only one source can be copied at a time, and %1 were "
                                     "given.")
                          .arg(sources.size()));
    if (!sources.isEmpty()) {
        command.window.source = sources.constFirst();
        // The source's bytes as given, so that a name that is not valid text still opens.
        for (qsizetype i = 1; i < bytes.size(); ++i) {
            // The parser gives back decoded text only, so the argument is looked up again in the
            // decoded list, and the same index in bytes leads to its original form. The search
            // starts at 1 to pass over the program's name.
            if (arguments.at(i) == command.window.source)
                command.window.sourceBytes = bytes.at(i);
        }
    }
    // Both are empty when their options were not given, as no default value is set for them.
    command.window.platform = parser.value(QStringLiteral("platform"));
    command.window.display = parser.value(QStringLiteral("display"));
    return command;
}

// The table's rows with the rescue's choices of --no-window after --block-size: those with a
// value, then the flags, each in the order of rescueOptions().
QList<CommandLineOption> withRescueOptions(QList<CommandLineOption> rows)
{
    // The rows passed in must hold one named exactly "--block-size", since the search has no other
    // end.
    qsizetype at = 0;
    while (rows.at(at).name != QLatin1String("--block-size"))
        ++at;
    // Two rounds over the same options, first for those with a value and then for the flags, keep
    // the order within each kind without sorting.
    for (const bool withValue : {true, false}) {
        for (const RescueOption& option : rescueOptions()) {
            // Passes over options without a name for the command line, and those of the other
            // kind. In the first round !withValue is false, so a flag, whose empty valueName gives
            // true, differs and is skipped, while an option with a value stays.
            if (option.option.isEmpty() || option.valueName.isEmpty() != !withValue)
                continue;
            // Moving at forward before each insertion puts the new row behind the last one;
            // inserting at a fixed place would reverse the order.
            rows.insert(++at,
                {option.option, option.valueName, CommandMode::noWindow, option.help,
                    option.manual});
        }
    }
    return rows;
}

} // namespace

const QList<CommandLineOption>& commandLineOptions()
{
    using enum CommandMode;
    // Built at the first call and kept, so that references to its rows can be held. The rescue's
    // own options are not written here: they are put in behind --block-size, and the order of the
    // rows is the order in which they are listed.
    static const QList<CommandLineOption> options = withRescueOptions({
        {QStringLiteral("-h, --help"), {}, window, {QStringLiteral("Shows this help and exits.")},
            QStringLiteral("Print the usage and the options, and exit.")},
        {QStringLiteral("-v, --version"), {}, window,
            {QStringLiteral("Shows the program's version and exits.")},
            QStringLiteral("Print the program's version, and exit.")},
        {QStringLiteral("SOURCE"), {}, window,
            {QStringLiteral("The damaged file or disk to copy; the window starts with it as its "
                            "source.")},
            QStringLiteral("The damaged file or disk to copy; the window starts with it in its "
                           "source field.")},
        {QStringLiteral("--no-window"), {}, noWindow,
            {QStringLiteral("Without a window: ombrix --no-window [OPTIONS] SOURCE COPY"),
                QStringLiteral("  Rescues SOURCE (a file or a disk) into COPY, with its map at "
                               "COPY.map; when COPY is"),
                QStringLiteral("  a folder, the copy goes inside it under the window's name for "
                               "it. Goes on from the"),
                QStringLiteral("  map when there is one.")},
            QStringLiteral("Rescue SOURCE into COPY without a window (see above).")},
        {QStringLiteral("--block-size"), QStringLiteral("BYTES"), noWindow,
            {QStringLiteral("bytes per block of the first pass, with K or M (default 64K)")},
            QStringLiteral("With \\-\\-no\\-window: the bytes per block of the first pass, with K "
                           "or M for kibibytes or\nmebibytes (default 64K, at most 1M).")},
        {QStringLiteral("--damaged-files"), QStringLiteral("COPY"), damagedFiles,
            {QStringLiteral("Which files are damaged: ombrix --damaged-files COPY"),
                QStringLiteral("  Lists the files of COPY's file system that its map COPY.map "
                               "says are not"),
                QStringLiteral("  wholly rescued: each path, a tab, the bytes not rescued in "
                               "it.")},
            QStringLiteral("List the damaged files of COPY (see above).")},
        {QStringLiteral("--save-files"), QStringLiteral("COPY FOLDER"), saveFiles,
            {QStringLiteral("Saving files out: ombrix --save-files [--skip-damaged] COPY FOLDER "
                            "[PATH...]"),
                QStringLiteral("  Writes the files and folders at PATHs (all when none is given) "
                               "of COPY's file"),
                QStringLiteral("  system into FOLDER, read without mounting, names and times "
                               "kept. Bytes that"),
                QStringLiteral("  COPY.map does not call rescued are zeros; FOLDER's "
                               "damaged-files.txt lists"),
                QStringLiteral("  the damaged files with their missing byte ranges, and every "
                               "file renamed or"),
                QStringLiteral("  left out. One line per file on standard output.")},
            QStringLiteral("Save the files at PATHs of COPY, or all of them, into FOLDER (see "
                           "above).")},
        {QStringLiteral("--skip-damaged"), {}, saveFiles,
            {QStringLiteral("leaves damaged files out, and lists them")},
            QStringLiteral("With \\-\\-save\\-files: leave the damaged files out, and list "
                           "them.")},
    });
    return options;
}

QString manualOptions()
{
    // In roff a bare dash may be set as a hyphen, which cannot be searched for or pasted as an
    // option; "\-" keeps it a minus sign. The text is taken by value because replace changes it in
    // place.
    const auto roff
        = [](QString text) { return text.replace(QLatin1Char('-'), QStringLiteral("\\-")); };
    QString text;
    // Each row becomes a tag line and a paragraph, the tag's macro chosen by the row's kind. "-h,
    // --help" gives .BR \-h ", " \-\-help, with only the names bold. "--block-size" gives .BI
    // \-\-block\-size " BYTES": the macro joins its arguments without a space, so the space has to
    // be inside the quotes.
    for (const CommandLineOption& option : commandLineOptions()) {
        text += QStringLiteral(".TP\n");
        if (!option.name.startsWith(QLatin1Char('-')))
            text += QStringLiteral(".I ") + option.name;
        else if (option.name.contains(QStringLiteral(", ")))
            text += QStringLiteral(".BR ")
                + roff(option.name).replace(QStringLiteral(", "), QStringLiteral(" \", \" "));
        else if (!option.valueName.isEmpty())
            text += QStringLiteral(".BI ") + roff(option.name) + QStringLiteral(" \" ")
                + option.valueName + QLatin1Char('"');
        else
            text += QStringLiteral(".B ") + roff(option.name);
        // The paragraph goes in unchanged, as it is roff already: a row's manual text must bring
        // its own escaped dashes.
        text += QLatin1Char('\n') + option.manual + QLatin1Char('\n');
    }
    return text;
}

QString programVersion()
{
    // The project's version is a decimal number, shown as the title always showed it.
    return QString::number(QStringLiteral(OMBRIX_VERSION).toDouble(), 'f', 2);
}

std::optional<long long> byteCount(const QString& text)
{
    QString digits = text;
    long long unit = 1;
    if (digits.endsWith(QLatin1Char('K'), Qt::CaseInsensitive))
        unit = 1024;
    else if (digits.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        unit = 1024 * 1024;
    // Takes off the one letter that was recognised: "64K" leaves "64", which makes 64 * 1024 =
    // 65536. "64KB" ends in neither letter, stays whole and fails as a number, and so does "K", of
    // which nothing is left.
    if (unit != 1)
        digits.chop(1);
    bool ok = false;
    const long long count = digits.toLongLong(&ok);
    // toLongLong accepts a plus sign, so that is turned away by hand. The limit applies to the
    // count before the unit: at most 2^40 * 2^20 = 2^60, which a long long holds, so the product
    // cannot overflow.
    if (!ok || count < 0 || digits.startsWith(QLatin1Char('+')) || count > (1LL << 40))
        return std::nullopt;
    return count * unit;
}

ProgramCommand readCommandLine(const QList<QByteArray>& arguments)
{
    // The modes without a window are chosen by their option anywhere on the line, the first
    // one given.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // The program's name is dropped but the mode's option stays in, and so does what stands
        // before it: "ombrix --help --no-window" shows the help of --no-window.
        if (arguments.at(i) == "--no-window")
            return readNoWindow(arguments.mid(1));
        // Only what follows the option is passed on, so this reader, unlike the other two, does
        // not meet its own option again.
        if (arguments.at(i) == "--damaged-files")
            return readDamagedFiles(arguments.mid(i + 1));
        if (arguments.at(i) == "--save-files")
            return readSaveFiles(arguments.mid(1));
    }
    // Gets the whole list with the program's name, which the parser expects first and the messages
    // use.
    return readWindow(arguments);
}
