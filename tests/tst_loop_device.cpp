/*
 * Checks that a loop device shows a file's bytes read-only with the sector size and caching asked
 * for, and that it is gone once its owner is destroyed, detaches it or dies. What LoopDevice
 * reports is held against sysfs and the device node. The program has two roles: main normally runs
 * the tests, but with crashVariable set it attaches a device, prints its name and kills itself.
 * The last test starts this same program in that second role.
 */
#include "loop_device.h"
#include "temporary_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Set in a child run of this program: attach a loop device over the file it names, print the
// device's name, and die at once, as a test that crashes would.
const char* const crashVariable = "OMBRIX_LOOP_DEVICE_THEN_DIE";

// Trims the line feed the kernel puts after a value, so the result compares with plain text such
// as "512". An attribute that cannot be opened gives an empty string, which equals none of the
// expected values.
QString sysfsAttribute(const QString& name, const QString& attribute)
{
    QFile file(QStringLiteral("/sys/block/%1/%2").arg(name, attribute));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                          : QString();
}

} // namespace

class LoopDeviceTest : public QObject
{
    Q_OBJECT

private slots:
    void attachesAReadOnlyDevice_data();
    void attachesAReadOnlyDevice();
    void detachesWhenItGoes();
    void detachesWhenTheTestProcessDies();
};

void LoopDeviceTest::attachesAReadOnlyDevice_data()
{
    QTest::addColumn<int>("sectorSize");
    QTest::addColumn<bool>("direct");
    QTest::newRow("512-byte sectors, direct") << 512 << true;
    QTest::newRow("4096-byte sectors, direct") << 4096 << true;
    QTest::newRow("512-byte sectors, cached") << 512 << false;
}

void LoopDeviceTest::attachesAReadOnlyDevice()
{
    QFETCH(int, sectorSize);
    QFETCH(bool, direct);
    QTemporaryDir dir;
    // 1 MiB is a whole number of sectors for both sizes, 2048 of 512 bytes or 256 of 4096, so no
    // tail of the file falls outside the device.
    const QByteArray bytes = patternBytes(1 << 20);
    QVERIFY(writeFile(dir.filePath("image"), bytes));
    LoopDevice loop(dir.filePath("image"), sectorSize,
        direct ? LoopDevice::Reads::Direct : LoopDevice::Reads::Cached);
    REQUIRE_LOOP_DEVICE(loop);
    QVERIFY(loop.path().startsWith("/dev/loop"));
    QVERIFY(
        LoopDevice::isAttached(loop.name(), QFileInfo(dir.filePath("image")).canonicalFilePath()));
    QCOMPARE(sysfsAttribute(loop.name(), "queue/logical_block_size"), QString::number(sectorSize));
    QCOMPARE(sysfsAttribute(loop.name(), "loop/dio"), QString(direct ? "1" : "0"));
    QCOMPARE(sysfsAttribute(loop.name(), "ro"), QString("1"));
    QCOMPARE(readFile(loop.path()), bytes);
    // Read-only even for root: a write fails, whether at the open or at the write.
    const int fd = ::open(QFile::encodeName(loop.path()).constData(), O_WRONLY);
    if (fd >= 0) {
        const QByteArray zeros(sectorSize, '\0');
        QCOMPARE(::pwrite(fd, zeros.constData(), zeros.size(), 0), ssize_t(-1));
        // A write to a block device may rest in the page cache, so a flush must also find nothing
        // that fails.
        QCOMPARE(::fsync(fd), 0);
        ::close(fd);
    }
    QCOMPARE(readFile(dir.filePath("image")), bytes);
}

void LoopDeviceTest::detachesWhenItGoes()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(1 << 20)));
    const QString file = QFileInfo(dir.filePath("image")).canonicalFilePath();
    // Declared outside the block so that the device can still be looked up after its object is
    // gone.
    QString name;
    {
        LoopDevice loop(dir.filePath("image"));
        REQUIRE_LOOP_DEVICE(loop);
        name = loop.name();
        // Held open by someone else at that moment: the kernel detaches once they close it.
        QFile reader(loop.path());
        QVERIFY(reader.open(QIODevice::ReadOnly));
        QVERIFY(LoopDevice::isAttached(name, file));
    }
    QVERIFY(!LoopDevice::isAttached(name, file));

    LoopDevice again(dir.filePath("image"));
    REQUIRE_LOOP_DEVICE(again);
    // Taken before the detach, which empties the path.
    const QString againName = again.name();
    QVERIFY(again.detach());
    QVERIFY(again.path().isEmpty());
    QVERIFY(!LoopDevice::isAttached(againName, file));
    QVERIFY(again.detach()); // again is harmless
}

void LoopDeviceTest::detachesWhenTheTestProcessDies()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(1 << 20)));
    const QString file = QFileInfo(dir.filePath("image")).canonicalFilePath();
    // Shows in this process first that a loop device can be had, and is detached before the child
    // attaches its own over the same file.
    LoopDevice probe(file);
    REQUIRE_LOOP_DEVICE(probe);
    probe.detach();

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(crashVariable), file);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    // QProcess reports death by a signal as a crash. A normal exit would mean the child never
    // reached its raise.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QString name = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    // If the child got no device it prints the reason in place of the name, and that reason
    // becomes the failure message.
    QVERIFY2(name.startsWith("loop"), qPrintable(name));
    // The device may be released a little after the process has died, hence the polling for up to
    // 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!LoopDevice::isAttached(name, file), 10000);
}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (const QString file = qEnvironmentVariable(crashVariable); !file.isEmpty()) {
        LoopDevice loop(file);
        std::printf("%s\n", qPrintable(loop.isReady() ? loop.name() : loop.whyNot()));
        // SIGKILL leaves no chance to flush, and output to a pipe is buffered, so without this the
        // parent would read nothing.
        std::fflush(stdout);
        ::raise(SIGKILL); // no destructor, no clean-up of any kind
    }
    LoopDeviceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loop_device.moc"
