#pragma once

#include "recording_sink.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class TForm1;

// A fresh folder made the working folder for as long as this lives, so that every window made
// meanwhile reads and writes its settings there; the user's dialogs, error reports and beeps
// are recorded meanwhile.
class WorkingFolder
{
public:
    WorkingFolder();
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // Makes a window, shows it and waits until it is active.
    std::unique_ptr<TForm1> showWindow();

    QTemporaryDir dir;
    RecordingSink sink;

private:
    QString startFolder_;
};
