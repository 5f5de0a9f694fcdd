#include "damaged_media.h"
#include "io_error.h"
#include "loop_device.h"
#include "map_truth.h"
#include "mapfile.h"
#include "rescue.h"
#include "rescue_window.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

namespace {

// Checks an image of a damaged disk sector by sector against the truth: every readable sector
// is in the image at its offset, and the map says bad for exactly the sectors that are not,
// which are zeros in the image. The loop device reads its file directly, so only the sectors
// that hold bad bytes fail.
QString imageDisagreement(const QByteArray& image, const QByteArray& truth, const RescueMap& map,
    const QList<DamagedMedia::Range>& bad, int sector)
{
    return rescueDisagreement(map, image, SourceTruth(truth, bad, sector), sector);
}

} // namespace

class DiskRescueTest : public QObject
{
    Q_OBJECT

private slots:
    void imagesADamagedDisk_data();
    void imagesADamagedDisk();
    void imagesADiskThroughTheWindow();
    void refusesWhatIsNoFileOrDisk_data();
    void refusesWhatIsNoFileOrDisk();
    void refusesToWriteIntoTheFileBehindTheDisk_data();
    void refusesToWriteIntoTheFileBehindTheDisk();
    void windowRefusesToWriteIntoTheFileBehindTheDisk();
};

void DiskRescueTest::imagesADamagedDisk_data()
{
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("blockSize");
    QTest::newRow("512-byte sectors, 64 KiB blocks") << 512 << 65536;
    QTest::newRow("512-byte sectors, 1000 bytes rounded to 1024") << 512 << 1000;
    QTest::newRow("4096-byte sectors, 1 MiB blocks") << 4096 << 1048576;
}

void DiskRescueTest::imagesADamagedDisk()
{
    QFETCH(int, sector);
    QFETCH(int, blockSize);
    QTemporaryDir dir;
    const qint64 size = 4 * 1048576;
    const QByteArray truth = patternBytes(size, 31);
    QVERIFY(writeFile(dir.filePath("card"), truth));
    const QList<DamagedMedia::Range> bad {{70000, 10}, {1500000, 40000}};
    DamagedMedia media(dir.path(), dir.filePath("card"), bad);
    REQUIRE_DAMAGED_MEDIA(media);
    LoopDevice loop(media.path(), sector);
    REQUIRE_LOOP_DEVICE(loop);

    const std::string copyPath
        = Rescue::copyPathFor(dir.path().toStdString(), loop.path().toStdString());
    QCOMPARE(QString::fromStdString(copyPath), dir.filePath(loop.name() + ".img"));
    Rescue rescue;
    rescue.open({loop.path().toStdString(), copyPath, blockSize, false});
    QCOMPARE(rescue.sectorSize(), sector);
    QCOMPARE(rescue.blockSize() % sector, 0);
    if (blockSize % sector != 0)
        QCOMPARE(rescue.notes().size(), 1u);
    while (rescue.step()) { }
    rescue.finish();
    const QString wrong = imageDisagreement(
        readFile(QString::fromStdString(copyPath)), truth, rescue.map(), bad, sector);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // The map names the disk, and says what the image holds.
    const Mapfile saved = mapfile::read(rescue.mapPath());
    QVERIFY(saved.map == rescue.map());
    QVERIFY(std::find(saved.comments.begin(), saved.comments.end(),
                "Device size: " + std::to_string(size))
        != saved.comments.end());
}

void DiskRescueTest::imagesADiskThroughTheWindow()
{
    RescueWindow window;
    const qint64 size = 2 * 1048576;
    const QByteArray truth = patternBytes(size, 32);
    QVERIFY(writeFile(window.dir.filePath("card"), truth));
    const QList<DamagedMedia::Range> bad {{300000, 5000}};
    DamagedMedia media(window.dir.path(), window.dir.filePath("card"), bad);
    REQUIRE_DAMAGED_MEDIA(media);
    LoopDevice loop(media.path(), 512);
    REQUIRE_LOOP_DEVICE(loop);

    window.controls().edFileName->setText(loop.path());
    window.controls().btStart->click();
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");
    QVERIFY2(window.sink.errors.isEmpty(), qPrintable(window.sink.errors.join('\n')));
    const QString imagePath = window.rescued(loop.name() + ".img");
    QVERIFY(window.controls().Memo->toPlainText().contains("Destination file:" + imagePath));
    const Mapfile saved = mapfile::read((imagePath + ".map").toStdString());
    const QString wrong = imageDisagreement(readFile(imagePath), truth, saved.map, bad, 512);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QCOMPARE(saved.currentStatus, RescuePhase::finished);
}

void DiskRescueTest::refusesWhatIsNoFileOrDisk_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("says");
    QTest::newRow("a character device") << "/dev/zero"
                                        << "it is a character device";
    QTest::newRow("a folder") << "/tmp"
                              << "folder";
}

void DiskRescueTest::refusesWhatIsNoFileOrDisk()
{
    QFETCH(QString, source);
    QFETCH(QString, says);
    QTemporaryDir dir;
    Rescue rescue;
    try {
        rescue.open({source.toStdString(), dir.filePath("copy").toStdString(), 4096, true});
        QFAIL("The source was taken");
    } catch (const IoError& error) {
        QVERIFY2(QString::fromLocal8Bit(error.what()).contains(says), error.what());
    }
    // Nothing was created.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void DiskRescueTest::refusesToWriteIntoTheFileBehindTheDisk_data()
{
    QTest::addColumn<QString>("attached"); // the file the loop device is attached to
    QTest::addColumn<QString>("behind"); // its name once the rescue begins
    QTest::addColumn<QString>("link"); // a second name of it (a hard link), or none
    QTest::addColumn<QString>("copy");
    QTest::addColumn<QString>("written"); // the path the rescue would write that is the file
    QTest::newRow("the copy") << "disk.img"
                              << "disk.img"
                              << ""
                              << "disk.img"
                              << "disk.img";
    QTest::newRow("the map") << "copy.map"
                             << "copy.map"
                             << ""
                             << "copy"
                             << "copy.map";
    QTest::newRow("the map of the used space") << "copy.used.map"
                                               << "copy.used.map"
                                               << ""
                                               << "copy"
                                               << "copy.used.map";
    QTest::newRow("where an earlier map is kept") << "copy.map.bak"
                                                  << "copy.map.bak"
                                                  << ""
                                                  << "copy"
                                                  << "copy.map.bak";
    // sysfs still names the file as it was attached: only the kernel's own record knows it.
    QTest::newRow("the copy, the file renamed since") << "attached.img"
                                                      << "disk.img"
                                                      << ""
                                                      << "disk.img"
                                                      << "disk.img";
    QTest::newRow("the copy, another name of the file") << "disk.img"
                                                        << "disk.img"
                                                        << "copy"
                                                        << "copy"
                                                        << "copy";
}

// A disk that reads a file (a loop device) must never have its copy or a map written over that
// file: the copy would empty what is being rescued. Files are known by device and inode, however
// they are named; the refusal comes before anything is created.
void DiskRescueTest::refusesToWriteIntoTheFileBehindTheDisk()
{
    QFETCH(QString, attached);
    QFETCH(QString, behind);
    QFETCH(QString, link);
    QFETCH(QString, copy);
    QFETCH(QString, written);
    QTemporaryDir dir;
    const QByteArray truth = patternBytes(1048576, 33);
    QVERIFY(writeFile(dir.filePath(attached), truth));
    LoopDevice loop(dir.filePath(attached), 512);
    REQUIRE_LOOP_DEVICE(loop);
    if (behind != attached)
        QVERIFY(QFile::rename(dir.filePath(attached), dir.filePath(behind)));
    if (!link.isEmpty())
        QCOMPARE(::link(QFile::encodeName(dir.filePath(behind)).constData(),
                     QFile::encodeName(dir.filePath(link)).constData()),
            0);
    const QStringList before = QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);

    Rescue rescue;
    try {
        rescue.open({loop.path().toStdString(), dir.filePath(copy).toStdString(), 65536, true});
        QFAIL("The rescue began");
    } catch (const IoError& error) {
        QCOMPARE(QString::fromLocal8Bit(error.what()),
            QStringLiteral("Cannot rescue \"%1\" into \"%2\": \"%3\" is the file that \"%1\" reads "
                           "its bytes from, and writing there would destroy what is being "
                           "rescued; choose another destination.")
                .arg(loop.path(), dir.filePath(copy), dir.filePath(written)));
    }
    QCOMPARE(readFile(dir.filePath(behind)), truth);
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
}

// The window names a disk's copy after the disk: a file of that name that the disk reads is
// refused in one sentence, and stays as it was.
void DiskRescueTest::windowRefusesToWriteIntoTheFileBehindTheDisk()
{
    RescueWindow window;
    const QByteArray truth = patternBytes(1048576, 34);
    QVERIFY(writeFile(window.dir.filePath("card"), truth));
    LoopDevice loop(window.dir.filePath("card"), 512);
    REQUIRE_LOOP_DEVICE(loop);
    const QString imagePath = window.rescued(loop.name() + ".img");
    QVERIFY(QFile::rename(window.dir.filePath("card"), imagePath));

    window.controls().edFileName->setText(loop.path());
    window.click();
    QCOMPARE(window.sink.errors,
        QStringList(
            QStringLiteral("Cannot rescue \"%1\" into \"%2\": \"%2\" is the file that \"%1\" "
                           "reads its bytes from, and writing there would destroy what is "
                           "being rescued; choose another destination.")
                .arg(loop.path(), imagePath)));
    QCOMPARE(window.sink.questions, QStringList());
    QCOMPARE(readFile(imagePath), truth);
    QCOMPARE(QDir(window.rescued()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList(loop.name() + ".img"));
}

QTEST_MAIN(DiskRescueTest)
#include "tst_disk_rescue.moc"
