#pragma once

#include <QString>

#include <exception>
#include <optional>

class QWidget;

// Everything that takes the user's attention outside the window's own controls: the error
// report, the beep and the file and folder dialogs. The program uses the desktop's; a test installs
// one that records what the user would have seen and answers for the user.
class UserSink
{
public:
    virtual ~UserSink() = default;

    // Shows a failure's sentence to the user.
    virtual void reportError(QWidget* parent, const QString& message) = 0;

    // Asks a question that the user answers Yes or No; No is the default, for a question whose
    // Yes cannot be taken back. Returns true for Yes. A sink that does not offer it answers No.
    virtual bool askYesNo(QWidget* parent, const QString& question)
    {
        (void)parent;
        (void)question;
        return false;
    }

    // The system's default beep.
    virtual void beep() = 0;

    // Lets the user pick an existing file, starting in folder. Every file is listed. Returns
    // the file's full path, or nothing when the user cancels.
    virtual std::optional<QString> chooseFile(QWidget* parent, const QString& folder) = 0;

    // Lets the user name a file to write, starting with suggestedPath; the dialog asks before
    // an existing file is replaced. Returns the file's full path, or nothing when the user
    // cancels. A sink that does not offer it answers as a cancel.
    virtual std::optional<QString> chooseFileToSave(QWidget* parent, const QString& suggestedPath)
    {
        (void)parent;
        (void)suggestedPath;
        return std::nullopt;
    }

    // Lets the user pick an existing folder, starting in folder. Returns the folder's full path,
    // or nothing when the user cancels. A sink that does not offer it answers as a cancel.
    virtual std::optional<QString> chooseFolder(QWidget* parent, const QString& folder)
    {
        (void)parent;
        (void)folder;
        return std::nullopt;
    }

    // The sink in use: the desktop's unless a test installed another.
    static UserSink& current();

    // Installs sink (not owned); nullptr restores the desktop's.
    static void install(UserSink* sink);
};

// Runs an event handler so that no exception crosses the event loop: a failure unwinds the
// handler and its sentence goes to the error report.
template <typename Handler> void runGuarded(QWidget* parent, Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        UserSink::current().reportError(parent, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        UserSink::current().reportError(parent, QStringLiteral("An unexpected error occurred."));
    }
}
