/*
 * Checks how the program takes its command line, from the bytes of the arguments to the exit
 * status, the two outputs and the decision whether a window can open. Most tests call the reading
 * code in this process through read() and compare the fields of the command it returns. The
 * display check gets an environment put together for each row. The last test starts the built
 * program as a child process, so that its exit code and streams are those a shell would get. The
 * tests of help, manual and rescue choices walk the program's own option tables, so a new row
 * there is tested without a change here.
 */
#include "command_line.h"
#include "display_check.h"
#include "regional_formats.h"
#include "rescue_options.h"
#include "tform1.h"
#include "working_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A refusal must show exactly this line after its sentence, while the help only has to begin with
// it. A change of the program's usage line has to be made here too, and in the patterns of the
// last test, which spell it out again.
const QString usage = QStringLiteral("Usage: ombrix [options] [SOURCE]\n");

// The environment of a run of the program, with the display variables removed and then
// those given set.
QProcessEnvironment displayEnvironment(const QStringList& settings)
{
    // Starts from the real environment, since a child process still needs the rest of it, such as
    // the search paths. Only the four variables that decide about a display are removed, so that
    // the desktop the tests run on cannot change a row's result.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
        environment.remove(QString::fromLatin1(name));
    // Cut at the first '=', so a value may hold more of them. "DISPLAY=" gives a variable that is
    // set but empty, which is not the same as one that was left out.
    for (const QString& setting : settings)
        environment.insert(
            setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    return environment;
}

// Reads arguments as the program does, each as the system would give its bytes.
ProgramCommand read(const QStringList& arguments)
{
    // The first entry stands for the program's own name, as in argv, so every list of arguments
    // has to begin with one.
    QList<QByteArray> bytes;
    for (const QString& argument : arguments)
        bytes << argument.toLocal8Bit();
    return readCommandLine(bytes);
}

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void readsTheArguments_data();
    void readsTheArguments();
    void refusesAndShowsTheUsage_data();
    void refusesAndShowsTheUsage();
    void helpListsTheOptionsButNotQtsOwn();
    void helpAndManualSayWhatTheTableSays();
    void eachRescueChoiceIsAnOptionOfItsOwn_data();
    void eachRescueChoiceIsAnOptionOfItsOwn();
    void versionIsTheOneTheTitleShows();
    void needsADisplayOnlyWhereThePlatformDoes_data();
    void needsADisplayOnlyWhereThePlatformDoes();
    void programAnswersWithoutOpeningAWindow_data();
    void programAnswersWithoutOpeningAWindow();
};

void CommandLineTest::readsTheArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("display");

    // The path of the program itself is its name and must not be taken for the source.
    QTest::newRow("nothing") << QStringList {"/usr/bin/ombrix"} << ""
                             << ""
                             << "";
    QTest::newRow("a file") << QStringList {"ombrix", "/media/cdrom/holiday.avi"}
                            << "/media/cdrom/holiday.avi"
                            << ""
                            << "";
    QTest::newRow("a relative path, as given")
        << QStringList {"ombrix", "videos/holiday.avi"} << "videos/holiday.avi"
        << ""
        << "";
    // Without the "--" a name that begins with a dash would be read as options.
    QTest::newRow("a name with a dash, after --")
        << QStringList {"ombrix", "--", "-odd name"} << "-odd name"
        << ""
        << "";
    // "-style" takes a value and "-reverse" takes none, so "fusion" must not become the source and
    // "/dev/sdb" must. The platform is reported as well, because the display check needs it.
    QTest::newRow("Qt's options are left to Qt") << QStringList {"ombrix", "-platform", "offscreen",
        "-style", "fusion", "-reverse", "/dev/sdb"}
                                                 << "/dev/sdb"
                                                 << "offscreen"
                                                 << "";
    // Both options use up the argument behind them. If either were taken for a plain switch, its
    // value would end up as the source, which has to stay empty here.
    QTest::newRow("a restart by the session manager")
        << QStringList {"ombrix", "-session", "10d3f1c", "-display", ":1"} << ""
        << ""
        << ":1";
    QTest::newRow("Qt's options with two dashes and =")
        << QStringList {"ombrix", "--platform=xcb", "card.img"} << "card.img"
        << "xcb"
        << "";
}

void CommandLineTest::readsTheArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, source);
    QFETCH(QString, platform);
    QFETCH(QString, display);
    const ProgramCommand commandLine = read(arguments);
    // An unset exit status means that the program goes on to its window. A status that is set,
    // even 0 as for the help, means that it ends at once.
    QVERIFY2(!commandLine.exitStatus, qPrintable(commandLine.errors));
    QCOMPARE(commandLine.mode, CommandMode::window);
    QCOMPARE(commandLine.window.source, source);
    QCOMPARE(commandLine.window.platform, platform);
    QCOMPARE(commandLine.window.display, display);
    QCOMPARE(commandLine.output, QString());
    QCOMPARE(commandLine.errors, QString());
}

// The sentences are compared whole. The name of an unknown option is quoted without its dashes, as
// in 'frobnicate', while the sentence about a missing value keeps them, as in '-platform'.
void CommandLineTest::refusesAndShowsTheUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("unknown option")
        << QStringList {"ombrix", "--frobnicate"} << "ombrix: Unknown option 'frobnicate'.";
    QTest::newRow("unknown short option")
        << QStringList {"ombrix", "-x", "card.img"} << "ombrix: Unknown option 'x'.";
    QTest::newRow("two sources") << QStringList {"ombrix", "a.avi", "b.avi"}
                                 << "ombrix: Only one source can be copied at a time, and 2 "
                                    "were given.";
    QTest::newRow("Qt's option without its value")
        << QStringList {"ombrix", "-platform"} << "ombrix: Missing value after '-platform'.";
}

void CommandLineTest::refusesAndShowsTheUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, sentence);
    const ProgramCommand commandLine = read(arguments);
    // A refusal ends with 2, which keeps it apart from the 1 that the last test expects when no
    // window can be opened. The complaint goes to the errors alone, so a program reading the
    // output gets nothing.
    QCOMPARE(commandLine.exitStatus, std::optional<int>(2));
    QCOMPARE(commandLine.errors, sentence + QLatin1Char('\n') + usage);
    QCOMPARE(commandLine.output, QString());
}

void CommandLineTest::helpListsTheOptionsButNotQtsOwn()
{
    for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        // The file name after the option shows that asking for help wins over a source that is
        // given too.
        const ProgramCommand commandLine
            = read({QStringLiteral("/usr/bin/ombrix"), option, "ignored.avi"});
        QCOMPARE(commandLine.exitStatus, std::optional<int>(0));
        QCOMPARE(commandLine.errors, QString());
        const QString& help = commandLine.output;
        QVERIFY2(help.startsWith(usage), qPrintable(help));
        for (const char* shown : {"-h, --help", "-v, --version", "SOURCE", "--no-window",
                 "--no-used-first", "--no-free-space", "--save-files", "--skip-damaged"})
            QVERIFY2(help.contains(QLatin1String(shown)), shown);
        // The bare words are looked for, not the options with their dashes, so the help text of
        // another option must not use them either: a sentence with "style" in it would fail here.
        for (const char* hidden : {"platform", "session", "style"})
            QVERIFY2(!help.contains(QLatin1String(hidden)), hidden);
    }
}

// "ombrix --help" and the manual page's options are made from one table: each row's help is in
// the help and its paragraph in the manual, under its name.
void CommandLineTest::helpAndManualSayWhatTheTableSays()
{
    // Qt's part of the help wraps its lines as it likes: the words are compared.
    const QString help = read({"ombrix", "--help"}).output.simplified();
    // The manual's text is kept as it is, line breaks included, because the paragraphs are found
    // by whole lines below.
    const QString manual = manualOptions();
    for (const CommandLineOption& option : commandLineOptions()) {
        for (const QString& line : option.help)
            QVERIFY2(help.contains(line.simplified()), qPrintable(line));
        // The paragraph, under the line that names the option (its long name, in roff).
        const qsizetype at
            = manual.indexOf(QLatin1Char('\n') + option.manual + QLatin1Char('\n'));
        // A paragraph that is not found gives -1. One at 0 would be wrong as well, since the line
        // that names its option has to stand before it.
        QVERIFY2(at > 0, qPrintable(option.name));
        // Everything before the match ends with the heading, so the last line of that part is the
        // one to look at.
        const QString heading = manual.left(at).section(QLatin1Char('\n'), -1);
        // From a name such as "-h, --help" the last part is taken, "--help", and written as
        // "\-\-help", the way roff has a minus sign typed.
        const QString longName = option.name.section(QStringLiteral(", "), -1)
                                     .replace(QLatin1Char('-'), QStringLiteral("\\-"));
        QVERIFY2(heading.contains(longName), qPrintable(heading));
    }
    // The loop above finds rows that the manual lacks; this count finds paragraphs too many, which
    // the loop could not see.
    QCOMPARE(manual.count(QStringLiteral(".TP\n")), commandLineOptions().size());
}

void CommandLineTest::eachRescueChoiceIsAnOptionOfItsOwn_data()
{
    QTest::addColumn<int>("row");
    // Only the row's number goes into the test table: a fetched value is a copy, and the test
    // needs the option table's own row. Rows without an option name, or with neither a flag nor a
    // count, are left out.
    for (qsizetype row = 0; row < rescueOptions().size(); ++row) {
        const RescueOption& option = rescueOptions().at(row);
        if (!option.option.isEmpty() && (option.flag || option.count))
            QTest::newRow(qPrintable(option.option)) << int(row);
    }
}

// An option of --no-window from the table turns its own choice away from the default (a count
// to its highest), and leaves every other choice as it was.
void CommandLineTest::eachRescueChoiceIsAnOptionOfItsOwn()
{
    QFETCH(int, row);
    // Has to be a reference, because the loop below recognises the given row by its address. That
    // relies on rescueOptions() handing out the same table at each call.
    const RescueOption& given = rescueOptions().at(row);
    QStringList arguments {QStringLiteral("ombrix"), QStringLiteral("--no-window"), given.option};
    // A flag's option stands alone, while a count's option needs its number behind it.
    if (given.count)
        arguments << QString::number(given.most);
    arguments << QStringLiteral("a") << QStringLiteral("b");
    const ProgramCommand command = read(arguments);
    QVERIFY2(!command.exitStatus, qPrintable(command.errors));
    // The two names "a" and "b" are accepted only because of --no-window; for the window a second
    // name is refused.
    QVERIFY(command.noWindow);
    const RescueSettings& settings = command.noWindow->settings;
    const RescueSettings defaults;
    // Each row points at the member of the settings it stands for, so one loop compares them all.
    // The expected values come from freshly made settings: a choice that is on by default must be
    // off when its option is given, and every other must equal its default. A changed default
    // needs no change here.
    for (const RescueOption& option : rescueOptions()) {
        const bool isGiven = &option == &given;
        if (option.flag)
            QCOMPARE(
                settings.*option.flag, isGiven ? !(defaults.*option.flag) : defaults.*option.flag);
        if (option.count)
            QCOMPARE(settings.*option.count, isGiven ? option.most : defaults.*option.count);
    }
    // Compared outside the loop, so that it is checked whether or not a row of the table points at
    // it.
    QCOMPARE(settings.replaceCopy, defaults.replaceCopy);
}

void CommandLineTest::versionIsTheOneTheTitleShows()
{
    const ProgramCommand commandLine = read({"ombrix", "--version"});
    QCOMPARE(commandLine.exitStatus, std::optional<int>(0));
    QCOMPARE(commandLine.output, QStringLiteral("ombrix %1\n").arg(programVersion()));
    // Digits, a dot and exactly two digits: "1.05" fits, "1.5" does not.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d\\d$")).match(programVersion()).hasMatch(),
        qPrintable(programVersion()));

    WorkingFolder folder;
    TForm1 form;
    // The title writes the number with the regional decimal separator.
    QString version = programVersion();
    // Where the separator is a comma, "1.05" stands as "1,05" in the title. The output of
    // --version, compared above, keeps the dot in every region.
    version.replace(QLatin1Char('.'), RegionalFormats().decimalSeparator());
    QCOMPARE(form.windowTitle(), QStringLiteral("Ombrix ") + version);
}

// "<runtime>" and "<empty>" stand for folders that exist only while the test runs; the test puts
// their paths in. The last column is a regular expression, hence the escaped brackets.
void CommandLineTest::needsADisplayOnlyWhereThePlatformDoes_data()
{
    QTest::addColumn<QString>("platform"); // -platform
    QTest::addColumn<QString>("display"); // -display
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>(
        "missing"); // a pattern of the sentence; empty when a display is there

    QTest::newRow("nothing set") << ""
                                 << "" << QStringList {}
                                 << "no display is set \\(DISPLAY and WAYLAND_DISPLAY are empty\\)";
    // A variable that is set but empty names no display and counts as not set.
    QTest::newRow("empty DISPLAY")
        << ""
        << "" << QStringList {"DISPLAY="}
        << "no display is set \\(DISPLAY and WAYLAND_DISPLAY are empty\\)";
    QTest::newRow("X") << ""
                       << "" << QStringList {"DISPLAY=:0"} << "";
    QTest::newRow("Wayland") << ""
                             << "" << QStringList {"WAYLAND_DISPLAY=wayland-1"} << "";
    // The platform is asked for by name, so a display of the other kind does not help, and the
    // sentence names only the variable that this platform needs.
    QTest::newRow("xcb asked for, only Wayland there")
        << ""
        << "" << QStringList {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-1"}
        << "on the platform \"xcb\", because DISPLAY is not set";
    // What follows the colon are options for the platform and not part of its name, so
    // "xcb:nograb" is checked as "xcb".
    QTest::newRow("xcb with its options")
        << ""
        << "" << QStringList {"QT_QPA_PLATFORM=xcb:nograb", "DISPLAY=:0"} << "";
    // A list separated by semicolons gives platforms to try in turn. A display for one of them is
    // enough, as the next row shows; only when all lack theirs does the sentence name each
    // variable, in the order of the list.
    QTest::newRow("neither of two platforms")
        << ""
        << "" << QStringList {"QT_QPA_PLATFORM=wayland;xcb"}
        << "\"wayland;xcb\", because WAYLAND_DISPLAY and DISPLAY are not set";
    QTest::newRow("the second of two platforms")
        << ""
        << "" << QStringList {"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:0"} << "";
    QTest::newRow("only separators: Qt decides") << ""
                                                 << "" << QStringList {"QT_QPA_PLATFORM=;"} << "";
    QTest::newRow("offscreen") << ""
                               << "" << QStringList {"QT_QPA_PLATFORM=offscreen"} << "";
    QTest::newRow("a frame buffer") << ""
                                    << "" << QStringList {"QT_QPA_PLATFORM=linuxfb"} << "";
    // The offscreen platform needs no display, so a complaint about DISPLAY shows that the option
    // was followed and not the environment.
    QTest::newRow("-platform wins over the environment")
        << "xcb"
        << "" << QStringList {"QT_QPA_PLATFORM=offscreen"} << "DISPLAY is not set";
    QTest::newRow("-display stands in for DISPLAY") << "xcb"
                                                    << ":1" << QStringList {} << "";
    QTest::newRow("Wayland's default socket")
        << "wayland"
        << "" << QStringList {"XDG_RUNTIME_DIR=<runtime>"} << "";
    QTest::newRow("no Wayland socket")
        << "wayland"
        << "" << QStringList {"XDG_RUNTIME_DIR=<empty>"} << "WAYLAND_DISPLAY is not set";
}

void CommandLineTest::needsADisplayOnlyWhereThePlatformDoes()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QStringList, environment);
    QFETCH(QString, missing);
    // A runtime folder with a Wayland compositor's socket in it, and one without.
    QTemporaryDir runtime;
    QTemporaryDir empty;
    QVERIFY(runtime.isValid() && empty.isValid());
    // Without WAYLAND_DISPLAY a client looks for "wayland-0" in the runtime folder. A plain file
    // takes the socket's place here, so the check may ask only whether the name exists: one that
    // asked for a real socket would fail the row.
    QFile socket(runtime.filePath(QStringLiteral("wayland-0")));
    QVERIFY(socket.open(QIODevice::WriteOnly));
    environment.replaceInStrings(QStringLiteral("<runtime>"), runtime.path());
    environment.replaceInStrings(QStringLiteral("<empty>"), empty.path());

    const QString sentence
        = display_check::missingDisplay(platform, display, displayEnvironment(environment));
    // A row without a pattern expects no sentence. It has to end here, since the pattern below
    // would demand one.
    if (missing.isEmpty()) {
        QCOMPARE(sentence, QString());
        return;
    }
    // The opening and the full stop at the end are fixed, and the row's own words may begin
    // anywhere after the opening but have to reach up to that full stop.
    QVERIFY2(QRegularExpression(QStringLiteral("^ombrix: cannot open its window.*") + missing
                 + QStringLiteral("\\.$"))
                 .match(sentence)
                 .hasMatch(),
        qPrintable(sentence));
}

// The status tells the outcomes apart: 0 for an answer that was asked for, 2 for a refused command
// line, and 1 for a window that cannot be opened.
void CommandLineTest::programAnswersWithoutOpeningAWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output"); // a pattern of all of standard output
    QTest::addColumn<QString>("errors"); // a pattern of all of standard error

    // None of these has a display: help, version and refusals need none.
    QTest::newRow("--help") << QStringList {"--help"} << QStringList {} << 0
                            << "Usage: ombrix \\[options\\] \\[SOURCE\\]\n(.*\n)+"
                            << "";
    // The version holds a dot, which a pattern would take for any character, so it is escaped.
    QTest::newRow("--version") << QStringList {"--version"} << QStringList {} << 0
                               << "ombrix " + QRegularExpression::escape(programVersion()) + "\n"
                               << "";
    QTest::newRow("unknown option")
        << QStringList {"--frobnicate"} << QStringList {} << 2 << ""
        << "ombrix: Unknown option 'frobnicate'\\.\nUsage: ombrix \\[options\\] \\[SOURCE\\]\n";
    QTest::newRow("no display")
        << QStringList {"card.img"} << QStringList {} << 1 << ""
        << "ombrix: cannot open its window, because no display is set [^\n]*\\.\n";
    QTest::newRow("xcb without DISPLAY")
        << QStringList {} << QStringList {"QT_QPA_PLATFORM=xcb"} << 1 << ""
        << "ombrix: cannot open its window on the platform \"xcb\", because DISPLAY is not "
           "set\\.\n";
    // Set, but nothing listens there: Qt's platform plugin fails, and says why first.
    QTest::newRow("display that cannot be reached")
        << QStringList {} << QStringList {"DISPLAY=:9997", "QT_QPA_PLATFORM=xcb"} << 1 << ""
        << "(.*\n)*ombrix: cannot open its window, because Qt could not open the display [^\n]*"
           "\\.\n";
}

void CommandLineTest::programAnswersWithoutOpeningAWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, errors);
    // An unset variable gives an empty path, which is no executable file either, so the message
    // below covers both mistakes in running the tests.
    const QString binary = qEnvironmentVariable("OMBRIX_BINARY");
    QVERIFY2(QFileInfo(binary).isExecutable(), "OMBRIX_BINARY names no program");

    QTemporaryDir folder; // where a window, if one opened, would write its settings
    QVERIFY(folder.isValid());
    QProcess program;
    // Without this the child would inherit the display of the desktop the tests run on and could
    // open a real window there.
    program.setProcessEnvironment(displayEnvironment(environment));
    program.setWorkingDirectory(folder.path());
    program.start(binary, arguments);
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
    // A window would keep the program running, so not ending within a minute is taken as having
    // opened one. The child is killed and waited for before the failure returns, so that it does
    // not stay behind.
    if (!program.waitForFinished(60000)) {
        program.kill();
        program.waitForFinished(5000);
        QFAIL("The program did not end: it opened a window");
    }
    const QString said = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString complained = QString::fromLocal8Bit(program.readAllStandardError());
    // An abort (and its core dump) is a crash to QProcess.
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, qPrintable(complained));
    // Not a QCOMPARE, so that a wrong status is reported together with what the program wrote to
    // its standard error.
    QVERIFY2(program.exitCode() == status, qPrintable(complained));
    // Anchored at both ends, so a pattern has to match the whole stream; an empty pattern demands
    // that nothing was written.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(output)).match(said).hasMatch(),
        qPrintable(said));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(errors))
                 .match(complained)
                 .hasMatch(),
        qPrintable(complained));
    // The program was started in this folder, so a settings file in it would show that a window
    // had been made after all.
    QVERIFY(QDir(folder.path()).isEmpty());
}

QTEST_MAIN(CommandLineTest)
#include "tst_command_line.moc"
