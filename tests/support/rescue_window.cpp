#include "rescue_window.h"

#include "spin_edit.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

RescueWindow::RescueWindow()
{
    if (!QDir(dir.path()).mkdir(QStringLiteral("rescued")))
        qWarning("Cannot make the folder rescued in %s", qPrintable(dir.path()));
    form = std::make_unique<TForm1>();
    controls().edDestFile->setText(rescued());
    // The window's tests follow its block pass in order, block by block; those of the used space
    // first check the box again.
    controls().cbUsedFirst->setChecked(false);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        qWarning("The window was not exposed");
    QCoreApplication::processEvents();
}

// The window goes before the folder it works in.
RescueWindow::~RescueWindow()
{
    form.reset();
}

QString RescueWindow::makeSource(const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    writeFile(path, bytes);
    controls().edFileName->setText(path);
    return path;
}

void RescueWindow::setBlock(int count, bool kilobytes)
{
    controls().seBuf->setValue(count);
    controls().cbkb->setChecked(kilobytes);
}

QString RescueWindow::rescued(const QString& name) const
{
    const QString folder = dir.filePath(QStringLiteral("rescued"));
    return name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
}

QByteArray RescueWindow::copied(const QString& name) const
{
    return readFile(rescued(name));
}

WindowControls RescueWindow::controls() const
{
    return WindowControls(*form);
}

QStringList RescueWindow::log() const
{
    return controls().Memo->toPlainText().split(QLatin1Char('\n'));
}

void RescueWindow::click()
{
    controls().btStart->click();
    if (!waitForCopyToEnd())
        qWarning("The copy did not end within a minute");
}

// The window's events are handled as they come, not in QTest::qWaitFor's turns with a sleep of
// 10 ms between them: a copy that waits for the window to show each step (everyStepShown) would
// take those 10 ms a block. The copy ends in one of those events, and the timer ends the wait.
bool RescueWindow::waitForCopyToEnd(int timeoutMilliseconds) const
{
    QDeadlineTimer deadline(timeoutMilliseconds);
    QTimer atDeadline;
    atDeadline.setSingleShot(true);
    atDeadline.start(timeoutMilliseconds);
    while (form->isCopying() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return !form->isCopying();
}
