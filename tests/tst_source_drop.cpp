/*
 * Checks which drops SourceDrop takes as the source of a rescue, what it reports when it refuses
 * one, and which drags it leaves to other widgets. The rows of takesOneFileOrDisk hand URL lists
 * straight to SourceDrop::judge, with no window involved. The tests after it send Qt drag events
 * through dragAndDrop, mostly to a DropWindow, whose two lists record what SourceDrop calls back
 * with. The last test drives the program's own window and reads the outcome from its controls. The
 * tests share no fixture: each builds the files and windows it needs.
 */
#include "source_drop.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"
#include "working_folder.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

// The first block device under /dev, or an empty string on a machine that shows none.
QString anyBlockDevice()
{
    const QDir dev(QStringLiteral("/dev"));
    // QDir::System is what makes device nodes show up, as Qt counts them as neither files nor
    // folders. Sorting by name makes the choice repeatable on one machine.
    for (const QString& name : dev.entryList(QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        struct stat status;
        // stat follows links, so a link to a block device counts as one too. An entry that cannot
        // be examined is passed over.
        if (::stat(QFile::encodeName(dev.filePath(name)).constData(), &status) == 0
            && S_ISBLK(status.st_mode))
            return dev.filePath(name);
    }
    return {};
}

// A small window of the kinds of controls the program's window has, each of which takes
// drops its own way, or none.
struct DropWindow
{
    DropWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(label);
        layout->addWidget(field);
        layout->addWidget(log);
        // Both callbacks write to this object's lists through the captured this, so a DropWindow
        // has to stay where it was built while drops are sent to it.
        new SourceDrop(
            &window, [this](const QString& path) { sources << path; },
            [this](const QString& sentence) { refusals << sentence; });
    }

    QWidget window;
    // The three controls start without a parent; adding them to the layout in the constructor
    // makes window their parent, which then deletes them.
    QLabel* label = new QLabel(QStringLiteral("   File   "));
    QLineEdit* field = new QLineEdit;
    QPlainTextEdit* log = new QPlainTextEdit;
    QStringList sources;
    QStringList refusals;
};

// The defaults describe a drag that was turned away: when the enter is refused, dropped stays
// false and dropAction stays Qt::IgnoreAction. Check entered to tell that case from a drop that
// was refused.
struct DropResult
{
    bool entered = false; // the drag was let in
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool dropped = false; // the drop was taken
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

// Drags data over target and lets go, the way Qt delivers a drag from the desktop: the drag
// enters the control under the pointer, which hands it up to the first that accepts drops.
DropResult dragAndDrop(QWidget* target, const QMimeData& data, Qt::DropActions actions)
{
    DropResult result;
    const QPoint at(2, 2);
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // sendEvent returns once the handlers have run, so the event now holds their answer.
    result.entered = enter.isAccepted();
    result.enterAction = enter.dropAction();
    if (!result.entered)
        return result;
    // Qt remembers the widget that accepted the enter and delivers the drop there, even if target
    // is a child of it. Without an accepted enter first, this event would reach nobody.
    QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    result.dropped = drop.isAccepted();
    result.dropAction = drop.dropAction();
    return result;
}

// The caller owns the returned data and must keep it alive through dragAndDrop, as the events only
// point to it.
QMimeData* filesData(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    // QMimeData::text() falls back to the URLs when no text was set, so a text control could
    // mistake a dropped file for text.
    data->setUrls(urls);
    return data;
}

} // namespace

class SourceDropTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a test once for each row that the slot of the same name ending in _data adds.
    void takesOneFileOrDisk_data();
    void takesOneFileOrDisk();
    void fileDroppedOnAnyControlBecomesTheSource_data();
    void fileDroppedOnAnyControlBecomesTheSource();
    void refusalSaysWhyAndTakesNothing();
    void dragThatCanOnlyMoveIsNotLetIn();
    void textIsLeftToTheFields();
    void dropOnAnotherWindowIsLeftAlone();
    void windowTakesADroppedFileAndLogsARefusal();
};

void SourceDropTest::takesOneFileOrDisk_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>(
        "refusal"); // a pattern, with <path> for the dropped path; empty when taken

    QTest::newRow("file") << "file"
                          << "";
    QTest::newRow("link to a file") << "link"
                                    << "";
    QTest::newRow("disk") << "block device"
                          << "";
    QTest::newRow("folder") << "folder"
                            << "The dropped folder <path> was not taken: drop one file or disk "
                               "from it\\.";
    QTest::newRow("several files")
        << "two files"
        << "The 2 dropped files were not taken: drop one file or disk at a time\\.";
    QTest::newRow("missing file")
        << "missing"
        << "The dropped <path> was not taken: No such file or directory\\.";
    QTest::newRow("web address")
        << "web"
        << "The dropped https://example\\.org/video\\.avi was not taken: only a file on "
           "this computer can be copied\\.";
    QTest::newRow("character device")
        << "character device"
        << "The dropped /dev/null was not taken: it is neither a file nor a disk\\.";
    QTest::newRow("named pipe") << "pipe"
                                << "The dropped <path> was not taken: it is neither a file nor a "
                                   "disk\\.";
}

void SourceDropTest::takesOneFileOrDisk()
{
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("video.avi"));
    QVERIFY(writeFile(file, patternBytes(100)));

    QList<QUrl> urls;
    // The kinds "missing" and "web" match no branch below: for the first, nothing is ever created
    // at this path; for the second, the path goes unused.
    QString path = dir.filePath(QStringLiteral("dropped"));
    if (kind == QLatin1String("file")) {
        path = file;
    } else if (kind == QLatin1String("link")) {
        // The link's own path is expected back from judge, not that of the file it points to.
        QVERIFY(QFile::link(file, path));
    } else if (kind == QLatin1String("block device")) {
        path = anyBlockDevice();
        if (path.isEmpty())
            QSKIP("This machine shows no block device under /dev");
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("dropped")));
    } else if (kind == QLatin1String("two files")) {
        QVERIFY(writeFile(path, patternBytes(10)));
        // This URL joins the one appended after the branches, which makes the 2 in the expected
        // sentence.
        urls << QUrl::fromLocalFile(file);
    } else if (kind == QLatin1String("character device")) {
        path = QStringLiteral("/dev/null");
    } else if (kind == QLatin1String("pipe")) {
        // Opening a pipe for reading normally waits for a writer, and none comes here, so a judge
        // that did so would hang the test.
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    }
    urls << (kind == QLatin1String("web") ? QUrl(QStringLiteral("https://example.org/video.avi"))
                                          : QUrl::fromLocalFile(path));

    const SourceDrop::Verdict verdict = SourceDrop::judge(urls);
    if (refusal.isEmpty()) {
        QCOMPARE(verdict.path, path);
        QCOMPARE(verdict.refusal, QString());
        return;
    }
    QCOMPARE(verdict.path, QString());
    // The path goes into a pattern, so it is escaped to let its dots match only themselves.
    // Anchoring then requires the whole sentence to match, not a part of it.
    refusal.replace(QStringLiteral("<path>"), QRegularExpression::escape(path));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(refusal))
                 .match(verdict.refusal)
                 .hasMatch(),
        qPrintable(verdict.refusal));
}

void SourceDropTest::fileDroppedOnAnyControlBecomesTheSource_data()
{
    QTest::addColumn<QString>("control");

    QTest::newRow("label, which takes no drops") << "label";
    QTest::newRow("source field, which takes text") << "field";
    QTest::newRow("log, which takes text") << "log";
    QTest::newRow("window") << "window";
}

void SourceDropTest::fileDroppedOnAnyControlBecomesTheSource()
{
    QFETCH(QString, control);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(file, patternBytes(100)));
    DropWindow window;
    QWidget* target = control == QLatin1String("label") ? window.label
        : control == QLatin1String("field")             ? window.field
        : control == QLatin1String("log")               ? static_cast<QWidget*>(window.log)
                                                        : &window.window;
    const std::unique_ptr<QMimeData> data(filesData({file}));
    // A file manager offers to move as well; the source of a rescue is only ever copied.
    const DropResult result = dragAndDrop(target, *data, Qt::CopyAction | Qt::MoveAction);
    QVERIFY(result.entered);
    QCOMPARE(result.enterAction, Qt::CopyAction);
    QVERIFY(result.dropped);
    QCOMPARE(result.dropAction, Qt::CopyAction);
    // Comparing the whole list also shows that the callback ran just once for the drop.
    QCOMPARE(window.sources, QStringList {file});
    QCOMPARE(window.refusals, QStringList());
    // The fields did not take the file's address as text.
    QCOMPARE(window.field->text(), QString());
    QCOMPARE(window.log->toPlainText(), QString());
}

void SourceDropTest::refusalSaysWhyAndTakesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DropWindow window;
    const std::unique_ptr<QMimeData> data(filesData({dir.path()}));
    const DropResult result = dragAndDrop(window.field, *data, Qt::CopyAction);
    // A folder is let in while dragged and refused only at the drop; were the enter refused, no
    // drop would follow and no reason could be given.
    QVERIFY(result.entered);
    QVERIFY(!result.dropped);
    QCOMPARE(window.sources, QStringList());
    // This comes before the indexing below: a failed QCOMPARE leaves the test, so refusals[0]
    // exists.
    QCOMPARE(window.refusals.size(), 1);
    QVERIFY2(window.refusals[0].contains(dir.path()), qPrintable(window.refusals[0]));
    QCOMPARE(window.field->text(), QString());
}

void SourceDropTest::dragThatCanOnlyMoveIsNotLetIn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(file, patternBytes(100)));
    DropWindow window;
    const std::unique_ptr<QMimeData> data(filesData({file}));
    // The label takes no drops, so the answer has to come from the window itself.
    const DropResult result = dragAndDrop(window.label, *data, Qt::MoveAction);
    QVERIFY(!result.entered);
    QCOMPARE(window.sources, QStringList());
    QCOMPARE(window.refusals, QStringList());
    QVERIFY(QFile::exists(file));
}

void SourceDropTest::textIsLeftToTheFields()
{
    DropWindow window;
    QMimeData data;
    data.setText(QStringLiteral("holiday.avi"));
    const DropResult result = dragAndDrop(window.field, data, Qt::CopyAction);
    // A taken drop implies an accepted enter, as dragAndDrop sends no drop otherwise.
    QVERIFY(result.dropped);
    QCOMPARE(window.field->text(), QStringLiteral("holiday.avi"));
    QCOMPARE(window.sources, QStringList());
    QCOMPARE(window.refusals, QStringList());
}

void SourceDropTest::dropOnAnotherWindowIsLeftAlone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(file, patternBytes(100)));
    DropWindow window;
    QWidget other;
    auto* otherField = new QLineEdit(&other);
    const std::unique_ptr<QMimeData> data(filesData({file}));
    // What the other field does with the file is left open; the test concerns only the first
    // window's lists.
    dragAndDrop(otherField, *data, Qt::CopyAction);
    QCOMPARE(window.sources, QStringList());
    QCOMPARE(window.refusals, QStringList());
}

void SourceDropTest::windowTakesADroppedFileAndLogsARefusal()
{
    WorkingFolder folder;
    const QString file = folder.dir.filePath(QStringLiteral("card.img"));
    QVERIFY(writeFile(file, patternBytes(100)));
    auto form = folder.showWindow();
    QVERIFY(form->acceptDrops());

    const std::unique_ptr<QMimeData> fileData(filesData({file}));
    QVERIFY(dragAndDrop(controls(*form).edFileName, *fileData, Qt::CopyAction | Qt::MoveAction)
                .dropped);
    QCOMPARE(controls(*form).edFileName->text(), file);

    const std::unique_ptr<QMimeData> folderData(filesData({folder.dir.path()}));
    QVERIFY(!dragAndDrop(controls(*form).Memo, *folderData, Qt::CopyAction).dropped);
    // The refused folder leaves the source chosen by the earlier drop in place.
    QCOMPARE(controls(*form).edFileName->text(), file);
    const QStringList log = controls(*form).Memo->toPlainText().split(QLatin1Char('\n'));
    // The log may hold earlier lines, so only its last is compared. The expected sentence comes
    // from judge, whose wording takesOneFileOrDisk checks.
    QCOMPARE(log.last(), SourceDrop::judge({QUrl::fromLocalFile(folder.dir.path())}).refusal);
}

// Widgets need a QApplication, which QTEST_MAIN creates before it runs the tests.
QTEST_MAIN(SourceDropTest)
#include "tst_source_drop.moc"
