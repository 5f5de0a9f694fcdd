/*
 * Moves the process into a temporary folder for the object's lifetime and opens windows there.
 */
#include "working_folder.h"

#include "tform1.h"

#include <QDir>
#include <QTest>

WorkingFolder::WorkingFolder()
    : startFolder_(QDir::currentPath())
{
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        qWarning("Cannot work in a temporary folder: %s", qPrintable(dir.errorString()));
}

WorkingFolder::~WorkingFolder()
{
    // This runs before dir is destroyed, so the process has left the folder when it is removed.
    QDir::setCurrent(startFolder_);
}

std::unique_ptr<TForm1> WorkingFolder::showWindow()
{
    auto form = std::make_unique<TForm1>();
    form->show();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get()))
        qWarning("The window did not become active");
    return form;
}
