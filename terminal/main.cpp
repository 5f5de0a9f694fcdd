#include "command_line.h"
#include "damaged_files_command.h"
#include "no_window_rescue.h"
#include "save_files_command.h"
#include "window_program.h"

#include <QCoreApplication>

#include <cstdio>

// ombrix: reads the command line once for every mode. --help, --version, the rescue without a
// window, --damaged-files and --save-files run here, with Qt Core alone; the window is the program
// ombrix-window, which takes this one's place with the same arguments.
int main(int argc, char* argv[])
{
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    const ProgramCommand command = readCommandLine(arguments);
    if (command.exitStatus) {
        std::fputs(command.output.toLocal8Bit().constData(), stdout);
        std::fputs(command.errors.toLocal8Bit().constData(), stderr);
        return *command.exitStatus;
    }
    switch (command.mode) {
    case CommandMode::noWindow: {
        QCoreApplication application(argc, argv);
        return runNoWindow(*command.noWindow, stdout, stderr);
    }
    case CommandMode::damagedFiles: {
        QCoreApplication application(argc, argv);
        return runDamagedFiles(command.damagedFilesCopy, stdout, stderr);
    }
    case CommandMode::saveFiles: {
        QCoreApplication application(argc, argv);
        return runSaveFiles(*command.saveFiles, stdout, stderr);
    }
    case CommandMode::window:
        break;
    }
    std::fflush(stdout);
    return becomeTheWindow(argv);
}
