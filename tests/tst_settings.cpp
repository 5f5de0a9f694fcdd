/*
 * Makes the main window over a settings file in a temporary folder and compares the controls with
 * the file's bytes, in both directions. A load test writes the file before it makes a TForm1,
 * because making the window is what reads it; a save test looks at the file after close(). The
 * fixture shares one WorkingFolder, which supplies the folder, a sink that collects the error
 * messages, and windows through showWindow(). The file starts with the folder and the block count,
 * one line each, and goes on with name=value options. Two windows in one test stand for two starts
 * of the program, with the file as the link between them.
 */
#include "recording_sink.h"
#include "settings_file.h"
#include "spin_edit.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"
#include "working_folder.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

namespace {

// The options a window saves when none was changed, after its resume line.
const QByteArray optionsAfterResume
    = "trim=1\r\nretries=1\r\nskip=0\r\nusedfirst=1\r\nfreespace=1\r\n";

} // namespace

// The settings file is read when the window is made and written when it is closed, in the
// working folder of that moment; every test makes a fresh folder the working folder.
class SettingsTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest finds these two by name and runs them around each data row, not once for a whole test
    // function, so one row's file cannot be read by the next.
    void init();
    void cleanup();

    void withoutAFileTheDefaultsStay();
    void loadsFolderAndBlockCount_data();
    void loadsFolderAndBlockCount();
    void closeSavesFolderAndCountAsCrLfLines_data();
    void closeSavesFolderAndCountAsCrLfLines();
    void loadsTheRescueOptions_data();
    void loadsTheRescueOptions();
    void usedSpaceOptionsAreTheNextStartsOptions_data();
    void usedSpaceOptionsAreTheNextStartsOptions();
    void loadsTheResumeOption_data();
    void loadsTheResumeOption();
    void savedSettingsAreTheNextStartsSettings_data();
    void savedSettingsAreTheNextStartsSettings();
    void countTypedWithTheFocusInTheFieldIsSavedAsTyped_data();
    void countTypedWithTheFocusInTheFieldIsSavedAsTyped();
    void settingsThatCannotBeWrittenAreToldAndTheWindowCloses_data();
    void settingsThatCannotBeWrittenAreToldAndTheWindowCloses();
    void choosingASourceElsewhereLeavesTheSettingsWhereTheProgramStarted();

private:
    // Usable only between init() and cleanup(), as it reads through folder_.
    QString settingsPath() const
    {
        return folder_->dir.filePath(QString::fromLatin1(settings_file::fileName));
    }
    // The caller owns the window. Held in a local variable it is destroyed when the test function
    // returns, also after a failed check, and so before cleanup() takes the folder away.
    std::unique_ptr<TForm1> showWindow();

    // A pointer, so that init() can make a new folder for each row. The checks that expect no
    // error or exactly one count on the sink that comes new with it.
    std::unique_ptr<WorkingFolder> folder_;
};

void SettingsTest::init()
{
    folder_ = std::make_unique<WorkingFolder>();
    // A failed check in init() keeps QTest from running the row's test function, so no settings
    // file is written below a folder that could not be made.
    QVERIFY(folder_->dir.isValid());
}

void SettingsTest::cleanup()
{
    // Without this the make_unique in the next init() would build the new WorkingFolder first and
    // the assignment would destroy the old one after it, so the two would overlap.
    folder_.reset();
}

std::unique_ptr<TForm1> SettingsTest::showWindow()
{
    return folder_->showWindow();
}

void SettingsTest::withoutAFileTheDefaultsStay()
{
    // Made but not shown: the values below must be there from the construction alone.
    TForm1 form;
    QCOMPARE(controls(form).edDestFile->text(), QDir::homePath());
    QCOMPARE(controls(form).seBuf->value(), 100);
    QVERIFY(controls(form).cbkb->isChecked());
    QVERIFY(folder_->sink.errors.isEmpty());
    // Reading writes nothing.
    QVERIFY(!QFileInfo::exists(settingsPath()));
}

void SettingsTest::loadsFolderAndBlockCount_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("blockCount");
    // Marks the rows whose count is absent or does not convert. The count then stays at 100 and
    // one error is told, but the folder from the first line is still taken.
    QTest::addColumn<bool>("conversionError");

    const QString home = QDir::homePath();
    // 7 characters of "/media/" and 300 more make 307, past the 255 of the row that uses it.
    const QByteArray longFolder = "/media/" + QByteArray(300, 'r');
    QTest::newRow("both lines") << QByteArray("/data/rescue\r\n250\r\n") << "/data/rescue" << 250
                                << false;
    QTest::newRow("no line end after the count")
        << QByteArray("/data/rescue\r\n250") << "/data/rescue" << 250 << false;
    QTest::newRow("a third line is ignored")
        << QByteArray("/data/rescue\r\n7\r\n999\r\n") << "/data/rescue" << 7 << false;
    QTest::newRow("one line") << QByteArray("/data/rescue\r\n") << "/data/rescue" << 100 << true;
    QTest::newRow("one line without a line end")
        << QByteArray("/data/rescue") << "/data/rescue" << 100 << true;
    // An empty file is not the same as no file: the folder becomes empty here, where without a
    // file it is the home folder.
    QTest::newRow("empty file") << QByteArray() << "" << 100 << true;
    QTest::newRow("empty folder line") << QByteArray("\r\n300\r\n") << "" << 300 << false;
    // A number that converts but lies outside 1 to 1024 is moved to the nearer end without an
    // error: 5000 gives 1024, while 0 and -3 give 1.
    QTest::newRow("count above the range") << QByteArray("/d\r\n5000\r\n") << "/d" << 1024 << false;
    QTest::newRow("count zero") << QByteArray("/d\r\n0\r\n") << "/d" << 1 << false;
    QTest::newRow("count negative") << QByteArray("/d\r\n-3\r\n") << "/d" << 1 << false;
    // A leading $ marks hexadecimal, so $40 is 4 * 16 = 64.
    QTest::newRow("count in hexadecimal") << QByteArray("/d\r\n$40\r\n") << "/d" << 64 << false;
    // Blanks before the number are skipped, but the next row shows that a single blank after it
    // makes the conversion fail.
    QTest::newRow("count after blanks") << QByteArray("/d\r\n  12\r\n") << "/d" << 12 << false;
    QTest::newRow("count with a trailing blank")
        << QByteArray("/d\r\n12 \r\n") << "/d" << 100 << true;
    QTest::newRow("count that is a word") << QByteArray("/d\r\nmany\r\n") << "/d" << 100 << true;
    // 4294967296 is 2 to the power of 32. It has to fail as a conversion; cut to 32 bits it would
    // be 0 and load as 1 without a word.
    QTest::newRow("count beyond 32 bits")
        << QByteArray("/d\r\n4294967296\r\n") << "/d" << 100 << true;
    QTest::newRow("first line longer than 255 characters")
        << (longFolder + "\r\n8\r\n") << QString::fromLatin1(longFolder) << 8 << false;
    QTest::newRow("lines ended by CR alone")
        << QByteArray("/data/rescue\r250\r") << "/data/rescue" << 250 << false;
    QTest::newRow("lines ended by LF alone")
        << QByteArray("/data/rescue\n250\n") << "/data/rescue" << 250 << false;
    // The bytes are spelled out so that the row tests the decoding as UTF-8 whatever encoding a
    // reader of the file assumes.
    QTest::newRow("UTF-8 folder") << QByteArray("/media/zo\xC3\xAB/\xE7\x89\x87 \xC3\x9F\r\n64\r\n")
                                  << QString::fromUtf8("/media/zoë/片 ß") << 64 << false;
}

void SettingsTest::loadsFolderAndBlockCount()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, folder);
    QFETCH(int, blockCount);
    QFETCH(bool, conversionError);
    // Has to come before the window is made, since a file written later would not be seen by it.
    QVERIFY(writeFile(settingsPath(), content));

    TForm1 form;

    QCOMPARE(controls(form).edDestFile->text(), folder);
    QCOMPARE(controls(form).seBuf->value(), blockCount);
    QVERIFY(controls(form).cbkb->isChecked());
    if (conversionError) {
        // QCOMPARE returns from the test when the size differs, so first() below is not reached
        // with an empty list.
        QCOMPARE(folder_->sink.errors.size(), 1);
        const QString& error = folder_->sink.errors.first();
        QVERIFY2(error.contains(QLatin1String(settings_file::fileName)), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("is not a whole number")), qPrintable(error));
        QVERIFY2(error.contains(folder_->dir.path()), qPrintable(error));
    } else {
        QCOMPARE(folder_->sink.errors, QStringList());
    }
    // The title is set before the load, whatever the load does.
    QVERIFY(form.windowTitle().startsWith(QStringLiteral("Ombrix 0")));
}

void SettingsTest::closeSavesFolderAndCountAsCrLfLines_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("blockCount");
    // Only the first two lines; the test function appends the options, which are the same for
    // these rows.
    QTest::addColumn<QByteArray>("saved");

    QTest::newRow("plain") << "/data/rescue" << 100 << QByteArray("/data/rescue\r\n100\r\n");
    // An empty folder still takes up its line, which keeps the count on the second one where the
    // load looks for it.
    QTest::newRow("empty folder, smallest count") << "" << 1 << QByteArray("\r\n1\r\n");
    QTest::newRow("largest count") << "/d" << 1024 << QByteArray("/d\r\n1024\r\n");
    QTest::newRow("blanks kept as typed")
        << "  /with blanks/  " << 37 << QByteArray("  /with blanks/  \r\n37\r\n");
    QTest::newRow("UTF-8 folder") << QString::fromUtf8("/media/zoë/片") << 64
                                  << QByteArray("/media/zo\xC3\xAB/\xE7\x89\x87\r\n64\r\n");
    const QString longFolder = QStringLiteral("/media/") + QString(300, QLatin1Char('r'));
    QTest::newRow("long folder") << longFolder << 8 << (longFolder.toLatin1() + "\r\n8\r\n");
}

void SettingsTest::closeSavesFolderAndCountAsCrLfLines()
{
    QFETCH(QString, folder);
    QFETCH(int, blockCount);
    QFETCH(QByteArray, saved);
    auto form = showWindow();
    controls(*form).edDestFile->setText(folder);
    controls(*form).seBuf->setValue(blockCount);
    // Turned off to show that the state of this box leaves no trace in the file.
    controls(*form).cbkb->setChecked(false); // the unit is not kept

    QVERIFY(form->close());

    QVERIFY(!form->isVisible());
    // The two lines come first; the further options follow them.
    QCOMPARE(readFile(settingsPath()), saved + "resume=1\r\n" + optionsAfterResume);
    QCOMPARE(folder_->sink.errors, QStringList());
}

void SettingsTest::loadsTheRescueOptions_data()
{
    QTest::addColumn<QByteArray>("options");
    QTest::addColumn<bool>("trim");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<bool>("usedFirst");
    QTest::addColumn<bool>("freeSpace");
    // The expected values of this row are the defaults. The rows after it differ from them only
    // where their options say something that is understood.
    QTest::newRow("none: the defaults") << QByteArray() << true << 1 << false << true << true;
    QTest::newRow("all set")
        << QByteArray("trim=0\r\nretries=7\r\nskip=1\r\nusedfirst=0\r\nfreespace=0\r\n") << false
        << 7 << true << false << false;
    QTest::newRow("no retries") << QByteArray("retries=0\r\n") << true << 0 << false << true
                                << true;
    // Unlike the block count, a retry count out of range is not moved to the nearest end: 100 is
    // dropped and the default of 1 stays.
    QTest::newRow("retries out of range")
        << QByteArray("retries=100\r\n") << true << 1 << false << true << true;
    QTest::newRow("retries no number")
        << QByteArray("retries=many\r\n") << true << 1 << false << true << true;
    // Words and an empty value leave each flag at its default, so skip=yes does not turn skip on.
    QTest::newRow("flags not understood")
        << QByteArray("trim=no\r\nskip=yes\r\nusedfirst=off\r\nfreespace=\r\n") << true << 1
        << false << true << true;
    QTest::newRow("used space first off")
        << QByteArray("usedfirst=0\r\n") << true << 1 << false << false << true;
    QTest::newRow("free space off")
        << QByteArray("freespace=0\r\n") << true << 1 << false << true << false;
    QTest::newRow("both on, in another order")
        << QByteArray("freespace=1\r\nskip=1\r\nusedfirst=1\r\n") << true << 1 << true << true
        << true;
    // Lines apply in file order: freespace goes 0 then 1 and ends on, usedfirst goes 1 then 0 and
    // ends off.
    QTest::newRow("the later line wins")
        << QByteArray("freespace=0\r\nfreespace=1\r\nusedfirst=1\r\nusedfirst=0\r\n") << true << 1
        << false << false << true;
}

void SettingsTest::loadsTheRescueOptions()
{
    QFETCH(QByteArray, options);
    QFETCH(bool, trim);
    QFETCH(int, retries);
    QFETCH(bool, skip);
    QFETCH(bool, usedFirst);
    QFETCH(bool, freeSpace);
    // The first two lines are valid in these rows, so the empty error list below proves that an
    // option which is not understood is passed over in silence.
    QVERIFY(writeFile(settingsPath(), "/data\r\n64\r\n" + options));
    auto form = showWindow();
    QCOMPARE(controls(*form).cbTrim->isChecked(), trim);
    QCOMPARE(controls(*form).seRetries->value(), retries);
    QCOMPARE(controls(*form).cbSkip->isChecked(), skip);
    QCOMPARE(controls(*form).cbUsedFirst->isChecked(), usedFirst);
    QCOMPARE(controls(*form).cbFreeSpace->isChecked(), freeSpace);
    QCOMPARE(folder_->sink.errors, QStringList());
    QVERIFY(form->close());
    const auto flag = [](bool on) { return on ? QByteArray("1") : QByteArray("0"); };
    // Closing writes each option, whether the file had it or not, and with the value in effect.
    // For the row with retries=100 the file therefore comes back with retries=1.
    QCOMPARE(readFile(settingsPath()),
        "/data\r\n64\r\nresume=1\r\ntrim=" + flag(trim)
            + "\r\nretries=" + QByteArray::number(retries) + "\r\nskip=" + flag(skip)
            + "\r\nusedfirst=" + flag(usedFirst) + "\r\nfreespace=" + flag(freeSpace) + "\r\n");
}

// The four combinations of the two flags, so that swapped names or one flag pulling the other
// along would fail at least one row.
void SettingsTest::usedSpaceOptionsAreTheNextStartsOptions_data()
{
    QTest::addColumn<bool>("usedFirst");
    QTest::addColumn<bool>("freeSpace");
    QTest::newRow("both off") << false << false;
    QTest::newRow("used space first alone") << true << false;
    QTest::newRow("free space alone") << false << true;
    QTest::newRow("both on") << true << true;
}

void SettingsTest::usedSpaceOptionsAreTheNextStartsOptions()
{
    QFETCH(bool, usedFirst);
    QFETCH(bool, freeSpace);
    {
        // Set as the user sets them: a click on each box that is to change.
        auto first = showWindow();
        // The page has to be the current one before the clicks, because a widget on any other page
        // of a QTabWidget is hidden.
        controls(*first).PageControl1->setCurrentWidget(controls(*first).TabSheet2);
        for (auto [box, wanted] : {std::pair {controls(*first).cbUsedFirst, usedFirst},
                 std::pair {controls(*first).cbFreeSpace, freeSpace}}) {
            // A click toggles, so a box that already has the wanted state must be left alone. The
            // point lies 4 pixels from the left edge, since the middle of a box stretched wide can
            // lie outside the part that reacts.
            if (box->isChecked() != wanted)
                QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
            QCOMPARE(box->isChecked(), wanted);
        }
        QVERIFY(first->close());
    }
    // The first window is closed and destroyed by the end of the block above, so what this one
    // shows can come only from the file.
    auto next = showWindow();
    QCOMPARE(controls(*next).cbUsedFirst->isChecked(), usedFirst);
    QCOMPARE(controls(*next).cbFreeSpace->isChecked(), freeSpace);
    QCOMPARE(folder_->sink.errors, QStringList());
}

void SettingsTest::loadsTheResumeOption_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("resume");
    QTest::newRow("two lines only") << QByteArray("/data\r\n64\r\n") << true;
    QTest::newRow("resume off") << QByteArray("/data\r\n64\r\nresume=0\r\n") << false;
    QTest::newRow("resume on") << QByteArray("/data\r\n64\r\nresume=1\r\n") << true;
    QTest::newRow("not understood") << QByteArray("/data\r\n64\r\nresume=no\r\n") << true;
    // A name that is not known is skipped without an error and does not stop the reading of the
    // lines after it.
    QTest::newRow("another option first")
        << QByteArray("/data\r\n64\r\ncolour=blue\r\nresume=0\r\n") << false;
    QTest::newRow("no line end") << QByteArray("/data\r\n64\r\nresume=0") << false;
    // The byte 0x1a ends the text, so the resume=0 behind it is not read and the default stays on.
    QTest::newRow("after the end of the text") << QByteArray("/data\r\n64\r\n\x1a"
                                                             "resume=0\r\n")
                                               << true;
    QTest::newRow("a line that is no option") << QByteArray("/data\r\n64\r\nresume\r\n") << true;
}

void SettingsTest::loadsTheResumeOption()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, resume);
    QVERIFY(writeFile(settingsPath(), content));
    auto form = showWindow();
    QCOMPARE(controls(*form).cbResume->isChecked(), resume);
    QCOMPARE(controls(*form).edDestFile->text(), QStringLiteral("/data"));
    QCOMPARE(controls(*form).seBuf->value(), 64);
    QCOMPARE(folder_->sink.errors, QStringList());

    // Kept as the next start finds it.
    controls(*form).cbResume->setChecked(!resume);
    QVERIFY(form->close());
    // Destroys the first window before the last line makes another over the same file.
    form.reset();
    QCOMPARE(readFile(settingsPath()),
        QByteArray("/data\r\n64\r\nresume=") + (resume ? "0" : "1") + "\r\n" + optionsAfterResume);
    QCOMPARE(controls(*showWindow()).cbResume->isChecked(), !resume);
}

void SettingsTest::savedSettingsAreTheNextStartsSettings_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("blockCount");

    QTest::newRow("plain") << "/data/rescue" << 512;
    QTest::newRow("UTF-8 folder") << QString::fromUtf8("/media/zoë/片 ß/ディスク") << 3;
    // The empty folder has to come back empty; a load that took it for a missing value would show
    // the home folder.
    QTest::newRow("empty folder") << "" << 1024;
}

void SettingsTest::savedSettingsAreTheNextStartsSettings()
{
    QFETCH(QString, folder);
    QFETCH(int, blockCount);
    {
        auto first = showWindow();
        controls(*first).edDestFile->setText(folder);
        controls(*first).seBuf->setValue(blockCount);
        controls(*first).cbkb->setChecked(false);
        QVERIFY(first->close());
    }
    TForm1 next;
    QCOMPARE(controls(next).edDestFile->text(), folder);
    QCOMPARE(controls(next).seBuf->value(), blockCount);
    // Turned off before the first window closed, yet on again here: the box starts checked at each
    // start.
    QVERIFY(controls(next).cbkb->isChecked());
    QCOMPARE(folder_->sink.errors, QStringList());
}

void SettingsTest::countTypedWithTheFocusInTheFieldIsSavedAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("savedCount");
    // What the saved text becomes when it is loaded. 5000 is written as typed, and only the next
    // start brings it down to 1024.
    QTest::addColumn<int>("nextStart");

    QTest::newRow("above the range") << "5000" << QByteArray("5000") << 1024;
    QTest::newRow("zero") << "0" << QByteArray("0") << 1;
    QTest::newRow("negative") << "-7" << QByteArray("-7") << 1;
    QTest::newRow("no number reads as 1") << "-" << QByteArray("1") << 1;
}

void SettingsTest::countTypedWithTheFocusInTheFieldIsSavedAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, savedCount);
    QFETCH(int, nextStart);
    {
        auto form = showWindow();
        controls(*form).edDestFile->setText(QStringLiteral("/data/rescue"));
        controls(*form).PageControl1->setCurrentWidget(controls(*form).TabSheet2);
        controls(*form).seBuf->setFocus(Qt::MouseFocusReason);
        // Focus arrives through the event loop, so it is waited for. It may rest on the spin box
        // itself or on a child such as its line edit, and either will do.
        QTRY_VERIFY(QApplication::focusWidget()
            && (QApplication::focusWidget() == controls(*form).seBuf
                || controls(*form).seBuf->isAncestorOf(QApplication::focusWidget())));
        // Selects the old text so that the typed keys replace it; without this they would be added
        // to the digits already there.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), typed);
        QCOMPARE(controls(*form).seBuf->text(), typed);

        // Closed with the focus still in the field, so that no loss of focus beforehand has the
        // chance to correct the text.
        QVERIFY(form->close());
    }
    QCOMPARE(readFile(settingsPath()),
        "/data/rescue\r\n" + savedCount + "\r\nresume=1\r\n" + optionsAfterResume);

    TForm1 next;
    QCOMPARE(controls(next).seBuf->value(), nextStart);
    QCOMPARE(folder_->sink.errors, QStringList());
}

void SettingsTest::settingsThatCannotBeWrittenAreToldAndTheWindowCloses_data()
{
    QTest::addColumn<QString>("what"); // in the settings file's place
    QTest::addColumn<QString>("reason");
    QTest::newRow("a folder") << "folder" << "Is a directory";
    QTest::newRow("a named pipe") << "pipe" << "it is a named pipe, not a regular file.";
}

void SettingsTest::settingsThatCannotBeWrittenAreToldAndTheWindowCloses()
{
    QFETCH(QString, what);
    QFETCH(QString, reason);
    // The POSIX calls below take the bytes of the path, not a QString.
    const QByteArray path = QFile::encodeName(settingsPath());
    if (what == QLatin1String("folder"))
        QVERIFY(QDir(folder_->dir.path()).mkdir(QString::fromLatin1(settings_file::fileName)));
    else
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    auto form = showWindow();
    QCOMPARE(controls(*form).edDestFile->text(), QDir::homePath());
    QCOMPARE(controls(*form).seBuf->value(), 100);
    // A folder reads as no file; a named pipe is refused at once instead of waiting for a
    // writer for ever.
    QCOMPARE(folder_->sink.errors.size(), what == QLatin1String("folder") ? 0 : 1);
    // Drops what the load told, so that the single error expected below is the one from saving.
    folder_->sink.errors.clear();

    QVERIFY(form->close());

    QVERIFY(!form->isVisible());
    QCOMPARE(folder_->sink.errors.size(), 1);
    const QString& error = folder_->sink.errors.first();
    QVERIFY2(error.contains(QLatin1String(settings_file::fileName)), qPrintable(error));
    QVERIFY2(error.contains(folder_->dir.path()), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    struct stat status;
    // lstat() does not follow links, so this sees what stands at the path itself: the failed save
    // must have left the folder or the pipe there and put no file in its place.
    QCOMPARE(::lstat(path.constData(), &status), 0);
    QVERIFY(what == QLatin1String("folder") ? S_ISDIR(status.st_mode) : S_ISFIFO(status.st_mode));
}

void SettingsTest::choosingASourceElsewhereLeavesTheSettingsWhereTheProgramStarted()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString source = elsewhere.filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFile(source, "data"));
    // The path that the click on lbFile below brings into edFileName.
    folder_->sink.fileToChoose = source;
    auto form = showWindow();

    QTest::mouseClick(
        controls(*form).lbFile, Qt::LeftButton, {}, controls(*form).lbFile->rect().center());
    QCOMPARE(controls(*form).edFileName->text(), source);
    QVERIFY(form->close());

    // Choosing a file in another folder must not move the process there, because the settings are
    // written relative to the working folder of the moment of closing.
    QCOMPARE(QDir::currentPath(), folder_->dir.path());
    // Nothing but the source was changed, so the file holds the defaults, and the chosen source is
    // not part of it.
    QCOMPARE(readFile(settingsPath()),
        QDir::homePath().toUtf8() + "\r\n100\r\nresume=1\r\n" + optionsAfterResume);
    QVERIFY(!QFileInfo::exists(elsewhere.filePath(QString::fromLatin1(settings_file::fileName))));
}

QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
