// The damaged files in the window: the run log's lines, the table and its CSV.

#include "damaged_files_dialog.h"
#include "damaged_files_log.h"
#include "damaged_media.h"
#include "marked_images.h"
#include "recording_sink.h"
#include "rescue_map.h"
#include "rescue_window.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"
#include "working_folder.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace marked_images;

namespace {

// File i gets the path "/fi", a size of i * 1000 bytes and i bytes not rescued, with its listing
// intact: reportOf(2) holds "/f1" (1000, 1) and "/f2" (2000, 2). With 0 the report still names a
// filesystem, so it stands for a walk that worked and found nothing damaged.
DamageReport reportOf(int files)
{
    DamageReport report;
    // The log tells "no damaged files" from "no filesystem" by this entry: with it an empty report
    // gives "Damaged files: 0", without it a sentence that no known filesystem was found.
    report.filesystems.push_back("FAT16");
    for (int i = 1; i <= files; ++i)
        report.files.push_back({"/f" + std::to_string(i), i * 1000, i, false});
    return report;
}

// The table's cells, row by row as shown, each row's cells joined by " | ".
QStringList shownRows(const QTableView& table)
{
    QStringList rows;
    const QAbstractItemModel* model = table.model();
    // Rows are read through the view's own model, so after a sort they come in the sorted order.
    // data() without a role gives the display text, such as "100,000 bytes", not the number behind
    // it.
    for (int row = 0; row < model->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < model->columnCount(); ++column)
            cells << model->index(row, column).data().toString();
        rows << cells.join(QStringLiteral(" | "));
    }
    return rows;
}

} // namespace

// Qt Test runs each private slot as a test, and feeds a test from the slot of the same name ending
// in _data, once per row. The tests go from the log's lines made of hand-built reports, through
// the table and its CSV, to whole rescues of a damaged card.
class DamagedFilesWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests. The table's sizes are expected with a comma between thousands,
    // which would differ under another default locale of the machine.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void logLines_data();
    void logLines();
    void logLinesWithoutAFilesystem_data();
    void logLinesWithoutAFilesystem();
    void logLinesEndWithTheNotes();
    void logLinesForARescuedCopy();
    void tableSortsSizesAsNumbers_data();
    void tableSortsSizesAsNumbers();
    void savesCsv();
    void cancelledSaveWritesNothing();
    void failedSaveIsReported();
    void opensTheReportOfARealCopy();
    void asksForTheCopyWhenThereIsNone();
    void aRescueEndsWithItsDamagedFiles();
    void bothFrontsEndWithTheSameDamagedFiles();
};

// The heading counts every damaged file, but at most 20 are named; the rest are summed up in one
// last line.
void DamagedFilesWindowTest::logLines_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<QStringList>("expectedHead"); // the first lines
    QTest::addColumn<QString>("expectedLast");
    QTest::addColumn<int>("lineCount");

    // With no files the heading is the only line, so it is both the first and the last one
    // expected.
    QTest::newRow("none") << 0 << QStringList {QStringLiteral("Damaged files: 0")}
                          << QStringLiteral("Damaged files: 0") << 1;
    QTest::newRow("one") << 1
                         << QStringList {QStringLiteral("Damaged files: 1"), QStringLiteral("/f1")}
                         << QStringLiteral("/f1") << 2;
    // The limit itself: 1 heading and 20 names make 21 lines, and no "and 0 more" may follow.
    QTest::newRow("twenty, all named")
        << 20 << QStringList {QStringLiteral("Damaged files: 20"), QStringLiteral("/f1")}
        << QStringLiteral("/f20") << 21;
    QTest::newRow("twenty-one") << 21
                                << QStringList {QStringLiteral("Damaged files: 21"),
                                       QStringLiteral("/f1")}
                                << QStringLiteral("and 1 more") << 22;
    // 1234 files less the 20 named leave 1214; the heading, 20 names and the closing line make 22
    // lines.
    QTest::newRow("many") << 1234
                          << QStringList {QStringLiteral("Damaged files: 1234"),
                                 QStringLiteral("/f1"), QStringLiteral("/f2")}
                          << QStringLiteral("and 1214 more") << 22;
}

void DamagedFilesWindowTest::logLines()
{
    QFETCH(int, files);
    QFETCH(QStringList, expectedHead);
    QFETCH(QString, expectedLast);
    QFETCH(int, lineCount);

    const QStringList lines = damagedFilesLog(reportOf(files));

    // Only the start of the log is compared here; the last line and the number of lines pin down
    // the rest.
    QCOMPARE(lines.mid(0, expectedHead.size()), expectedHead);
    QCOMPARE(lines.last(), expectedLast);
    QCOMPARE(lines.size(), lineCount);
    // Index 0 is the heading, so index 20 is the twentieth file, the last one named before the
    // "and N more" line. The line count checked just above makes the index valid.
    if (files > 20)
        QCOMPARE(lines[20], QStringLiteral("/f20"));
}

void DamagedFilesWindowTest::logLinesWithoutAFilesystem_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("notes");
    QTest::addColumn<QStringList>("expected");

    const QString none
        = QStringLiteral("Damaged files: the copy holds no filesystem Ombrix knows.");
    const QString stopped = QStringLiteral(
        "The walk of the filesystems in \"/c.img\" took more than 60.0 s and was stopped; "
        "the files listed are those found until then.");
    QTest::newRow("nothing known") << QString() << QStringList {} << QStringList {none};
    // A note about a single partition is left out when no filesystem was read: the one general
    // sentence is all the log says.
    QTest::newRow("a partition without one")
        << QString()
        << QStringList {QStringLiteral("Partition 1 holds no filesystem Ombrix can read: x.")}
        << QStringList {none};
    // A failure takes the place of the heading and of the general sentence, and is logged word for
    // word.
    QTest::newRow("walk stopped") << stopped << QStringList {} << QStringList {stopped};
    const QString unopened
        = QStringLiteral("Cannot open \"/c.img\" for reading: Permission denied");
    QTest::newRow("copy not opened") << unopened << QStringList {} << QStringList {unopened};
}

void DamagedFilesWindowTest::logLinesWithoutAFilesystem()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, notes);
    QFETCH(QStringList, expected);
    // A default report names no filesystem, which is what sets these cases apart from reportOf(0).
    DamageReport report;
    report.failure = failure.toStdString();
    for (const QString& note : notes)
        report.notes.push_back(note.toStdString());

    QCOMPARE(damagedFilesLog(report), expected);
}

void DamagedFilesWindowTest::logLinesEndWithTheNotes()
{
    DamageReport report = reportOf(2);
    // A lost listing marks the entry as a folder whose contents cannot be named; the log shows it
    // with a slash at its end, "/f2/".
    report.files[1].listingLost = true;
    report.notes.push_back("The copy: its boot sector was unreadable; the NTFS boot sector's "
                           "backup at byte 8 was used instead.");

    // Once a filesystem has been read, notes are kept and come after the last file, unchanged.
    QCOMPARE(damagedFilesLog(report),
        (QStringList {QStringLiteral("Damaged files: 2"), QStringLiteral("/f1"),
            QStringLiteral("/f2/"), QString::fromStdString(report.notes.front())}));
}

void DamagedFilesWindowTest::logLinesForARescuedCopy()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSmallFatImage(copy, work.filePath(QStringLiteral("tree"))));
    RescueMap map(16 << 20);
    // The whole 16 MiB of the image is rescued at first, so the single sector marked bad further
    // down is the only hole.
    map.mark(0, 16 << 20, BlockState::finished);

    // Everything rescued: nothing to say, and no walk.
    QCOMPARE(damagedFilesLogForCopy(QStringLiteral("/no such copy"), map), QStringList());

    // scanMarkers maps a sector to the number of the file whose marker it holds. The map's keys
    // are in ascending order, so the last key for file 2 is the last of its sectors on the image.
    const qint64 lastOfB = scanMarkers(copy).keys(2).last();
    map.mark(lastOfB * sectorSize, sectorSize, BlockState::badSector);
    // The copy has to agree with its map: the sector called bad holds zeros instead of the file's
    // bytes.
    QVERIFY(zeroRange(copy, lastOfB * sectorSize, sectorSize));
    QCOMPARE(damagedFilesLogForCopy(copy, map),
        (QStringList {QStringLiteral("Damaged files: 1"), QStringLiteral("/B.BIN")}));

    // A copy without a filesystem says so, however many holes its map has.
    const QString plain = work.filePath(QStringLiteral("plain.img"));
    QFile plainFile(plain);
    QVERIFY(plainFile.open(QIODevice::WriteOnly));
    QVERIFY(plainFile.write(QByteArray(16 << 20, '\x5a')) == (16 << 20));
    plainFile.close();
    RescueMap holes(16 << 20);
    // Every second KiB is left unrescued: 16 MiB in steps of 2048 bytes gives 8192 separate holes
    // of 1024 bytes.
    for (qint64 at = 0; at < (16 << 20); at += 2048)
        holes.mark(at, 1024, BlockState::finished);
    QCOMPARE(damagedFilesLogForCopy(plain, holes),
        QStringList {QStringLiteral("Damaged files: the copy holds no filesystem Ombrix knows.")});

    // This map has a hole, so the copy must be opened and its absence is reported. The fully
    // rescued map above gave no lines for a copy that was missing too.
    const QString missing = work.filePath(QStringLiteral("gone.img"));
    QCOMPARE(damagedFilesLogForCopy(missing, map),
        QStringList {QStringLiteral("Cannot open \"%1\" for reading: No such file or directory")
                         .arg(missing)});
}

// Columns are 0 for the path, 1 for the size and 2 for the bytes not rescued.
void DamagedFilesWindowTest::tableSortsSizesAsNumbers_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::addColumn<QStringList>("firstCells");

    QTest::newRow("size, smallest first")
        << 1 << Qt::AscendingOrder
        << QStringList {QStringLiteral("/nine"), QStringLiteral("/ten"), QStringLiteral("/big/")};
    QTest::newRow("size, largest first")
        << 1 << Qt::DescendingOrder
        << QStringList {QStringLiteral("/big/"), QStringLiteral("/ten"), QStringLiteral("/nine")};
    // The amounts lost are 512, 20 and 10 bytes, an order unlike that of the sizes, so sorting by
    // the wrong column would show.
    QTest::newRow("bytes not rescued")
        << 2 << Qt::DescendingOrder
        << QStringList {QStringLiteral("/nine"), QStringLiteral("/big/"), QStringLiteral("/ten")};
    QTest::newRow("path") << 0 << Qt::AscendingOrder
                          << QStringList {QStringLiteral("/big/"), QStringLiteral("/nine"),
                                 QStringLiteral("/ten")};
}

void DamagedFilesWindowTest::tableSortsSizesAsNumbers()
{
    QFETCH(int, column);
    QFETCH(Qt::SortOrder, order);
    QFETCH(QStringList, firstCells);
    DamageReport report = reportOf(0);
    // As text, "10" and "100,000" would come before "9".
    report.files = {{"/ten", 10, 10, false}, {"/big", 100000, 20, true}, {"/nine", 9, 512, false}};
    DamagedFilesDialog dialog(report, QStringLiteral("/tmp/copy.img"));
    dialog.show();

    // Until a column is sorted the rows keep the report's order. The folder with the lost listing
    // is the only path shown with a slash added.
    QCOMPARE(shownRows(*dialog.table),
        (QStringList {QStringLiteral("/ten | 10 bytes | 10 bytes"),
            QStringLiteral("/big/ | 100,000 bytes | 20 bytes"),
            QStringLiteral("/nine | 9 bytes | 512 bytes")}));
    dialog.table->sortByColumn(column, order);

    QStringList shown;
    for (int row = 0; row < 3; ++row)
        shown << dialog.table->model()->index(row, 0).data().toString();
    QCOMPARE(shown, firstCells);
}

void DamagedFilesWindowTest::savesCsv()
{
    QTemporaryDir work;
    RecordingSink sink;
    const QString target = work.filePath(QStringLiteral("damaged.csv"));
    // The sink answers the question for a file name with this path, so the test needs no one at
    // the dialog.
    sink.fileToSave = target;
    DamageReport report = reportOf(0);
    // One plain path, one with a comma and quotes that needs CSV quoting, and one folder whose
    // listing was lost.
    report.files = {{"/plain.txt", 2048, 512, false}, {"/a, \"quoted\" name", 7, 7, false},
        {"/lost folder", 0, 4096, true}};
    DamagedFilesDialog dialog(report, work.filePath(QStringLiteral("copy.img")));
    dialog.show();

    QTest::mouseClick(dialog.btSaveCsv, Qt::LeftButton);

    // The suggested name is the copy's full path with ".damaged.csv" added, so it lies beside the
    // copy and keeps the copy's own extension.
    QCOMPARE(sink.suggestedSavePaths,
        QStringList {work.filePath(QStringLiteral("copy.img.damaged.csv"))});
    QCOMPARE(sink.errors, QStringList());
    // Sizes are bare numbers here, without the unit or the thousands separator of the table. A
    // path with a comma or quotes is put in quotes and its inner quotes are doubled; each line
    // ends in CR LF.
    QCOMPARE(readFile(target),
        QByteArray("Path,Size,Bytes not rescued\r\n"
                   "/plain.txt,2048,512\r\n"
                   "\"/a, \"\"quoted\"\" name\",7,7\r\n"
                   "/lost folder/,0,4096\r\n"));
}

void DamagedFilesWindowTest::cancelledSaveWritesNothing()
{
    QTemporaryDir work;
    RecordingSink sink;
    // The sink is given no file to save to, which stands for a user who cancels. The report must
    // hold files, since the button is disabled for an empty one.
    DamagedFilesDialog dialog(reportOf(3), work.filePath(QStringLiteral("copy.img")));
    dialog.show();

    QTest::mouseClick(dialog.btSaveCsv, Qt::LeftButton);

    QCOMPARE(sink.suggestedSavePaths.size(), 1);
    QCOMPARE(QDir(work.path()).entryList(QDir::Files), QStringList());
    QCOMPARE(sink.errors, QStringList());
}

void DamagedFilesWindowTest::failedSaveIsReported()
{
    QTemporaryDir work;
    RecordingSink sink;
    // The folder in this path does not exist, so the file cannot be created.
    const QString target = work.filePath(QStringLiteral("no such folder/damaged.csv"));
    sink.fileToSave = target;
    DamagedFilesDialog dialog(reportOf(3), work.filePath(QStringLiteral("copy.img")));
    dialog.show();

    QTest::mouseClick(dialog.btSaveCsv, Qt::LeftButton);

    QCOMPARE(sink.errors.size(), 1);
    // Only the start is compared, as the reason after the colon is not what this test fixes.
    QVERIFY2(sink.errors.front().startsWith(QStringLiteral("Cannot write \"%1\": ").arg(target)),
        qPrintable(sink.errors.front()));
    QVERIFY(!QFile::exists(target));
}

void DamagedFilesWindowTest::opensTheReportOfARealCopy()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    RecordingSink sink;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSmallFatImage(copy, work.filePath(QStringLiteral("tree"))));
    // QMap::key gives the first key that holds the value, here the lowest sector of file 1.
    const qint64 firstOfA = scanMarkers(copy).key(1);
    QVERIFY(zeroRange(copy, firstOfA * sectorSize, sectorSize));
    QVERIFY(DamagedMedia::writeMapfile(
        copy + QStringLiteral(".map"), 16 << 20, {{firstOfA * sectorSize, sectorSize}}));

    // The caller owns the dialog: it is opened without a parent, so the pointer here is what
    // deletes it.
    std::unique_ptr<DamagedFilesDialog> dialog(openDamagedFiles(nullptr, copy));

    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(shownRows(*dialog->table),
        QStringList {QStringLiteral("/A.BIN | 2,048 bytes | 512 bytes")});
    // The copy and its map were both found from the path given, so the user was not asked for a
    // file.
    QVERIFY(sink.dialogFolders.isEmpty());
}

void DamagedFilesWindowTest::asksForTheCopyWhenThereIsNone()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    RecordingSink sink;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSmallFatImage(copy, work.filePath(QStringLiteral("tree"))));
    // An empty list of ranges makes a map in which everything was rescued.
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), 16 << 20, {}));

    // The user cancels.
    QCOMPARE(openDamagedFiles(nullptr, work.filePath(QStringLiteral("not yet made.img"))), nullptr);
    // The question starts in the folder of the path given, even though no such file is there yet.
    // A cancelled question opens no dialog and gives a null pointer.
    QCOMPARE(sink.dialogFolders, QStringList {work.path()});

    // The user picks the map: the copy beside it is read.
    sink.fileToChoose = copy + QStringLiteral(".map");
    std::unique_ptr<DamagedFilesDialog> dialog(openDamagedFiles(nullptr, QString()));
    QVERIFY(dialog);
    QCOMPARE(dialog->table->model()->rowCount(), 0);
    QCOMPARE(dialog->summary->text(),
        QStringLiteral("No file touches the bytes that were not rescued."));
    // A table without rows has nothing to save.
    QVERIFY(!dialog->btSaveCsv->isEnabled());
}

// A card whose page under one file cannot be read: the window's rescue ends with the files that
// page touches, named in the run log before its last line, worked out on the worker.
void DamagedFilesWindowTest::aRescueEndsWithItsDamagedFiles()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    const QString image = window.dir.filePath(QStringLiteral("card.img"));
    QVERIFY(makeSmallFatImage(image, window.dir.filePath(QStringLiteral("tree"))));
    const QMap<qint64, int> owners = scanMarkers(image);
    // Integer division rounds the sector's byte offset down to the start of its page. With pages
    // of 4096 bytes, for example, sector 70 at byte 35840 gives 35840 / 4096 = 8, so the page
    // starts at 32768.
    const qint64 page = owners.key(2) * sectorSize / DamagedMedia::pageSize * DamagedMedia::pageSize;
    DamagedMedia media(window.dir.path(), image, {{page, DamagedMedia::pageSize}});
    REQUIRE_DAMAGED_MEDIA(media);
    const QMap<int, QString> names {{1, QStringLiteral("/A.BIN")}, {2, QStringLiteral("/B.BIN")},
        {3, QStringLiteral("/SUB/C.BIN")}};
    // A page spans several sectors and may reach into neighbouring files, so the expected names
    // are worked out from the markers and not assumed to be "/B.BIN" alone. The set keeps a file
    // once however many of its sectors lie in the page.
    QSet<QString> touched;
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        if (it.key() * sectorSize >= page && it.key() * sectorSize < page + DamagedMedia::pageSize)
            touched << names.value(it.value());
    }
    QVERIFY(touched.contains(QStringLiteral("/B.BIN")));

    TForm1& form = *window.form;
    controls(form).edFileName->setText(media.path());
    controls(form).btStart->click();
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");

    QCOMPARE(window.sink.errors, QStringList());
    const QStringList log = window.log();
    // indexOf gives -1 when the heading is absent. The check for more than 0 also demands that the
    // rescue logged something before it.
    const qsizetype heading
        = log.indexOf(QStringLiteral("Damaged files: %1").arg(touched.size()));
    QVERIFY2(heading > 0, qPrintable(log.join(QLatin1Char('\n'))));
    const QStringList named = log.mid(heading + 1, touched.size());
    // Compared as sets, so the order of the names is left open. There are at most three, well
    // under the log's limit of 20, so each is named.
    QCOMPARE(QSet<QString>(named.cbegin(), named.cend()), touched);
    // value() gives an empty string past the end of the log, so a missing separator fails the
    // comparison instead of stopping the test program.
    QCOMPARE(log.value(heading + 1 + touched.size()), QStringLiteral("-------------------------------"));
    // The button may be enabled a little after the last log line, so it is given time, with the
    // event loop running.
    QVERIFY(controls(form).btDamagedFiles->isEnabled()
        || QTest::qWaitFor([&] { return controls(form).btDamagedFiles->isEnabled(); }));
}

// The same damaged card rescued by the window and by "ombrix --no-window": both run logs end with
// the same damaged-files lines, then the same separator.
void DamagedFilesWindowTest::bothFrontsEndWithTheSameDamagedFiles()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    const QString image = window.dir.filePath(QStringLiteral("card.img"));
    QVERIFY(makeSmallFatImage(image, window.dir.filePath(QStringLiteral("tree"))));
    const QMap<qint64, int> owners = scanMarkers(image);
    // A page under the second file: the files it touches.
    const QMap<int, QString> names {{1, QStringLiteral("/A.BIN")}, {2, QStringLiteral("/B.BIN")},
        {3, QStringLiteral("/SUB/C.BIN")}};
    // The start of the page that holds the first sector of file 2, rounded down as in the test
    // above.
    const qint64 page = owners.key(2) * sectorSize / DamagedMedia::pageSize * DamagedMedia::pageSize;
    const QList<DamagedMedia::Range> bad {{page, DamagedMedia::pageSize}};
    QSet<QString> touched;
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        if (it.key() * sectorSize >= page && it.key() * sectorSize < page + DamagedMedia::pageSize)
            touched << names.value(it.value());
    }
    DamagedMedia media(window.dir.path(), image, bad);
    REQUIRE_DAMAGED_MEDIA(media);
    const QString heading = QStringLiteral("Damaged files: %1").arg(touched.size());

    window.controls().edFileName->setText(media.path());
    window.controls().btStart->click();
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");
    QCOMPARE(window.sink.errors, QStringList());
    const QStringList windowLog = window.log();
    const qsizetype windowHeading = windowLog.indexOf(heading);
    QVERIFY2(windowHeading > 0, qPrintable(windowLog.join(QLatin1Char('\n'))));

    // The second rescue gets a destination folder of its own.
    QVERIFY(QDir(window.dir.path()).mkdir(QStringLiteral("terminal")));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without these variables the program is told of no display and no Qt platform, as on a plain
    // terminal; the test's own environment may have them set.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(window.dir.path());
    program.start(qEnvironmentVariable("OMBRIX_BINARY"),
        {QStringLiteral("--no-window"), media.path(), window.dir.filePath(QStringLiteral("terminal"))});
    QVERIFY(program.waitForFinished(120000));
    QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
        program.readAllStandardError().constData());
    // The output's final line feed makes an empty last element in the split list, which matches
    // the empty line that ends the window's log.
    const QStringList terminalLog
        = QString::fromLocal8Bit(program.readAllStandardOutput()).split(QLatin1Char('\n'));
    const qsizetype terminalHeading = terminalLog.indexOf(heading);
    QVERIFY2(terminalHeading > 0, qPrintable(terminalLog.join(QLatin1Char('\n'))));

    // From the heading to the separator and the empty line after it, which end both logs.
    const QStringList windowEnd = windowLog.mid(windowHeading);
    // Both lists run from the heading to their very end, so a line added after the separator by
    // only one of the two would fail here.
    QCOMPARE(terminalLog.mid(terminalHeading), windowEnd);
    const QStringList named = windowEnd.mid(1, touched.size());
    QCOMPARE(QSet<QString>(named.cbegin(), named.cend()), touched);
    // Element 0 is the heading and the names follow it, so the separator is at 1 + the number of
    // names: at 3 for two files. A null QString compares equal to an empty one.
    QCOMPARE(windowEnd.mid(1 + touched.size()),
        QStringList({QStringLiteral("-------------------------------"), QString()}));
}

// These tests show widgets and click them, so they need the application object with a GUI that
// this macro creates.
QTEST_MAIN(DamagedFilesWindowTest)
#include "tst_damaged_files_window.moc"
