#pragma once

#include "user_sink.h"

#include <QString>
#include <QStringList>

#include <optional>

// Takes the place of the desktop's error report, beep and file and folder dialogs for as long as it
// lives, recording what the user would have seen and answering the file dialog for the user.
class RecordingSink : public UserSink
{
public:
    RecordingSink() { UserSink::install(this); }
    ~RecordingSink() override { UserSink::install(nullptr); }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    void reportError(QWidget*, const QString& message) override { errors << message; }
    bool askYesNo(QWidget*, const QString& question) override
    {
        questions << question;
        return answerYes;
    }
    void beep() override { ++beeps; }
    std::optional<QString> chooseFile(QWidget*, const QString& folder) override
    {
        dialogFolders << folder;
        return fileToChoose;
    }

    std::optional<QString> chooseFileToSave(QWidget*, const QString& suggestedPath) override
    {
        suggestedSavePaths << suggestedPath;
        return fileToSave;
    }

    std::optional<QString> chooseFolder(QWidget*, const QString& folder) override
    {
        folderDialogFolders << folder;
        return folderToChoose;
    }

    QStringList errors;
    int beeps = 0;
    QStringList questions; // each Yes or No question asked
    bool answerYes = false; // the user's answer to them: No unless a test says Yes
    QStringList dialogFolders; // the folder each file dialog opened in
    std::optional<QString> fileToChoose; // what the user picks; nothing means Cancel
    QStringList suggestedSavePaths; // the name each save dialog offered
    std::optional<QString> fileToSave; // what the user names to save to; nothing means Cancel
    QStringList folderDialogFolders; // the folder each folder dialog opened in
    std::optional<QString> folderToChoose; // the folder the user picks; nothing means Cancel
};
