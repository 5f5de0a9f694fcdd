#include "damaged_media.h"
#include "every_step_shown.h"
#include "file_size_limit.h"
#include "gauge.h"
#include "map_truth.h"
#include "mapfile.h"
#include "recording_sink.h"
#include "rescue_window.h"
#include "run_log_lines.h"
#include "spin_edit.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Records each new value a widget showed when it was painted. The window paints what changed
// around the rescue map as one area, so a label may be painted again, unchanged, along with its
// neighbours; only a paint that shows something new is a value shown.
class PaintRecorder : public QObject
{
public:
    PaintRecorder(QWidget* widget, std::function<QString()> shown)
        : shown_(std::move(shown))
        , last_(shown_())
    {
        widget->installEventFilter(this);
    }
    QStringList painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && shown_() != last_) {
            last_ = shown_();
            painted << last_;
        }
        return false;
    }

private:
    std::function<QString()> shown_;
    QString last_;
};

// The real window (RescueWindow), showing every block before the next one, with the C
// locale's numbers.
struct Window : RescueWindow
{
    Window()
    {
        form->setStepHook(everyStepShown(*form));
        form->setRegionalFormats(RegionalFormats(QLocale::c()));
    }
};

} // namespace

class CopyWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void writesTheRunLog_data();
    void writesTheRunLog();
    void showsProgressAsItChanges();
    void showsTheErrorCountInRed();
    void secondCopyStartingOnTheShownBlockLeavesItAlone();
    void aFirstReadThatWaitsLeavesTheShownBlockAlone();
    void stopsAfterTheBlockInWhichStopWasClicked();
    void clearDuringACopyEmptiesTheLog();
    void aSecondClickWithTheStopDoesNotStartAnotherCopy();
    void saysWhyASourceCannotStart_data();
    void saysWhyASourceCannotStart();
    void rescuesASourceWhoseNameIsNotText_data();
    void rescuesASourceWhoseNameIsNotText();
    void reportsAFailureAndRecoversInTwoClicks();
    void reportsAWriteThatFails();
    void refusesToCopyTheSourceOntoItself_data();
    void refusesToCopyTheSourceOntoItself();
    void neverUsesABlockLargerThanTheBuffer();
    void rescuesADamagedFile_data();
    void rescuesADamagedFile();
    void countsAnUnreadableSourceInBlocks();
    void goesBackOverFailedBlocksSectorBySector();
    void answersWhileAReadKeepsTheCopyWaiting_data();
    void answersWhileAReadKeepsTheCopyWaiting();
    void showsTheRateAndTimeLeft();
};

void CopyWindowTest::writesTheRunLog_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("kilobytes");
    QTest::addColumn<QString>("bufferLine");
    QTest::addColumn<QString>("datePattern");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("rescuedLine");
    QTest::newRow("C, default block")
        << "C" << 100 << true << "Buffer size:102400 bytes (100.00 kb.)"
        << "\\d{1,2} [A-Z][a-z]{2} \\d{4}( \\d\\d:\\d\\d:\\d\\d)?"
        << "\\." << 250000 << "Rescued: 250000 bytes (100.00%)";
    // A thousand one-byte blocks: the fewest for which the bytes rescued are written with a
    // group separator and the block count without one. Each block is shown before the next.
    QTest::newRow("decimal comma, one byte")
        << "de_DE" << 1 << false << "Buffer size:1 bytes (0,00 kb.)"
        << "\\d\\d\\.\\d\\d\\.\\d\\d( \\d\\d:\\d\\d:\\d\\d)?"
        << "," << 1000 << "Rescued: 1.000 bytes (100,00%)";
}

void CopyWindowTest::writesTheRunLog()
{
    QFETCH(QString, locale);
    QFETCH(int, count);
    QFETCH(bool, kilobytes);
    QFETCH(QString, bufferLine);
    QFETCH(QString, datePattern);
    QFETCH(QString, separator);
    QFETCH(int, size);
    QFETCH(QString, rescuedLine);
    Window window;
    window.form->setRegionalFormats(RegionalFormats(QLocale(locale)));
    const QByteArray source = patternBytes(size);
    window.makeSource("video.avi", source);
    window.setBlock(count, kilobytes);
    window.click();

    const QStringList log = window.log();
    const qint64 blocks = size / (kilobytes ? count * 1024 : count);
    QCOMPARE(withoutTimes(log),
        (QStringList {bufferLine,
            "Destination file:" + window.dir.filePath("rescued") + "/video.avi", "Start time:T",
            QStringLiteral("Total file size=%1 blocks").arg(blocks), "End time:T",
            "Total COPY TIME=T", "Average rate:T", rescuedLine,
            "Nothing was lost: every byte was rescued.", "-------------------------------", ""}));
    const QRegularExpression dateTime("^" + datePattern + "$");
    QVERIFY2(dateTime.match(log[2].mid(11)).hasMatch(), qPrintable(log[2]));
    QVERIFY2(dateTime.match(log[4].mid(9)).hasMatch(), qPrintable(log[4]));
    const QRegularExpression minutes("^Total COPY TIME= *\\d+" + separator + "\\d\\d min\\.$");
    QVERIFY2(minutes.match(log[5]).hasMatch(), qPrintable(log[5]));
    const QRegularExpression rate("^Average rate: \\d+" + separator + "\\d MB/s$");
    QVERIFY2(rate.match(log[6]).hasMatch(), qPrintable(log[6]));
    QCOMPARE(window.copied("video.avi"), source);
    QCOMPARE(window.sink.beeps, 1);
    QVERIFY(window.sink.errors.isEmpty());
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    QCOMPARE(window.controls().btStart->toolTip(), QStringLiteral("START copy"));
}

void CopyWindowTest::showsProgressAsItChanges()
{
    Window window;
    const QByteArray source = patternBytes(250);
    window.makeSource("small", source);
    window.setBlock(100, false);
    PaintRecorder block(window.controls().lbcr, [&] { return window.controls().lbcr->text(); });
    PaintRecorder bar(window.controls().pie, [&] { return window.controls().pie->text(); });
    PaintRecorder errors(window.controls().lberr, [&] { return window.controls().lberr->text(); });
    window.click();

    // Block numbers 1, 2, 2, 3: the third block leaves the label alone.
    QCOMPARE(block.painted, (QStringList {"1 | ", "2 | ", "3 | "}));
    // Percentages 50, 100, 100, 150: the bar shows 100 from the second block on.
    QCOMPARE(bar.painted, (QStringList {"50%", "100%"}));
    QCOMPARE(window.form->lastBlock, 3);
    QCOMPARE(window.form->lastPercent, 150);
    QCOMPARE(window.controls().pie->progress(), 100);
    // No error, so the error label was never redrawn.
    QCOMPARE(errors.painted, QStringList());
    QCOMPARE(window.controls().lberr->text(), QStringLiteral("0"));
    QCOMPARE(window.copied("small"), source);
}

void CopyWindowTest::showsTheErrorCountInRed()
{
    Window window;
    const auto hasRed = [](QWidget* widget) {
        const QImage image = widget->grab().toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80)
                    return true;
            }
        }
        return false;
    };
    window.makeSource("small", patternBytes(250));
    window.setBlock(100, false);
    window.click();
    QVERIFY(hasRed(window.controls().lberr));
    QVERIFY(!hasRed(window.controls().lbcr));
}

void CopyWindowTest::secondCopyStartingOnTheShownBlockLeavesItAlone()
{
    Window window;
    window.setBlock(100, false);
    window.makeSource("short", patternBytes(50)); // ends on block number 1
    window.click();
    QCOMPARE(window.controls().lbcr->text(), QStringLiteral("1 | "));
    // A source shorter than one block is done once read.
    QCOMPARE(window.controls().pie->progress(), 100);

    window.makeSource("longer", patternBytes(250));
    PaintRecorder block(window.controls().lbcr, [&] { return window.controls().lbcr->text(); });
    window.click();
    QCOMPARE(block.painted, (QStringList {"2 | ", "3 | "}));
}

// The window looks at the copy many times while the first read of the next one waits: the block
// it shows stays the last one of the copy before until a block is read.
void CopyWindowTest::aFirstReadThatWaitsLeavesTheShownBlockAlone()
{
    Window window;
    window.setBlock(4, true);
    window.makeSource("short", patternBytes(4000)); // ends on block number 1
    window.click();
    QCOMPARE(window.controls().lbcr->text(), QStringLiteral("1 | "));

    QVERIFY(writeFile(window.dir.filePath("image"), patternBytes(3 * 4096, 5)));
    DamagedMedia media(window.dir.path(), window.dir.filePath("image"), {}, 300);
    REQUIRE_DAMAGED_MEDIA(media);
    window.controls().edFileName->setText(media.path());
    PaintRecorder block(window.controls().lbcr, [&] { return window.controls().lbcr->text(); });
    window.click();
    QCOMPARE(block.painted, (QStringList {"2 | ", "3 | "}));
}

void CopyWindowTest::stopsAfterTheBlockInWhichStopWasClicked()
{
    Window window;
    const QByteArray source = patternBytes(1000);
    window.makeSource("source", source);
    window.setBlock(100, false);
    // Posted before the first block is shown, so handled before the second block begins.
    QMetaObject::invokeMethod(window.controls().btStart, &QPushButton::click, Qt::QueuedConnection);
    window.click();

    QCOMPARE(window.copied("source"), source.left(100));
    QCOMPARE(withoutTimes(window.log()).mid(4),
        (QStringList {"End time:T", "Total COPY TIME=T", "Average rate:T",
            "Rescued: 100 bytes (10.00%)", "Not rescued: 900 bytes in 1 area", "Areas not rescued:",
            "  bytes 100 to 999 (900 bytes)", "-------------------------------", ""}));
    QCOMPARE(window.sink.beeps, 1);
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    QCOMPARE(window.controls().btStart->toolTip(), QStringLiteral("START copy"));
    QCOMPARE(window.controls().lbcr->text(), QStringLiteral("1 | "));
}

void CopyWindowTest::clearDuringACopyEmptiesTheLog()
{
    Window window;
    window.controls().Memo->setPlainText("earlier line");
    window.makeSource("source", patternBytes(1000));
    window.setBlock(100, false);
    QTimer::singleShot(0, window.controls().clear1, &QAction::trigger);
    window.click();
    // The clear comes while the rescue opens: what it found there is said after it.
    QCOMPARE(withoutTimes(window.log()),
        (QStringList {"Total file size=10 blocks", "End time:T", "Total COPY TIME=T",
            "Average rate:T", "Rescued: 1000 bytes (100.00%)",
            "Nothing was lost: every byte was rescued.", "-------------------------------", ""}));
    QCOMPARE(window.copied("source"), readFile(window.dir.filePath("source")));
}

void CopyWindowTest::aSecondClickWithTheStopDoesNotStartAnotherCopy()
{
    Window window;
    const QByteArray source = patternBytes(1000);
    window.makeSource("source", source);
    window.setBlock(100, false);
    // Stop, then Start again, both handled before the loop sees the stop.
    QMetaObject::invokeMethod(
        window.form.get(),
        [&] {
            window.controls().btStart->click();
            window.controls().btStart->click();
        },
        Qt::QueuedConnection);
    window.click();
    QCOMPARE(window.log().filter(QRegularExpression("^Buffer size:")).size(), 1);
    QCOMPARE(window.log().filter(QRegularExpression("^End time:")).size(), 1);
    QCOMPARE(window.sink.beeps, 1);
    QVERIFY(window.sink.errors.isEmpty());
    QCOMPARE(window.copied("source"), source.left(100));
    QVERIFY(!window.form->isCopying());
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
}

void CopyWindowTest::saysWhyASourceCannotStart_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("no such file") << "missing"
                                  << "Cannot open \"%1\" for reading: No such file or directory";
    QTest::newRow("a folder") << "rescued"
                              << "Cannot rescue \"%1\": it is a folder, not a file or a disk. "
                                 "Choose a file or a disk.";
    QTest::newRow("empty") << ""
                           << "Nothing to rescue: choose a file or a disk first.";
}

void CopyWindowTest::saysWhyASourceCannotStart()
{
    QFETCH(QString, source);
    QFETCH(QString, sentence);
    Window window;
    const QString path = source.isEmpty() ? source : window.dir.filePath(source);
    window.controls().edFileName->setText(path);
    window.click();
    QCOMPARE(window.controls().Memo->toPlainText(), sentence.arg(path));
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    QCOMPARE(window.controls().btStart->toolTip(), QStringLiteral("Start copy"));
    QCOMPARE(window.sink.beeps, 0);
    QVERIFY(window.sink.errors.isEmpty());
}

void CopyWindowTest::rescuesASourceWhoseNameIsNotText_data()
{
    QTest::addColumn<bool>("asBytes"); // given as bytes (the command line), else as shown text
    QTest::newRow("from the command line") << true;
    QTest::newRow("as a dialog or a drop gives it") << false;
}

// A name written on an old FAT card in Latin-1 is no valid UTF-8: the field shows it with a
// replacement character, and Start still opens the file it names.
void CopyWindowTest::rescuesASourceWhoseNameIsNotText()
{
    QFETCH(bool, asBytes);
    Window window;
    const QByteArray name("caf\xe9.bin");
    const QByteArray path = QFile::encodeName(window.dir.path()) + '/' + name;
    const QByteArray source = patternBytes(3000);
    {
        QFile file(QFile::decodeName(path));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QVERIFY(file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
        QCOMPARE(file.write(source), source.size());
    }
    if (asBytes)
        window.form->setSourcePath(path);
    else
        window.controls().edFileName->setText(QFile::decodeName(path));
    QVERIFY(window.controls().edFileName->text().contains(QChar::ReplacementCharacter));
    window.click();

    QCOMPARE(window.sink.errors, QStringList());
    const QByteArray copyPath = QFile::encodeName(window.dir.filePath("rescued")) + '/' + name;
    QFile copy;
    const int fd = ::open(copyPath.constData(), O_RDONLY);
    QVERIFY2(fd >= 0, copyPath.constData());
    QVERIFY(copy.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QCOMPARE(copy.readAll(), source);
    QCOMPARE(window.log().filter(QRegularExpression("^Nothing was lost")).size(), 1);
}

void CopyWindowTest::reportsAFailureAndRecoversInTwoClicks()
{
    Window window;
    const QByteArray source = patternBytes(3000);
    window.makeSource("source", source);
    window.controls().edDestFile->setText(window.dir.filePath("missing"));
    const int descriptors = openDescriptors();
    window.click();

    QCOMPARE(window.sink.errors,
        QStringList {"Cannot create \"" + window.dir.filePath("missing/source")
            + "\": No such file or directory"});
    QCOMPARE(withoutTimes(window.log()),
        (QStringList {"Buffer size:102400 bytes (100.00 kb.)",
            "Destination file:" + window.dir.filePath("missing/source"), "Start time:T"}));
    QCOMPARE(window.sink.beeps, 0);
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Stop"));
    QCOMPARE(window.controls().btStart->toolTip(), QStringLiteral("STOP copy"));
    QCOMPARE(openDescriptors(), descriptors); // the source is closed again

    // The first click only resets the caption.
    window.click();
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    QCOMPARE(window.controls().btStart->toolTip(), QStringLiteral("STOP copy"));
    QCOMPARE(window.log().size(), 3);

    // The next one starts afresh.
    window.controls().edDestFile->setText(window.dir.filePath("rescued"));
    window.click();
    QCOMPARE(window.log().size(), 3 + 11);
    QCOMPARE(window.copied("source"), source);
    QCOMPARE(window.sink.errors.size(), 1);
    QCOMPARE(openDescriptors(), descriptors);
}

void CopyWindowTest::reportsAWriteThatFails()
{
    Window window;
    window.makeSource("source", patternBytes(300000));
    QVERIFY(QDir(window.dir.path()).mkdir("full"));
    window.controls().edDestFile->setText(window.dir.filePath("full"));
    const int descriptors = openDescriptors();
    {
        // The copy can take its first block, then no more.
        FileSizeLimit limit(150000);
        QVERIFY(limit.isSet());
        window.click();
    }

    QCOMPARE(window.sink.errors,
        QStringList {
            "Cannot write to \"" + window.dir.filePath("full/source") + "\": File too large"});
    QCOMPARE(withoutTimes(window.log()),
        (QStringList {"Buffer size:102400 bytes (100.00 kb.)",
            "Destination file:" + window.dir.filePath("full/source"), "Start time:T",
            "Total file size=2 blocks"}));
    QCOMPARE(window.sink.beeps, 0);
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Stop"));
    QCOMPARE(openDescriptors(), descriptors); // both files closed
}

void CopyWindowTest::refusesToCopyTheSourceOntoItself_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("another spelling") << "./rescued/../rescued/.";
    QTest::newRow("through a linked folder") << "link";
}

void CopyWindowTest::refusesToCopyTheSourceOntoItself()
{
    QFETCH(QString, folder);
    Window window;
    QVERIFY(QFile::link(window.dir.filePath("rescued"), window.dir.filePath("link")));
    const QByteArray source = patternBytes(300000);
    const QString sourcePath = window.dir.filePath("rescued/video.avi");
    QVERIFY(writeFile(sourcePath, source));
    window.controls().edFileName->setText(sourcePath);
    window.controls().edDestFile->setText(window.dir.filePath(folder));
    window.click();

    QCOMPARE(window.sink.errors.size(), 1);
    QVERIFY2(window.sink.errors[0].contains("that is the source file itself"),
        qPrintable(window.sink.errors[0]));
    QVERIFY(window.sink.errors[0].contains(sourcePath));
    QCOMPARE(readFile(sourcePath), source);
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Stop"));
    QCOMPARE(window.sink.beeps, 0);
}

void CopyWindowTest::neverUsesABlockLargerThanTheBuffer()
{
    Window window;
    const QByteArray source = patternBytes(3 * 1048576 + 5);
    window.makeSource("big", source);
    // Typed and never left: the field still holds 5000.
    window.controls().seBuf->findChild<QLineEdit*>()->setText("5000");
    QCOMPARE(window.controls().seBuf->value(), 5000);
    window.click();
    QCOMPARE(window.log()[0], QStringLiteral("Buffer size:1048576 bytes (1024.00 kb.)"));
    QCOMPARE(window.copied("big"), source);
}

void CopyWindowTest::rescuesADamagedFile_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("kilobytes");
    QTest::newRow("default 100 KiB") << 100 << true;
    QTest::newRow("1000 bytes") << 1000 << false;
}

void CopyWindowTest::rescuesADamagedFile()
{
    QFETCH(int, count);
    QFETCH(bool, kilobytes);
    Window window;
    const qint64 size = 2 * 1048576 + 4321;
    const QByteArray image = patternBytes(size, 5);
    QVERIFY(writeFile(window.dir.filePath("image"), image));
    DamagedMedia media(window.dir.path(), window.dir.filePath("image"),
        {{5000, 10}, {700000, 300000}, {size - 100, 100}});
    REQUIRE_DAMAGED_MEDIA(media);
    window.controls().edFileName->setText(media.path());
    window.setBlock(count, kilobytes);
    window.controls().cbTrim->setChecked(false); // the block pass alone
    PaintRecorder errors(window.controls().lberr, [&] { return window.controls().lberr->text(); });
    window.click();

    const int blockSize = kilobytes ? count * 1024 : count;
    // Readable blocks are the source's; a failed one holds zeros from its bad page on.
    qint64 failedBlocks = 0;
    const QString wrong = copyDisagreement(
        window.copied("nbd"), SourceTruth(image, media), blockSize, &failedBlocks);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QStringList counts;
    for (qint64 count = 1; count <= failedBlocks; ++count)
        counts << QString::number(count);
    QCOMPARE(window.form->shownSnapshot().failedBlocks, counts.size());
    QCOMPARE(window.controls().lberr->text(), counts.last());
    // Every new count was shown, each once.
    QCOMPARE(errors.painted, counts);
    QCOMPARE(window.sink.beeps, 1);
    QVERIFY(window.sink.errors.isEmpty());
}

// A source that cannot be read at all, with the used space first: the look at its filesystems
// reads its start and its end before the block pass reads every block, yet the strip counts
// each block of the user's size once. 1 MiB in blocks of 100 KiB is ten blocks and a short one.
void CopyWindowTest::countsAnUnreadableSourceInBlocks()
{
    Window window;
    const qint64 size = 1048576;
    QVERIFY(writeFile(window.dir.filePath("image"), patternBytes(size, 9)));
    DamagedMedia media(window.dir.path(), window.dir.filePath("image"), {{0, size}});
    REQUIRE_DAMAGED_MEDIA(media);
    window.controls().edFileName->setText(media.path());
    window.setBlock(100, true);
    window.controls().cbUsedFirst->setChecked(true);
    window.controls().cbTrim->setChecked(false);
    PaintRecorder errors(window.controls().lberr, [&] { return window.controls().lberr->text(); });
    window.click();

    QCOMPARE(window.form->shownSnapshot().failedBlocks, 11);
    QCOMPARE(window.controls().lberr->text(), QStringLiteral("11"));
    QCOMPARE(window.controls().lbcr->text(), QStringLiteral("11 | "));
    QVERIFY(!errors.painted.isEmpty());
    QCOMPARE(errors.painted.last(), QStringLiteral("11"));
    QCOMPARE(window.copied("nbd"), QByteArray(size, '\0'));
    QVERIFY(window.sink.errors.isEmpty());
}

// After the block pass the window says which stage runs, and the log what each rescued.
void CopyWindowTest::goesBackOverFailedBlocksSectorBySector()
{
    Window window;
    window.form->setStepHook({});
    const qint64 size = 2 * 1048576;
    const QByteArray image = patternBytes(size, 6);
    QVERIFY(writeFile(window.dir.filePath("image"), image));
    // Reads take 20 ms each, so that the stages last long enough to be seen.
    DamagedMedia media(window.dir.path(), window.dir.filePath("image"), {{500000, 20000}}, 20);
    REQUIRE_DAMAGED_MEDIA(media);
    window.controls().edFileName->setText(media.path());
    window.setBlock(1024, true);
    window.controls().seRetries->setValue(2);
    QStringList shown;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, [&] {
        const QString text = window.controls().lbrate->text().section(QLatin1Char(':'), 0, 0);
        if (!text.isEmpty() && (shown.isEmpty() || shown.last() != text))
            shown << text;
    });
    watcher.start(5);
    window.controls().btStart->click();
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");
    watcher.stop();

    // Trimming reads back from the failed block's end, page by page: long enough to be seen.
    QVERIFY2(shown.contains("Trimming"), qPrintable(shown.join(" / ")));
    // The red count stays the block pass's: one block of 1 MiB failed.
    QCOMPARE(window.controls().lberr->text(), QStringLiteral("1"));
    const QStringList log = window.log();
    QVERIFY(log.contains(
        QRegularExpression("^Trimming \\(sectors of 4096 bytes\\): [0-9,]+ bytes rescued$")));
    QVERIFY(log.contains(QRegularExpression("^Scraping: [0-9,]+ bytes rescued$")));
    QVERIFY(log.contains("Retry 1 of 2: 0 bytes rescued"));
    QVERIFY(log.contains("Retry 2 of 2: 0 bytes rescued"));
    // Every readable page is in the copy.
    const QString wrong
        = readableCopyDisagreement(window.copied("nbd"), SourceTruth(image, media), 4096);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// Every read of this source keeps the copy waiting 1.5 s. The window answers all the while,
// says that the source keeps it waiting, and takes a stop at once.
void CopyWindowTest::answersWhileAReadKeepsTheCopyWaiting_data()
{
    QTest::addColumn<bool>("throughUring"); // else through pread, as where io_uring is refused
    QTest::newRow("reads through io_uring") << true;
    QTest::newRow("reads through pread") << false;
}

void CopyWindowTest::answersWhileAReadKeepsTheCopyWaiting()
{
    QFETCH(bool, throughUring);
    if (!throughUring)
        qputenv("OMBRIX_NO_IO_URING", "1");
    const auto restore = qScopeGuard([] { qunsetenv("OMBRIX_NO_IO_URING"); });
    Window window;
    window.form->setStepHook({});
    const qint64 size = 1024 * 1024;
    QVERIFY(writeFile(window.dir.filePath("image"), patternBytes(size, 4)));
    DamagedMedia media(window.dir.path(), window.dir.filePath("image"), {}, 1500);
    REQUIRE_DAMAGED_MEDIA(media);
    window.controls().edFileName->setText(media.path());
    window.setBlock(4, true);

    // A timer of the window's thread notes the longest time the window left it waiting.
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });
    // From the moment the copy is under way on its worker.
    window.controls().btStart->click();
    clock.start();
    ticker.start();
    QVERIFY(window.form->isCopying());
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Stop"));
    QTRY_VERIFY_WITH_TIMEOUT(
        window.controls().lbrate->text().startsWith("waiting for the source: 1 s at 0"), 5000);
    // A page change and back, while the read still hangs.
    QTest::keyClick(window.controls().PageControl1->tabBar(), Qt::Key_Right);
    QCOMPARE(window.controls().PageControl1->currentWidget(), window.controls().TabSheet2);
    QTest::keyClick(window.controls().PageControl1->tabBar(), Qt::Key_Left);
    QVERIFY(window.form->isCopying());

    // Stop: shown at once. Through io_uring the read is left in the kernel and Start comes
    // back within a frame or two (a busy machine may take a few: well under the read's 1.5 s);
    // through pread the button waits for the read under way.
    QTest::mouseClick(window.controls().btStart, Qt::LeftButton);
    QCOMPARE(window.controls().btStart->text(), QStringLiteral("Start"));
    if (throughUring) {
        QTRY_VERIFY_WITH_TIMEOUT(!window.form->isCopying(), 750);
        QVERIFY(window.controls().btStart->isEnabled());
        ticker.stop();
        QVERIFY2(longestGap < windowAnswersWithinMs,
            qPrintable(QStringLiteral("%1 ms").arg(longestGap)));
        // The map claims only what the copy holds: the read left behind is not in it.
        const QByteArray copied = window.copied("nbd");
        const RescueMap map
            = mapfile::read(QFile::encodeName(window.dir.filePath("rescued/nbd.map")).toStdString())
                  .map;
        QCOMPARE(copied.left(map.bytes(BlockState::finished)),
            readFile(window.dir.filePath("image")).left(map.bytes(BlockState::finished)));
        QVERIFY(map.bytes(BlockState::finished) < size);
        return;
    }
    QVERIFY(!window.controls().btStart->isEnabled());
    QVERIFY(window.controls().btStart->toolTip().contains("read under way"));
    // The kernel reads ahead in several requests, each of which waits: the read may take long.
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");
    QVERIFY(window.controls().btStart->isEnabled());
    QCOMPARE(window.controls().btStart->toolTip(), QStringLiteral("START copy"));
    QCOMPARE(window.sink.beeps, 1);
    ticker.stop();

    qInfo("The window's longest time without answering its timer: %lld ms", longestGap);
    QVERIFY2(
        longestGap < windowAnswersWithinMs, qPrintable(QStringLiteral("%1 ms").arg(longestGap)));
    const QByteArray copied = window.copied("nbd");
    QVERIFY(copied.size() > 0 && copied.size() < size);
    QCOMPARE(copied, readFile(window.dir.filePath("image")).left(copied.size()));
}

void CopyWindowTest::showsTheRateAndTimeLeft()
{
    Window window;
    window.form->setStepHook({});
    const qint64 size = 8 * 1024 * 1024;
    QVERIFY(writeFile(window.dir.filePath("image"), patternBytes(size, 4)));
    // Every read of a block takes 200 ms: 0.3 MB/s, 26 s in all, one read at a time; with the
    // blocks read ahead several at once (about 512 KiB of them), about 3 s.
    DamagedMedia media(window.dir.path(), window.dir.filePath("image"), {}, 200);
    REQUIRE_DAMAGED_MEDIA(media);
    window.controls().edFileName->setText(media.path());
    window.setBlock(64, true);
    window.controls().btStart->click();
    const QRegularExpression rate("^\\d+\\.\\d MB/s, (\\d+) s left$");
    QTRY_VERIFY_WITH_TIMEOUT(rate.match(window.controls().lbrate->text()).hasMatch(), 5000);
    const int secondsLeft = rate.match(window.controls().lbrate->text()).captured(1).toInt();
    QVERIFY2(secondsLeft >= 1 && secondsLeft <= 40, qPrintable(window.controls().lbrate->text()));
    QTRY_VERIFY_WITH_TIMEOUT(!window.form->isCopying(), 60000);
    QCOMPARE(window.controls().lbrate->text(), QString());
    QCOMPARE(window.copied("nbd"), readFile(window.dir.filePath("image")));
}

QTEST_MAIN(CopyWindowTest)
#include "tst_copy_window.moc"
