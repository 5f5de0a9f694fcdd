#include "command_line.h"
#include "display_check.h"
#include "tform1.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcessEnvironment>

#include <cstdio>

int main(int argc, char* argv[])
{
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
    form.edFileName->setText(commandLine.source);
    // A session that ends (log-off, shutdown) closes the window like the user would.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &form,
        [&form] { form.FormCloseQuery(); });
    form.show();
    return application.exec();
}
