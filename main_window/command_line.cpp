#include "command_line.h"

#include "no_window_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// QGuiApplication's and QApplication's own options, which it removes from argv itself. A
// session manager restarts the program with -session, and users pass -platform or -style.
const char* const qtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style",
    "stylesheet", "qmljsdebugger"};
const char* const qtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

QString usageLine(const QString& programName)
{
    return QStringLiteral("Usage: %1 [options] [SOURCE]").arg(programName);
}

} // namespace

QString programVersion()
{
    // The project's version is a decimal number, shown as the title always showed it.
    return QString::number(QStringLiteral(OMBRIX_VERSION).toDouble(), 'f', 2);
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    const QString programName = arguments.isEmpty() ? QStringLiteral("ombrix")
                                                    : QFileInfo(arguments.constFirst()).fileName();

    QCommandLineParser parser;
    // Qt's options are single-dash words (-platform xcb); no option of ours is a letter
    // bundle, so reading every single-dash word as one option costs nothing.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Copies what can still be read of a damaged file or disk."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
        QStringLiteral("Shows this help and exits."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
        QStringLiteral("Shows the program's version and exits."));
    parser.addOption(help);
    parser.addOption(version);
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
    parser.addPositionalArgument(QStringLiteral("SOURCE"),
        QStringLiteral("The damaged file or disk to copy; the window starts with it as its "
                       "source."),
        QStringLiteral("[SOURCE]"));

    CommandLine result;
    const auto refuse = [&](const QString& sentence) {
        result.exitStatus = 2;
        result.errors = programName + QStringLiteral(": ") + sentence + QLatin1Char('\n')
            + usageLine(programName) + QLatin1Char('\n');
        return result;
    };
    if (!parser.parse(arguments.isEmpty() ? QStringList {programName} : arguments))
        return refuse(parser.errorText());
    if (parser.isSet(help)) {
        // Qt's help names the program as the application object's first argument, and there
        // is no application object yet.
        QString text = parser.helpText();
        text.replace(0, text.indexOf(QLatin1Char('\n')), usageLine(programName));
        text += QLatin1Char('\n') + noWindowHelp()
            + QStringLiteral("\nWhich files are damaged: ombrix --damaged-files COPY\n"
                             "  Lists the files of COPY's file system that its map COPY.map says are "
                             "not\n  wholly rescued: each path, a tab, the bytes not rescued in it.\n");
        result.exitStatus = 0;
        result.output = text;
        return result;
    }
    if (parser.isSet(version)) {
        result.exitStatus = 0;
        result.output = QStringLiteral("ombrix %1\n").arg(programVersion());
        return result;
    }
    const QStringList sources = parser.positionalArguments();
    if (sources.size() > 1)
        return refuse(QStringLiteral("Only one source can be copied at a time, and %1 were "
                                     "given.")
                          .arg(sources.size()));
    if (!sources.isEmpty())
        result.source = sources.constFirst();
    result.platform = parser.value(QStringLiteral("platform"));
    result.display = parser.value(QStringLiteral("display"));
    return result;
}
