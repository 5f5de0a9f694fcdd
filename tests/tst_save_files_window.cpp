// "Save files…" in the window: a copy's files saved into the folder the user picks, on a worker,
// with a progress dialog whose Cancel ends the walk at once.

#include "damaged_media.h"
#include "marked_images.h"
#include "recording_sink.h"
#include "rescue_window.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

using namespace marked_images;

namespace {

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QPushButton* saveFilesButton(const TForm1& form)
{
    return form.findChild<QPushButton*>(QStringLiteral("btSaveFiles"));
}

// The small FAT image (marked_images.h) as the source card.img in the window's folder, and
// placed as its copy in "rescued", the map calling the third sector of /B.BIN not rescued: the
// sector's offset in the copy, or -1 when the image could not be made.
qint64 placeCopyWithAHole(RescueWindow& window)
{
    const QString image = window.dir.filePath(QStringLiteral("card.img"));
    if (!makeSmallFatImage(image, window.dir.filePath(QStringLiteral("tree"))))
        return -1;
    const QString copy = window.rescued(QStringLiteral("card.img"));
    const qint64 hole = sectorHolding(image, marker(2, 2));
    if (hole <= 0 || !QFile::copy(image, copy)
        || !DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(),
            {{hole * sectorSize, sectorSize}}))
        return -1;
    return hole * sectorSize;
}

} // namespace

class SaveFilesWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void buttonFollowsTheCopy();
    void savesTheFilesWithZerosInTheHole();
    void savesTheLastRescuesCopy();
    void refusedFolderIsReported_data();
    void refusedFolderIsReported();
    void cancelEndsAHangingSaveAtOnce();
};

// The button is there when the fields name a copy that exists, and not while the window copies.
void SaveFilesWindowTest::buttonFollowsTheCopy()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    QPushButton* button = saveFilesButton(*window.form);
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Save files\u2026"));
    QCOMPARE(button->accessibleName(), QStringLiteral("Save files"));
    window.controls().edFileName->setText(window.dir.filePath(QStringLiteral("card.img")));
    QVERIFY(!button->isEnabled());

    QVERIFY(placeCopyWithAHole(window) > 0);
    window.controls().edFileName->clear();
    QVERIFY(!button->isEnabled());
    window.controls().edFileName->setText(window.dir.filePath(QStringLiteral("card.img")));
    QVERIFY(button->isEnabled());
    // The source's own folder names the source, no copy; an empty folder holds none.
    window.controls().edDestFile->setText(window.dir.path());
    QVERIFY(!button->isEnabled());
    window.controls().edDestFile->setText(window.dir.filePath(QStringLiteral("tree/SUB")));
    QVERIFY(!button->isEnabled());
    window.controls().edDestFile->setText(window.rescued());
    QVERIFY(button->isEnabled());
}

// Every file of the copy lands in the folder chosen, the damaged one with zeros where the map
// calls its bytes not rescued; the list names it, and the run log's last line says so.
void SaveFilesWindowTest::savesTheFilesWithZerosInTheHole()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    QVERIFY(placeCopyWithAHole(window) > 0);
    window.controls().edFileName->setText(window.dir.filePath(QStringLiteral("card.img")));
    const QString folder = window.dir.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    window.sink.folderToChoose = folder;
    QPushButton* button = saveFilesButton(*window.form);
    QVERIFY(button && button->isEnabled());

    button->click();
    QVERIFY(window.form->isSavingFiles());
    QVERIFY(!button->isEnabled());
    QVERIFY(!window.controls().btStart->isEnabled());
    QVERIFY2(QTest::qWaitFor([&] { return !window.form->isSavingFiles(); }, 60'000),
        "The save did not end within a minute");

    QCOMPARE(window.sink.folderDialogFolders, QStringList {window.rescued()});
    QCOMPARE(window.sink.errors, QStringList());
    const QString tree = window.dir.filePath(QStringLiteral("tree"));
    QCOMPARE(bytesOf(folder + QStringLiteral("/A.BIN")), bytesOf(tree + QStringLiteral("/A.BIN")));
    QCOMPARE(bytesOf(folder + QStringLiteral("/SUB/C.BIN")),
        bytesOf(tree + QStringLiteral("/SUB/C.BIN")));
    QByteArray damaged = bytesOf(tree + QStringLiteral("/B.BIN"));
    damaged.replace(2 * sectorSize, sectorSize, QByteArray(sectorSize, '\0'));
    QCOMPARE(bytesOf(folder + QStringLiteral("/B.BIN")), damaged);
    QVERIFY2(bytesOf(folder + QStringLiteral("/damaged-files.txt"))
                 .contains("damaged\t/B.BIN\tmissing bytes 1024-1535 (512 bytes)\n"),
        bytesOf(folder + QStringLiteral("/damaged-files.txt")).constData());
    const QStringList log = window.log();
    QCOMPARE(log.value(log.size() - 1),
        QStringLiteral("Saved 3 files into \"%1\": 1 damaged (see \"%1/damaged-files.txt\").")
            .arg(folder));
    QVERIFY(button->isEnabled());
    QVERIFY(window.controls().btStart->isEnabled());
    QVERIFY(!window.form->findChild<QProgressDialog*>(QStringLiteral("savingDialog")));
}

// After a rescue, its copy is saved though the fields no longer name it: every byte rescued,
// every file whole.
void SaveFilesWindowTest::savesTheLastRescuesCopy()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    const QString image = window.dir.filePath(QStringLiteral("card.img"));
    QVERIFY(makeSmallFatImage(image, window.dir.filePath(QStringLiteral("tree"))));
    window.controls().edFileName->setText(image);
    window.click();
    QCOMPARE(window.copied(QStringLiteral("card.img")), bytesOf(image));
    window.controls().edFileName->clear();
    QPushButton* button = saveFilesButton(*window.form);
    QVERIFY(QTest::qWaitFor([&] { return button->isEnabled(); }));
    const QString folder = window.dir.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    window.sink.folderToChoose = folder;

    button->click();
    QVERIFY2(QTest::qWaitFor([&] { return !window.form->isSavingFiles(); }, 60'000),
        "The save did not end within a minute");

    QCOMPARE(window.sink.errors, QStringList());
    const QStringList log = window.log();
    QCOMPARE(log.value(log.size() - 1),
        QStringLiteral("Saved 3 files into \"%1\", all whole.").arg(folder));
    const QString tree = window.dir.filePath(QStringLiteral("tree"));
    for (const QString& name :
        {QStringLiteral("A.BIN"), QStringLiteral("B.BIN"), QStringLiteral("SUB/C.BIN")})
        QCOMPARE(
            bytesOf(folder + QLatin1Char('/') + name), bytesOf(tree + QLatin1Char('/') + name));
}

void SaveFilesWindowTest::refusedFolderIsReported_data()
{
    QTest::addColumn<QString>("folder"); // <copy> and <work> are filled in; empty: Cancel
    QTest::addColumn<QString>("error"); // what the error report says; empty: nothing
    QTest::newRow("the dialog cancelled") << QString() << QString();
    QTest::newRow("the copy itself")
        << QStringLiteral("<copy>")
        << QStringLiteral("Cannot save into \"<copy>\": it is a regular file, not a folder.");
    QTest::newRow("a folder that is not there")
        << QStringLiteral("<work>/none")
        << QStringLiteral("Cannot save into \"<work>/none\": No such file or directory.");
}

// A folder the command refuses is refused by the window in the same sentence; nothing is
// started and nothing written.
void SaveFilesWindowTest::refusedFolderIsReported()
{
    QFETCH(QString, folder);
    QFETCH(QString, error);
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    QVERIFY(placeCopyWithAHole(window) > 0);
    window.controls().edFileName->setText(window.dir.filePath(QStringLiteral("card.img")));
    const auto filled = [&](QString text) {
        return text.replace(QStringLiteral("<copy>"), window.rescued(QStringLiteral("card.img")))
            .replace(QStringLiteral("<work>"), window.dir.path());
    };
    if (!folder.isEmpty())
        window.sink.folderToChoose = filled(folder);
    const QStringList logBefore = window.log();

    saveFilesButton(*window.form)->click();

    QVERIFY(!window.form->isSavingFiles());
    QCOMPARE(window.sink.errors, error.isEmpty() ? QStringList() : QStringList {filled(error)});
    QCOMPARE(window.log(), logBefore);
    QVERIFY(saveFilesButton(*window.form)->isEnabled());
    QVERIFY(!QFileInfo::exists(window.dir.filePath(QStringLiteral("none"))));
}

// A walk that hangs: the window answers meanwhile, and Cancel ends the save at once with the
// sentence that says so.
void SaveFilesWindowTest::cancelEndsAHangingSaveAtOnce()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    QVERIFY(placeCopyWithAHole(window) > 0);
    const QString source = window.dir.filePath(QStringLiteral("card.img"));
    window.controls().edFileName->setText(source);
    const QString folder = window.dir.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    window.sink.folderToChoose = folder;
    ChildFaults faults;
    faults.hangAtStart = true; // sleeps a minute
    window.form->setSaveFaults(faults);

    saveFilesButton(*window.form)->click();
    auto* dialog = window.form->findChild<QProgressDialog*>(QStringLiteral("savingDialog"));
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // The window's thread runs its events while the walk sleeps.
    QTest::qWait(300);
    QVERIFY(window.form->isSavingFiles());
    QTest::keyClicks(window.controls().edFileName, QStringLiteral("x"));
    QCOMPARE(window.controls().edFileName->text(), source + QStringLiteral("x"));
    QPushButton* cancel = dialog->findChild<QPushButton*>();
    QVERIFY(cancel);

    QElapsedTimer waited;
    waited.start();
    cancel->click();
    QVERIFY(QTest::qWaitFor([&] { return !window.form->isSavingFiles(); }, 10'000));

    // Well before the minute the walk would sleep.
    QVERIFY(waited.elapsed() < 10'000);
    const QStringList log = window.log();
    QCOMPARE(log.value(log.size() - 1),
        QStringLiteral("The save of the files in \"%1\" was stopped before it was done; the "
                       "files saved until then are kept.")
            .arg(window.rescued(QStringLiteral("card.img"))));
    QCOMPARE(window.sink.errors, QStringList());
    QVERIFY(!window.form->findChild<QProgressDialog*>(QStringLiteral("savingDialog"))
        || QTest::qWaitFor([&] {
               return !window.form->findChild<QProgressDialog*>(QStringLiteral("savingDialog"));
           }));
}

QTEST_MAIN(SaveFilesWindowTest)
#include "tst_save_files_window.moc"
