/*
 * Drives the main window through Qt Test with clicks, key presses and control values, and checks
 * both what the window shows and what the copy leaves on disk. The fixture gives each run a fresh
 * WorkingFolder, which supplies the temporary directory, makes the shown windows and carries a
 * sink where dialogs, errors and beeps are recorded. Tests that copy data write a source there,
 * set the controls, click Start and let the event loop run until isCopying turns false before they
 * judge the files. The program has a second role: started with a certain environment variable it
 * prints the window's title and exits, and the title test starts its own executable that way to
 * try several locales.
 */
#include "byte_size_text.h"
#include "every_step_shown.h"
#include "filesystem_images.h"
#include "gauge.h"
#include "map_legend.h"
#include "map_view.h"
#include "mapfile.h"
#include "recording_sink.h"
#include "rescue_options.h"
#include "run_log.h"
#include "settings_file.h"
#include "spin_edit.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"
#include "working_folder.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <memory>

namespace {

// Set in the environment of a child run of this program that only prints the window's title.
const char titleOnlyVariable[] = "OMBRIX_TEST_PRINT_TITLE";

// A compound control such as a spin field can hand the focus to a line edit inside it, so
// descendants count as well. The equality test is needed because isAncestorOf does not count a
// widget as its own ancestor. With no focus anywhere the answer is false.
bool hasFocusInside(const QWidget* widget)
{
    const QWidget* focused = QApplication::focusWidget();
    return focused && (focused == widget || widget->isAncestorOf(focused));
}

QString accessibleNameOf(QObject* object)
{
    // Qt keeps the interface in its own cache, so it is not deleted here.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<not accessible>");
}

// The text a control shows as its caption, whatever its kind.
QString captionOf(QObject* object, const TForm1& form)
{
    if (auto* label = qobject_cast<QLabel*>(object))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(object))
        return button->text();
    if (auto* action = qobject_cast<QAction*>(object))
        return action->text();
    // A page of the tab widget has no caption of its own; the tab widget holds it under the page's
    // index. indexOf gives -1 for any widget that is not a page, which then falls through to the
    // empty string.
    if (auto* page = qobject_cast<QWidget*>(object);
        page && page->parentWidget() && controls(form).PageControl1->indexOf(page) >= 0)
        return controls(form).PageControl1->tabText(controls(form).PageControl1->indexOf(page));
    return QString();
}

} // namespace

// Qt Test runs the private slots as tests in the order they are declared, apart from init, cleanup
// and the names ending in _data, which it calls around or before them. A helper therefore belongs
// under plain private, or it would be taken for a test.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function, and again before every row of a test that has data.
    void init();
    void cleanup();

    void controlsCanBeFoundReadAndToldApart();
    void startsWithEmptySourceAndDefaultOptions();
    void bannerIsA24BitPictureOfItsSize();
    void optionsPageTabsFromBlockCountToDestinationToUnit();
    void blockCountTypedTooLargeIsBroughtIntoRangeWhenThePageChanges();
    void fileLabelClickOpensTheDialogInTheHomeFolder_data();
    void fileLabelClickOpensTheDialogInTheHomeFolder();
    void onlyALeftClickOnTheFileLabelBrowses();
    void clearInTheLogsMenuEmptiesTheLog();
    void titleUsesTheRegionalDecimalSeparator_data();
    void titleUsesTheRegionalDecimalSeparator();
    void closeDuringACopySavesStopsAndClosesAtOnce();
    void eachChoiceOnTheOptionsPageReachesTheRescue_data();
    void eachChoiceOnTheOptionsPageReachesTheRescue();
    void startHandsTheUsedSpaceOptionsToTheRescue_data();
    void startHandsTheUsedSpaceOptionsToTheRescue();
    void mapShowsTheFreeSpaceACopyLeavesOut_data();
    void mapShowsTheFreeSpaceACopyLeavesOut();

private:
    // The caller owns the window. Held in a local variable, it is destroyed when the test function
    // returns, also when a failed check returns early, and so before cleanup takes the folder
    // away.
    std::unique_ptr<TForm1> showWindow();

    // Set from init to cleanup and null outside that span; it is rebuilt for each row, so no files
    // or recorded errors carry over.
    std::unique_ptr<WorkingFolder> folder_;
};

void MainWindowTest::init()
{
    folder_ = std::make_unique<WorkingFolder>();
    // A failure in init keeps Qt Test from running the test function, so the tests can build paths
    // on this directory without checking it again.
    QVERIFY(folder_->dir.isValid());
}

void MainWindowTest::cleanup()
{
    // Done here and not at the end of the tests, because a failed check leaves the test function
    // at once while cleanup still runs.
    folder_.reset();
}

std::unique_ptr<TForm1> MainWindowTest::showWindow()
{
    return folder_->showWindow();
}

// What a tool, a tester or a screen reader relies on, whatever the controls are: each control
// the user operates is found by a name of its own and has an accessible name, no two controls
// share a name, and no two captions the user chooses between read the same.
void MainWindowTest::controlsCanBeFoundReadAndToldApart()
{
    TForm1 form;
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    // This local list hides the function controls(form) for the rest of the method, which is why
    // the tab widget is reached through ::controls further down.
    QList<QObject*> controls;
    for (QObject* child : form.findChildren<QObject*>()) {
        if (child->objectName().startsWith(QLatin1String("qt_")))
            continue; // Qt's own parts of a control
        // Actions without a text, such as separators, are left out: the user has nothing to read
        // or choose there.
        if (qobject_cast<QLabel*>(child) || qobject_cast<QLineEdit*>(child)
            || qobject_cast<QPlainTextEdit*>(child) || qobject_cast<QAbstractButton*>(child)
            || qobject_cast<SpinEdit*>(child) || qobject_cast<Gauge*>(child)
            || (qobject_cast<QAction*>(child) && !qobject_cast<QAction*>(child)->text().isEmpty()))
            controls << child;
    }
    // Keeps the loop below from passing on an empty or nearly empty list, should the filter stop
    // matching the window's controls.
    QVERIFY(controls.size() >= 10);
    QStringList captions;
    for (QObject* control : std::as_const(controls)) {
        // A line edit inside a spin field is the field's part, not a control of its own.
        if (qobject_cast<QLineEdit*>(control) && qobject_cast<SpinEdit*>(control->parent()))
            continue;
        const QString name = control->objectName();
        const QString what = QString::fromLatin1(control->metaObject()->className()) + ' '
            + name + " \"" + captionOf(control, form) + '"';
        auto* widget = qobject_cast<QWidget*>(control);
        // An action is no widget and counts as operated in any case. For a widget the Tab bit
        // decides; Qt::StrongFocus contains it, while a plain label with no focus policy does not,
        // so such a label may stay without a name.
        const bool operated = !widget || (widget->focusPolicy() & Qt::TabFocus);
        if (operated) {
            QVERIFY2(!name.isEmpty(), qPrintable(what + " has no name"));
            QVERIFY2(!widget || !accessibleNameOf(widget).isEmpty(),
                qPrintable(what + " has no accessible name"));
        }
        // The search covers the whole form, including objects the filter above passed over, so the
        // one match allowed is the control itself. It applies to controls that are not operated
        // too, as soon as they carry a name.
        if (!name.isEmpty())
            QVERIFY2(form.findChildren<QObject*>(name).size() == 1, qPrintable(what + " shares its name"));
        // Captions are gathered from buttons and check boxes here and from the tabs below, then
        // compared as one set: a tab that reads the same as a button makes the count 2 and fails.
        if (qobject_cast<QAbstractButton*>(control) && !captionOf(control, form).isEmpty())
            captions << captionOf(control, form);
    }
    for (int page = 0; page < ::controls(form).PageControl1->count(); ++page)
        captions << ::controls(form).PageControl1->tabText(page);
    for (const QString& caption : std::as_const(captions))
        QVERIFY2(captions.count(caption) == 1, qPrintable(caption + " is shown twice"));
}

void MainWindowTest::startsWithEmptySourceAndDefaultOptions()
{
    // The window is built but not shown, so these are the values it has before the user or the
    // event loop touches anything.
    TForm1 form;
    QCOMPARE(controls(form).edFileName->text(), QString());
    QCOMPARE(controls(form).edDestFile->text(), QDir::homePath());
    // The bounds 1 and 1024 matter again where a typed 2000 has to come back as 1024.
    QCOMPARE(controls(form).seBuf->value(), 100);
    QCOMPARE(controls(form).seBuf->minimum(), 1);
    QCOMPARE(controls(form).seBuf->maximum(), 1024);
    QVERIFY(controls(form).cbkb->isChecked());
    QVERIFY(controls(form).cbUsedFirst->isChecked());
    QVERIFY(controls(form).cbFreeSpace->isChecked());
    QCOMPARE(controls(form).lberr->text(), QStringLiteral("0"));
    QCOMPARE(controls(form).lbcr->text(), QString());
    QCOMPARE(controls(form).pie->progress(), 0);
    QCOMPARE(controls(form).pie->text(), QStringLiteral("0%"));
    QCOMPARE(controls(form).Memo->toPlainText(), QString());
    QCOMPARE(controls(form).btStart->text(), QStringLiteral("Start"));
    QCOMPARE(controls(form).PageControl1->count(), 3);
    QCOMPARE(controls(form).PageControl1->currentWidget(), controls(form).TabSheet1);
    QCOMPARE(controls(form).PopupMenu1->actions(), QList<QAction*> {controls(form).clear1});
    QVERIFY(!form.isCopying());
    QVERIFY(folder_->sink.errors.isEmpty());
}

void MainWindowTest::bannerIsA24BitPictureOfItsSize()
{
    // A missing resource gives a null image of size 0 by 0, so the size check catches that as
    // well.
    const QImage banner(QStringLiteral(":/banner.png"));
    QCOMPARE(banner.size(), QSize(61, 229));
    QVERIFY(!banner.hasAlphaChannel());
    // bitPlaneCount counts the colour bits in use, so a picture stored in 32 bits a pixel without
    // alpha still gives 24 here, where depth() would give 32.
    QCOMPARE(banner.bitPlaneCount(), 24);
    TForm1 form;
    // The label keeps the pixmap at its own size and stretches it only when drawing, so the size
    // stays 61 by 229 whatever the label's size.
    QCOMPARE(controls(form).Image1->pixmap().size(), QSize(61, 229));
    QVERIFY(controls(form).Image1->hasScaledContents());
}

void MainWindowTest::optionsPageTabsFromBlockCountToDestinationToUnit()
{
    auto form = showWindow();
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet2);
    controls(*form).seBuf->setFocus(Qt::MouseFocusReason);
    // Focus may arrive only after the event loop has run, so each step waits for it. The wait also
    // ensures that the next key has a focus widget to go to.
    QTRY_VERIFY(hasFocusInside(controls(*form).seBuf));
    // The key goes to the widget that really has the focus, which can be an inner part of the
    // field and not the field itself.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_VERIFY(hasFocusInside(controls(*form).edDestFile));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTRY_VERIFY(hasFocusInside(controls(*form).cbkb));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTRY_VERIFY(hasFocusInside(controls(*form).edDestFile));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTRY_VERIFY(hasFocusInside(controls(*form).seBuf));
}

void MainWindowTest::blockCountTypedTooLargeIsBroughtIntoRangeWhenThePageChanges()
{
    auto form = showWindow();
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet2);
    controls(*form).seBuf->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(hasFocusInside(controls(*form).seBuf));
    // Selecting the old text first makes the typed digits replace it; otherwise they would be
    // added to the 100 already there.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("2000"));
    // While it is being edited the field takes a number above its maximum: 2000 stands until the
    // focus leaves and the value becomes 1024.
    QCOMPARE(controls(*form).seBuf->value(), 2000);

    // The Start button lies on the other page: the field has given up the focus before it
    // can be clicked.
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet1);
    QTRY_VERIFY(!hasFocusInside(controls(*form).seBuf));
    QCOMPARE(controls(*form).seBuf->value(), 1024);
    QCOMPARE(controls(*form).seBuf->text(), QStringLiteral("1024"));
}

void MainWindowTest::fileLabelClickOpensTheDialogInTheHomeFolder_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirmed") << true;
    QTest::newRow("cancelled") << false;
}

void MainWindowTest::fileLabelClickOpensTheDialogInTheHomeFolder()
{
    QFETCH(bool, confirm);
    // Only a text for the field: this file is not created. It shows whether a cancelled dialog
    // leaves the field alone.
    const QString previous = folder_->dir.filePath(QStringLiteral("earlier.img"));
    const QString chosen = folder_->dir.filePath(QStringLiteral("sub folder/disk image.bin"));
    QVERIFY(QDir(folder_->dir.path()).mkdir(QStringLiteral("sub folder")));
    QVERIFY(writeFile(chosen, "data"));
    auto form = showWindow();
    controls(*form).edFileName->setText(previous);
    // With nothing set, the sink plays the part of a user who cancels.
    if (confirm)
        folder_->sink.fileToChoose = chosen;

    QTest::mouseClick(
        controls(*form).lbFile, Qt::LeftButton, {}, controls(*form).lbFile->rect().center());

    // Comparing the whole list shows two things at once: the dialog opened exactly once, and it
    // opened in the home folder although the field already named a file elsewhere.
    QCOMPARE(folder_->sink.dialogFolders, QStringList {QDir::homePath()});
    QCOMPARE(controls(*form).edFileName->text(), confirm ? chosen : previous);
    // Picking a file in another folder must not move the process's current directory, which is the
    // test's folder.
    QCOMPARE(QDir::currentPath(), folder_->dir.path());
    QVERIFY(folder_->sink.errors.isEmpty());
}

void MainWindowTest::onlyALeftClickOnTheFileLabelBrowses()
{
    auto form = showWindow();
    QTest::mouseClick(
        controls(*form).lbFile, Qt::RightButton, {}, controls(*form).lbFile->rect().center());
    // Clicking in the field next to the label is for editing the path and must not open a dialog
    // either.
    QTest::mouseClick(controls(*form).edFileName, Qt::LeftButton);
    QVERIFY(folder_->sink.dialogFolders.isEmpty());
}

void MainWindowTest::clearInTheLogsMenuEmptiesTheLog()
{
    auto form = showWindow();
    controls(*form).Memo->setPlainText(QStringLiteral("Buffer size:1024 bytes\nEnd time:\n"));

    // In a scroll area the mouse events arrive at the viewport, so the request is sent there, with
    // the position in the viewport's own coordinates and in those of the screen.
    const QPoint at = controls(*form).Memo->viewport()->rect().center();
    QContextMenuEvent request(
        QContextMenuEvent::Mouse, at, controls(*form).Memo->viewport()->mapToGlobal(at));
    QApplication::sendEvent(controls(*form).Memo->viewport(), &request);
    QTRY_VERIFY(controls(*form).PopupMenu1->isVisible());
    QCOMPARE(controls(*form).PopupMenu1->actions().size(), 1);
    QCOMPARE(controls(*form).PopupMenu1->actions().first()->text(), QStringLiteral("clear"));

    // actionGeometry is relative to the menu, so its centre can serve directly as the click
    // position.
    QTest::mouseClick(controls(*form).PopupMenu1, Qt::LeftButton, {},
        controls(*form).PopupMenu1->actionGeometry(controls(*form).clear1).center());
    QTRY_VERIFY(!controls(*form).PopupMenu1->isVisible());
    QCOMPARE(controls(*form).Memo->toPlainText(), QString());
    // An empty document still has one block. The text set above made three, two lines and the
    // empty one after the last line break, so blank lines left behind would show here.
    QCOMPARE(controls(*form).Memo->document()->blockCount(), 1);
}

void MainWindowTest::titleUsesTheRegionalDecimalSeparator_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("title");

    // Each row sets a single variable, so it shows that this variable alone is enough to decide
    // the separator.
    QTest::newRow("German in LANG") << "LANG"
                                    << "de_DE.UTF-8"
                                    << "Ombrix 0,90";
    QTest::newRow("French in LC_ALL") << "LC_ALL"
                                      << "fr_FR.UTF-8"
                                      << "Ombrix 0,90";
    QTest::newRow("German numbers in LC_NUMERIC") << "LC_NUMERIC"
                                                  << "de_DE.UTF-8"
                                                  << "Ombrix 0,90";
    QTest::newRow("English in LANG") << "LANG"
                                     << "en_US.UTF-8"
                                     << "Ombrix 0.90";
    QTest::newRow("C in LC_ALL") << "LC_ALL"
                                 << "C"
                                 << "Ombrix 0.90";
}

void MainWindowTest::titleUsesTheRegionalDecimalSeparator()
{
    // The system locale is read from the environment when the application starts, so the
    // window is made in a child run of this program started with the regional settings.
    QFETCH(QString, variable);
    QFETCH(QString, locale);
    QFETCH(QString, title);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides LC_NUMERIC, which overrides LANG, so a value inherited from the tester's
    // session could outweigh the row's own. All are removed before the one under test is set.
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_NUMERIC", "LC_MESSAGES"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(variable, locale);
    environment.insert(QString::fromLatin1(titleOnlyVariable), QStringLiteral("1"));
    // Lets the child make its window without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(folder_->dir.path());
    // Starts this same executable; the variable set above sends its main into the branch that
    // prints the title.
    child.start(QCoreApplication::applicationFilePath(), {});
    // False if the child could not be started or has not ended within 60 seconds.
    QVERIFY(child.waitForFinished(60000));
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(
        child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, errors.constData());
    // Compared without trimming, since the child prints the title with no line break after it.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()), title);
}

void MainWindowTest::closeDuringACopySavesStopsAndClosesAtOnce()
{
    // 3146245 bytes, that is 3072 blocks of 1024 and a rest of 517. The odd rest lets the checks
    // below tell a stopped copy from a finished one: a full copy would not be a multiple of 1024.
    const QByteArray source = patternBytes(3 * 1024 * 1024 + 517, 7);
    const QString sourcePath = folder_->dir.filePath(QStringLiteral("damaged.img"));
    QVERIFY(writeFile(sourcePath, source));
    const QString destination = folder_->dir.filePath(QStringLiteral("rescued"));
    QVERIFY(QDir(folder_->dir.path()).mkdir(QStringLiteral("rescued")));

    auto form = showWindow();
    form->setStepHook(everyStepShown(*form)); // one block at a time, so the close arrives early
    controls(*form).edFileName->setText(sourcePath);
    controls(*form).edDestFile->setText(destination);
    controls(*form).seBuf->setValue(1);
    controls(*form).cbkb->setChecked(true);
    controls(*form).cbUsedFirst->setChecked(false); // in order: the copy grows block by block

    bool copyingAtClose = false;
    bool visibleAfterClose = true;
    QByteArray settingsAtClose;
    // Queued before the click, so it fires as soon as the event loop runs once Start has been
    // pressed, while nearly all of the source is still unread.
    QTimer::singleShot(0, form.get(), [&] {
        copyingAtClose = form->isCopying();
        form->close();
        visibleAfterClose = form->isVisible();
        // Read in the same callback, right after close() returns, so the settings must have been
        // written by the close itself and not later when the copy winds down.
        settingsAtClose
            = readFile(folder_->dir.filePath(QString::fromLatin1(settings_file::fileName)));
    });
    QTest::mouseClick(controls(*form).btStart, Qt::LeftButton);

    // The wait keeps the event loop turning, which the timer needs in case it has not fired during
    // the click.
    QTRY_VERIFY(copyingAtClose);
    QVERIFY(!visibleAfterClose);
    // The first two lines are the destination and the block count of 1 set above, and usedfirst=0
    // is the box unchecked above. The remaining entries are choices this test left as the window
    // started with them.
    QCOMPARE(settingsAtClose, (destination + QStringLiteral("\r\n1\r\nresume=1\r\ntrim=1\r\nretries=1\r\nskip=0\r\nusedfirst=0\r\nfreespace=1\r\n")).toLocal8Bit());
    QTRY_VERIFY(!form->isCopying());
    // Stopped after the block under way: the copy holds the blocks done, each in its place.
    const QByteArray copied = readFile(destination + QStringLiteral("/damaged.img"));
    // At least one block was written and the end was not reached. Five blocks, for example, give
    // 5120 bytes, which pass this, the multiple of 1024 and the comparison with the first 5120
    // bytes of the source.
    QVERIFY2(copied.size() >= 1024 && copied.size() < source.size(),
        qPrintable(QString::number(copied.size())));
    QCOMPARE(copied.size() % 1024, 0);
    QCOMPARE(copied, source.left(copied.size()));
    // No beep and no report for a window that is gone.
    QCOMPARE(folder_->sink.beeps, 0);
    QVERIFY(folder_->sink.errors.isEmpty());
}

void MainWindowTest::eachChoiceOnTheOptionsPageReachesTheRescue_data()
{
    QTest::addColumn<int>("row");
    // The rows come from the option table itself, so an option added there with an object name is
    // tested without a change here. Entries with no object name have no control to work and get no
    // row.
    for (qsizetype row = 0; row < rescueOptions().size(); ++row) {
        const RescueOption& option = rescueOptions().at(row);
        if (!option.objectName.isEmpty())
            QTest::newRow(qPrintable(option.objectName)) << int(row);
    }
}

// Each control the table puts on the Options page stands there with its caption and its
// default, and the copy that Start begins takes what it shows: its own choice changed (a check
// box clicked, a count typed at its highest), every other one left at its default.
void MainWindowTest::eachChoiceOnTheOptionsPageReachesTheRescue()
{
    QFETCH(int, row);
    // Must refer to the table's own element and not to a copy, because the loop after Start
    // recognises the changed option by its address.
    const RescueOption& changed = rescueOptions().at(row);
    const RescueSettings defaults;
    const QString sourcePath = folder_->dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(sourcePath, patternBytes(70000, 5)));
    QVERIFY(QDir(folder_->dir.path()).mkdir(QStringLiteral("rescued")));
    auto form = showWindow();
    controls(*form).edFileName->setText(sourcePath);
    controls(*form).edDestFile->setText(folder_->dir.filePath(QStringLiteral("rescued")));
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet2);
    // flag and count are pointers to members of RescueSettings. An entry with a flag is worked as
    // a check box; one without is taken as a number field and read through count.
    if (changed.flag) {
        auto* box = form->findChild<QCheckBox*>(changed.objectName);
        QVERIFY(box);
        QCOMPARE(box->text(), changed.caption);
        QCOMPARE(box->isChecked(), defaults.*changed.flag);
        // Clicks near the left edge, where the box is drawn. A check box reacts only over its mark
        // and caption, so the centre of a widely stretched one could miss.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
        QCOMPARE(box->isChecked(), !(defaults.*changed.flag));
    } else {
        auto* field = form->findChild<SpinEdit*>(changed.objectName);
        QVERIFY(field);
        QCOMPARE(field->accessibleName(), changed.caption);
        QCOMPARE(field->value(), defaults.*changed.count);
        field->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(field->hasFocus());
        // Replaces the default, so that exactly the highest allowed number is typed.
        field->selectAll();
        QTest::keyClicks(field, QString::number(changed.most));
        QCOMPARE(field->value(), changed.most);
    }
    // Start lies on the first page, and leaving the options page also takes the focus from a field
    // just typed in.
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet1);

    QTest::mouseClick(controls(*form).btStart, Qt::LeftButton);
    const RescueSettings started = form->startedSettings();
    // Goes through the whole table, including options without a control, so a choice that reached
    // the wrong setting shows up twice: the changed option still has its default and another one
    // has lost its own.
    for (const RescueOption& option : rescueOptions()) {
        const bool isChanged = &option == &changed;
        if (option.flag)
            QCOMPARE(
                started.*option.flag, isChanged ? !(defaults.*option.flag) : defaults.*option.flag);
        if (option.count)
            QCOMPARE(started.*option.count, isChanged ? option.most : defaults.*option.count);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!form->isCopying(), 60000);
    // Another source fills the holes of a copy and its map; with neither, it is refused.
    if (changed.flag == &RescueSettings::otherSource) {
        // The rescued folder was created empty for this row, so the refusal is the one error
        // expected.
        QCOMPARE(folder_->sink.errors.size(), 1);
        QVERIFY2(folder_->sink.errors.front().contains(QStringLiteral("no copy with its map")),
            qPrintable(folder_->sink.errors.front()));
    } else {
        QVERIFY(folder_->sink.errors.isEmpty());
    }
}

void MainWindowTest::startHandsTheUsedSpaceOptionsToTheRescue_data()
{
    QTest::addColumn<bool>("usedFirst");
    QTest::addColumn<bool>("freeSpace");
    QTest::newRow("both on, as they start") << true << true;
    QTest::newRow("used space first off") << false << true;
    QTest::newRow("free space off") << true << false;
    QTest::newRow("both off") << false << false;
}

void MainWindowTest::startHandsTheUsedSpaceOptionsToTheRescue()
{
    QFETCH(bool, usedFirst);
    QFETCH(bool, freeSpace);
    const QString sourcePath = folder_->dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(sourcePath, patternBytes(70000, 3)));
    QVERIFY(QDir(folder_->dir.path()).mkdir(QStringLiteral("rescued")));
    auto form = showWindow();
    controls(*form).edFileName->setText(sourcePath);
    controls(*form).edDestFile->setText(folder_->dir.filePath(QStringLiteral("rescued")));
    // Unchecked with the keyboard, as on the page: focus and Space.
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet2);
    // A box that already stands as wanted gets no key press, since Space would toggle it away; in
    // the row with both on, no key is pressed.
    for (auto [box, wanted] : {std::pair {controls(*form).cbUsedFirst, usedFirst},
             std::pair {controls(*form).cbFreeSpace, freeSpace}}) {
        if (box->isChecked() != wanted) {
            box->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(box->hasFocus());
            QTest::keyClick(box, Qt::Key_Space);
        }
        QCOMPARE(box->isChecked(), wanted);
    }
    controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet1);

    QTest::mouseClick(controls(*form).btStart, Qt::LeftButton);
    // The click has returned and the copy is still under way: Start only begins it, and the event
    // loop run by the wait below carries it to its end.
    QVERIFY(form->isCopying());
    QCOMPARE(form->startedSettings().usedSpaceFirst, usedFirst);
    QCOMPARE(form->startedSettings().copyFreeSpace, freeSpace);
    QTRY_VERIFY_WITH_TIMEOUT(!form->isCopying(), 60000);
    // The rest of the page went along as before.
    QCOMPARE(form->startedSettings().trimAndScrape, controls(*form).cbTrim->isChecked());
    QCOMPARE(form->startedSettings().sourcePath, sourcePath.toStdString());
    // All 70000 bytes are expected even with the free space off, since the source is a plain byte
    // pattern and not the image of a filesystem.
    QCOMPARE(readFile(folder_->dir.filePath(QStringLiteral("rescued/card.img"))),
        patternBytes(70000, 3));
    QVERIFY(folder_->sink.errors.isEmpty());
}

void MainWindowTest::mapShowsTheFreeSpaceACopyLeavesOut_data()
{
    QTest::addColumn<bool>("freeSpace");
    QTest::newRow("free space off") << false;
    QTest::newRow("free space on") << true;
}

// A copy of an ext4 image, one block a frame: with "Copy free space" off, the map shows the
// free space left out while the used space is read and after the copy has ended, as many
// bytes as the map keeps not tried; with it on, the free space is not tried until it is read.
void MainWindowTest::mapShowsTheFreeSpaceACopyLeavesOut()
{
    QFETCH(bool, freeSpace);
    using namespace filesystem_images;
    for (const QString& tool : toolsFor(Kind::ext4))
        REQUIRE_TOOLS(tool);
    const QString sourcePath = folder_->dir.filePath(QStringLiteral("ext4.img"));
    QVERIFY(!makeImage(Kind::ext4, sourcePath, folder_->dir.filePath(QStringLiteral("tree")))
                 .isEmpty());
    QVERIFY(QDir(folder_->dir.path()).mkdir(QStringLiteral("rescued")));
    auto form = showWindow();
    form->setStepHook(everyStepShown(*form));
    controls(*form).edFileName->setText(sourcePath);
    controls(*form).edDestFile->setText(folder_->dir.filePath(QStringLiteral("rescued")));
    // With the unit box checked this means blocks of 64 times 1024 bytes.
    controls(*form).seBuf->setValue(64);
    controls(*form).cbkb->setChecked(true);
    controls(*form).cbFreeSpace->setChecked(freeSpace);
    MapView* view = controls(*form).mapView;
    QLabel* leftOutTotal = controls(*form).mapLegend->leftOutLabel();

    // What each picture shown while the used space was read said of the free space.
    QList<qint64> leftOutWhileReadingUsedSpace;
    // The signal also comes outside the stage of interest, so both the running copy and its stage
    // are checked before a figure is kept.
    connect(view, &MapView::mapChanged, form.get(), [&] {
        if (form->isCopying() && form->shownSnapshot().stage == RescueStage::usedSpace)
            leftOutWhileReadingUsedSpace << view->freeSpaceLeftOut();
    });
    QTest::mouseClick(controls(*form).btStart, Qt::LeftButton);
    QVERIFY(form->isCopying());
    QTRY_VERIFY_WITH_TIMEOUT(!form->isCopying(), 120000);
    QVERIFY(folder_->sink.errors.isEmpty());

    const std::string copy
        = folder_->dir.filePath(QStringLiteral("rescued/ext4.img")).toStdString();
    // Read back from the file on disk, so the window's figures are compared with what was really
    // saved and not with the window's own data.
    const RescueMap saved = mapfile::read(Rescue::mapPathFor(copy)).map;
    const qint64 notTried = saved.bytes(BlockState::nonTried);
    const QString log = controls(*form).Memo->toPlainText();
    // Without at least one recorded picture the comparisons below would say nothing, and in the
    // case with the free space on two empty lists would compare equal.
    QVERIFY(!leftOutWhileReadingUsedSpace.isEmpty());
    if (freeSpace) {
        QCOMPARE(notTried, 0);
        // A list of zeros of the same length: not one picture during that stage may have reported
        // free space as left out.
        QCOMPARE(leftOutWhileReadingUsedSpace,
            QList<qint64>(leftOutWhileReadingUsedSpace.size(), qint64 {0}));
        QCOMPARE(view->freeSpaceLeftOut(), 0);
        QVERIFY(!leftOutTotal->isVisible());
        QVERIFY(!log.contains(QStringLiteral("The free space was left out")));
        return;
    }
    // The free space is what the used space's map for GNU ddrescue leaves out; the copy's map
    // keeps it not tried, but what the look at the filesystems read there.
    const RescueMap usedSpace = mapfile::read(Rescue::usedMapPathFor(copy)).map;
    qint64 notTriedInFreeSpace = 0;
    for (const MapRange& free : usedSpace.ranges()) {
        if (free.state != BlockState::nonTried)
            continue;
        // The overlap is cut to the free range, so a piece reaching past it counts only with its
        // part inside. For a free range from 4096 to 12288 and a piece from 8192 to 20480 that is
        // 12288 - 8192 = 4096 bytes.
        saved.forEachIn(free.pos, free.end(), [&](const MapRange& piece) {
            if (piece.state == BlockState::nonTried)
                notTriedInFreeSpace
                    += std::min(piece.end(), free.end()) - std::max(piece.pos, free.pos);
        });
    }
    QVERIFY(notTried > 0);
    // The sum covers only what lies in free space, so equality with the total means that no byte
    // of the used space was left untried.
    QCOMPARE(notTriedInFreeSpace, notTried);
    // One picture with the final figure is enough; others in the same stage may have shown a
    // different one.
    QVERIFY2(leftOutWhileReadingUsedSpace.contains(notTried),
        qPrintable(QString::number(leftOutWhileReadingUsedSpace.first())));
    QCOMPARE(view->freeSpaceLeftOut(), notTried);
    QCOMPARE(view->bytes(BlockState::nonTried), notTried);
    QVERIFY(leftOutTotal->isVisible());
    QCOMPARE(leftOutTotal->text(), byteSizeText(notTried, view->locale()));
    // The legend lists these bytes under their own label and so shows zero as not tried, while the
    // view's count by state just above still includes them.
    QCOMPARE(controls(*form).mapLegend->totalLabel(BlockState::nonTried)->text(),
        byteSizeText(0, view->locale()));
    QVERIFY2(view->summary().endsWith(byteSizeText(notTried, view->locale())
                 + QStringLiteral(" of free space left out")),
        qPrintable(view->summary()));
    QVERIFY2(log.contains(QStringLiteral("The free space was left out")), qPrintable(log));
    // Every square of the free space shows it, its tool tip too.
    int squares = 0;
    for (int cell = 0; cell < view->cellCount(); ++cell) {
        const std::optional<MapRange> free
            = usedSpace.findForward(BlockState::nonTried, view->cellStart(cell));
        // Only squares lying wholly in free space are judged. For a square from 1000 to 2000, a
        // free range from 500 to 2500 counts, but one from 1500 to 2500 starts too late and the
        // square is passed over.
        if (!free || free->pos > view->cellStart(cell) || free->end() < view->cellEnd(cell))
            continue;
        ++squares;
        QVERIFY(view->cellLeftOut(cell));
        QVERIFY2(view->cellToolTip(cell).contains(QStringLiteral("\nFree space left out: ")),
            qPrintable(view->cellToolTip(cell)));
    }
    // Fails if no square was wholly free, in which case the loop would have checked nothing.
    QVERIFY(squares > 0);
}

// A child run with OMBRIX_TEST_PRINT_TITLE set makes the window under the locale of its
// environment and prints the title; every other run is the test.
int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsSet(titleOnlyVariable)) {
        QApplication application(argc, argv);
        // Made before the window, so it is in place while the window is built and outlives it. An
        // error recorded there becomes exit code 1, which the parent run reports as a failure.
        RecordingSink sink;
        TForm1 form;
        // The temporary stream flushes when the statement ends, so the title is written out before
        // main returns.
        QTextStream(stdout) << form.windowTitle();
        return sink.errors.isEmpty() ? 0 : 1;
    }
    // Reached only when the branch above was not taken: a process may have just one application
    // object.
    QApplication application(argc, argv);
    MainWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
