/*
 * Serves the user's prompts with blocking Qt dialogs from one file-local object, which current()
 * hands out for as long as install() has stored no other sink.
 */
#include "user_sink.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace {

class DesktopSink : public UserSink
{
public:
    void reportError(QWidget* parent, const QString& message) override
    {
        QMessageBox::critical(parent, QStringLiteral("Ombrix"), message);
    }

    bool askYesNo(QWidget* parent, const QString& question) override
    {
        // Only an explicit Yes counts: Escape or closing the box comes back as No.
        return QMessageBox::question(parent, QStringLiteral("Ombrix"), question,
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    }

    void beep() override { QApplication::beep(); }

    std::optional<QString> chooseFile(QWidget* parent, const QString& folder) override
    {
        // Qt's own dialog: sizeable, lists every file, leaves the working folder alone.
        const QString path = QFileDialog::getOpenFileName(
            parent, QString(), folder, QString(), nullptr, QFileDialog::DontUseNativeDialog);
        // Qt reports a cancel as an empty path, turned here into no value so that callers need not
        // test for it.
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }

    std::optional<QString> chooseFileToSave(QWidget* parent, const QString& suggestedPath) override
    {
        // DontConfirmOverwrite is left out, so the dialog itself asks before replacing a file.
        const QString path = QFileDialog::getSaveFileName(
            parent, QString(), suggestedPath, QString(), nullptr, QFileDialog::DontUseNativeDialog);
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }

    std::optional<QString> chooseFolder(QWidget* parent, const QString& folder) override
    {
        // Passing options replaces Qt's default, ShowDirsOnly, so it is named again.
        const QString path = QFileDialog::getExistingDirectory(parent, QString(), folder,
            QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }
};

DesktopSink desktopSink;
// Not owned: a sink must be uninstalled before it is destroyed.
UserSink* installed = nullptr;

} // namespace

UserSink& UserSink::current()
{
    return installed ? *installed : desktopSink;
}

void UserSink::install(UserSink* sink)
{
    installed = sink;
}
