#include "command_line.h"
#include "damaged_files_command.h"
#include "display_check.h"
#include "no_window_rescue.h"
#include "termination_signals.h"
#include "tform1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcessEnvironment>

#include <cstdio>

int main(int argc, char* argv[])
{
    // The command line is read before any application object: --help, --version and the modes
    // without a window need no display.
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    const ProgramCommand command = readCommandLine(arguments);
    if (command.exitStatus) {
        std::fputs(command.output.toLocal8Bit().constData(), stdout);
        std::fputs(command.errors.toLocal8Bit().constData(), stderr);
        return *command.exitStatus;
    }
    if (command.mode == CommandMode::noWindow) {
        QCoreApplication application(argc, argv);
        return runNoWindow(*command.noWindow, stdout, stderr);
    }
    if (command.mode == CommandMode::damagedFiles) {
        QCoreApplication application(argc, argv);
        return runDamagedFiles(command.damagedFilesCopy, stdout, stderr);
    }
    const QString missing = display_check::missingDisplay(
        command.window.platform, command.window.display, QProcessEnvironment::systemEnvironment());
    if (!missing.isEmpty()) {
        std::fputs((missing + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        return 1;
    }

    const QtMessageHandler qtHandler = display_check::exitOnFatalMessages();
    QApplication application(argc, argv);
    qInstallMessageHandler(qtHandler);
    TForm1 form;
    if (!command.window.sourceBytes.isEmpty())
        form.setSourcePath(command.window.sourceBytes);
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
