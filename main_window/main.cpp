#include "command_line.h"
#include "display_check.h"
#include "termination_signals.h"
#include "tform1.h"

#include <QApplication>
#include <QProcessEnvironment>

#include <cstdio>

// ombrix-window: the window, which the program ombrix starts in its own place with the same
// arguments once it has read them as the window's.
int main(int argc, char* argv[])
{
    // The command line is read before any application object, as ombrix read it.
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    const ProgramCommand command = readCommandLine(arguments);
    if (command.exitStatus) {
        std::fputs(command.output.toLocal8Bit().constData(), stdout);
        std::fputs(command.errors.toLocal8Bit().constData(), stderr);
        return *command.exitStatus;
    }
    if (command.mode != CommandMode::window) {
        std::fputs("ombrix-window shows the window only: run ombrix for the other modes.\n", stderr);
        return 2;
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
