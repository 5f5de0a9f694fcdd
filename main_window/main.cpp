#include "command_line.h"
#include "damaged_files_command.h"
#include "display_check.h"
#include "no_window_options.h"
#include "no_window_rescue.h"
#include "path_bytes.h"
#include "termination_signals.h"
#include "tform1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QProcessEnvironment>

#include <cstdio>
#include <string_view>

namespace {

// "ombrix --no-window [OPTIONS] SOURCE COPY": a rescue without a display or widgets.
int rescueWithoutWindow(int argc, char* argv[])
{
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    const NoWindowCommand command = parseNoWindow(arguments);
    if (!command.options) {
        std::fputs(command.output.toLocal8Bit().constData(), stdout);
        std::fputs(command.errors.toLocal8Bit().constData(), stderr);
        return command.exitStatus;
    }
    QCoreApplication application(argc, argv);
    return runNoWindow(*command.options, stdout, stderr);
}

// "ombrix --damaged-files COPY": which files of a rescued copy are damaged, without a display.
int listDamagedFiles(int argc, char* argv[], int option)
{
    QCoreApplication application(argc, argv);
    QList<QByteArray> after;
    for (int i = option + 1; i < argc; ++i)
        after << QByteArray(argv[i]);
    return runDamagedFiles(after, stdout, stderr);
}

} // namespace

int main(int argc, char* argv[])
{
    // The command line's own modes come first: they need no display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--no-window")
            return rescueWithoutWindow(argc, argv);
        if (argument == "--damaged-files")
            return listDamagedFiles(argc, argv, i);
    }
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = parseCommandLine(arguments);
    if (commandLine.exitStatus) {
        std::fputs(commandLine.output.toLocal8Bit().constData(), stdout);
        std::fputs(commandLine.errors.toLocal8Bit().constData(), stderr);
        return *commandLine.exitStatus;
    }
    const QString missing = display_check::missingDisplay(
        commandLine.platform, commandLine.display, QProcessEnvironment::systemEnvironment());
    if (!missing.isEmpty()) {
        std::fputs((missing + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return 1;
    }

    const QtMessageHandler qtHandler = display_check::exitOnFatalMessages();
    QApplication application(argc, argv);
    qInstallMessageHandler(qtHandler);
    TForm1 form;
    // The source's bytes as given, so that a name that is not valid text still opens.
    for (int i = 1; i < argc; ++i) {
        if (!commandLine.source.isEmpty() && QString::fromLocal8Bit(argv[i]) == commandLine.source)
            form.setSourcePath(QByteArray(argv[i]));
    }
    // The system's requests to end close the window as the user would: a running rescue stops
    // and saves its map before the program ends, with 128 and the signal's number.
    int exitStatus = 0;
    TerminationSignals endRequests;
    QObject::connect(&endRequests, &TerminationSignals::received, &form, [&](int number) {
        exitStatus = TerminationSignals::exitStatusFor(number);
        form.close();
    });
    // A session that ends (log-off, shutdown) closes the window like the user would.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &form,
        [&form] { form.FormCloseQuery(); });
    form.show();
    const int status = application.exec();
    return exitStatus != 0 ? exitStatus : status;
}
