/*
 * Checks how a disk is opened through UDisks2 for a user who may not open it, from the request to
 * the finished image. Where a disk is to be handed over, a test makes a file, puts a loop device
 * over it, starts a private system bus and announces the device there before asking. The asking is
 * done either by a child process run as nobody, judged by its exit status, its output and the
 * image, or by UDisksOpener within the test process. Changing users, giving folders away and
 * mounting need root's rights.
 */
#include "damaged_media.h"
#include "installed_program.h"
#include "loop_device.h"
#include "private_system_bus.h"
#include "temporary_files.h"
#include "udisks_drives.h"
#include "udisks_opener.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The bus is told the user's name and the kernel this number, so both must mean the same user.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// The reader's lines and exit status, run as nobody (no groups: not "disk").
struct ReaderRun
{
    // Stays -1 when the program could not be copied, did not finish in time or crashed, so it
    // matches none of the statuses the tests expect (0 to 3).
    int exitCode = -1;
    QStringList lines;
};

// Runs the program to its end and splits its output into lines. Its error text goes to errorsOut
// if given, else to the debug log; when the run fails early, errorsOut is left as it was.
ReaderRun runAsNobody(const QString& program, const QStringList& arguments, QString* errorsOut = nullptr)
{
    QProcess reader;
    // The order matters: the groups go first, then the group, then the user, because after setuid
    // the process has lost the right to change the others. If a step fails, the child ends before
    // exec, so the program does not run with root's rights.
    reader.setChildProcessModifier([] {
        // Async-signal-safe calls only: this runs between fork and exec.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)
            ::_exit(70);
    });
    reader.start(program, arguments);
    ReaderRun run;
    // Two minutes at most. On a timeout the QProcess destructor kills the child on the way out.
    if (!reader.waitForFinished(120000) || reader.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = reader.exitCode();
    // Blank lines are dropped, so the number of lines is the number of things said: 1 for a
    // refusal.
    run.lines = QString::fromLocal8Bit(reader.readAllStandardOutput())
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString errors = QString::fromLocal8Bit(reader.readAllStandardError()).trimmed();
    if (errorsOut)
        *errorsOut = errors;
    else if (!errors.isEmpty())
        qDebug().noquote() << "reader:" << errors;
    return run;
}

// The programs nobody runs are copied where nobody may reach them: the build may lie in a
// folder only root may enter (/root/ombrix, say). The bus's folder is open to every user.
ReaderRun readAsNobody(const PrivateSystemBus& bus, const QString& device, const QString& image)
{
    const QString reader = bus.folder() + QStringLiteral("/programs/ombrix_udisks_reader");
    const QString whyNot = copyProgram(qEnvironmentVariable("OMBRIX_UDISKS_READER"), reader);
    if (!whyNot.isEmpty()) {
        // The default run returned here has exit code -1, so the caller's check of the status
        // fails, with the reason in the log.
        qWarning("%s", qPrintable(whyNot));
        return {};
    }
    return runAsNobody(reader, {device, image});
}

// A folder in the bus's folder that nobody may write the image to.
QString folderForNobody(const PrivateSystemBus& bus)
{
    const QString folder = bus.folder() + QStringLiteral("/out");
    QDir().mkpath(folder);
    // The folder was made by the test's own user, so it has to change hands before nobody can
    // create a file in it. An empty path tells the caller that this failed.
    if (::chown(QFile::encodeName(folder).constData(), nobody, nogroup) != 0)
        return {};
    return folder;
}

// Reads with a single pread into memory aligned to 4096 bytes, as a descriptor opened with
// O_DIRECT needs; offset and count must be aligned by the caller. An error or the end of the disk
// gives an empty array, a short read a shorter one.
QByteArray readAll(int fd, qint64 offset, qint64 count)
{
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, count) != 0)
        return {};
    QByteArray bytes;
    const ssize_t got = ::pread(fd, memory, count, offset);
    if (got > 0)
        bytes = QByteArray(static_cast<const char*>(memory), got);
    std::free(memory);
    return bytes;
}

} // namespace

class UDisksOpenerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void imagesADamagedDiskForAnUnprivilegedUser();
    void refusesWithoutTheRuleAndCreatesNothing();
    void theProgramRescuesADiskForAnUnprivilegedUser_data();
    void theProgramRescuesADiskForAnUnprivilegedUser();
    void isUnavailableWithoutUDisks_data();
    void isUnavailableWithoutUDisks();
    void keepsTodaysSentenceWithoutUDisks();
    void answersFromTheEventLoopWithAnExclusiveDescriptor();
    void opensAMountedDiskWithoutExclusiveAccess();
};

// Qt Test runs this before the tests and skips them if it fails, so a missing reader is reported
// once.
void UDisksOpenerTest::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("OMBRIX_UDISKS_READER")).isExecutable(),
        "OMBRIX_UDISKS_READER must name ombrix_udisks_reader");
}

void UDisksOpenerTest::imagesADamagedDiskForAnUnprivilegedUser()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(1 << 20, 21);
    QVERIFY(writeFile(dir.filePath("card"), content));
    // In sectors of 512 bytes the first range lies within the one at 69632. The second, 600000 to
    // 603000, touches the seven from 599552 to 602624. So 8 of the 2048 sectors are expected to
    // fail.
    const QList<DamagedMedia::Range> bad {{70000, 10}, {600000, 3000}};
    DamagedMedia media(dir.path(), dir.filePath("card"), bad);
    REQUIRE_DAMAGED_MEDIA(media);
    LoopDevice loop(media.path(), 512);
    REQUIRE_LOOP_DEVICE(loop);
    // Names the user whom the polkit rule lets open the disk.
    PrivateSystemBus bus({QStringLiteral("nobody")});
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    QVERIFY2(bus.announce(loop.name()), qPrintable(bus.whyNot()));
    const QString folder = folderForNobody(bus);
    QVERIFY(!folder.isEmpty());

    const QString image = folder + QStringLiteral("/card.img");
    const ReaderRun run = readAsNobody(bus, loop.path(), image);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.lines.contains("through UDisks2"), qPrintable(run.lines.join('\n')));
    QVERIFY(run.lines.contains("direct yes"));
    QVERIFY(run.lines.contains("sector 512"));

    // The loop device reads its file directly, a sector at a time: exactly the sectors that
    // touch a bad range fail, not their whole pages.
    const auto isBadSector = [&](qint64 sector) {
        for (const DamagedMedia::Range& range : bad) {
            // Two spans overlap when each starts before the other ends. For the sector at 69632:
            // 69632 < 70010 and 70000 < 70144.
            if (sector < range.offset + range.length && range.offset < sector + 512)
                return true;
        }
        return false;
    };
    QStringList expectedBad;
    for (qint64 sector = 0; sector < content.size(); sector += 512) {
        if (isBadSector(sector))
            expectedBad << QStringLiteral("bad %1").arg(sector);
    }
    // Without this, an empty expectation would match a reader that reported nothing.
    QVERIFY(!expectedBad.isEmpty());
    QStringList reportedBad;
    for (const QString& line : run.lines) {
        if (line.startsWith("bad "))
            reportedBad << line;
    }
    // The order counts as well: the reader must name the bad sectors from low to high, once each.
    QCOMPARE(reportedBad, expectedBad);

    QFile copy(image);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    const QByteArray copied = copy.readAll();
    // A bad sector keeps its place in the image, as zeros, so the size and the offsets after it
    // are unchanged.
    QCOMPARE(copied.size(), content.size());
    for (qint64 sector = 0; sector < content.size(); sector += 512) {
        const QByteArray expected
            = isBadSector(sector) ? QByteArray(512, '\0') : content.mid(sector, 512);
        QVERIFY2(copied.mid(sector, 512) == expected,
            qPrintable(QStringLiteral("sector at %1 differs").arg(sector)));
    }
}

void UDisksOpenerTest::theProgramRescuesADiskForAnUnprivilegedUser_data()
{
    QTest::addColumn<bool>("allowed"); // the polkit rule lets nobody open the disk
    QTest::newRow("allowed") << true;
    QTest::newRow("not allowed") << false;
}

// "ombrix --no-window" as a user who may not open the disk: the rescue reads the descriptor
// UDisks2 hands over, directly and sector by sector, as if it had opened the disk itself; a
// refusal is one sentence and nothing is created.
void UDisksOpenerTest::theProgramRescuesADiskForAnUnprivilegedUser()
{
    QFETCH(bool, allowed);
    QTemporaryDir dir;
    const QByteArray content = patternBytes(1 << 20, 23);
    QVERIFY(writeFile(dir.filePath("card"), content));
    const QList<DamagedMedia::Range> bad {{70000, 10}, {600000, 3000}};
    DamagedMedia media(dir.path(), dir.filePath("card"), bad);
    REQUIRE_DAMAGED_MEDIA(media);
    LoopDevice loop(media.path(), 512);
    REQUIRE_LOOP_DEVICE(loop);
    // With an empty list the rule names nobody, and UDisks2 must refuse the same request.
    PrivateSystemBus bus(allowed ? QStringList {QStringLiteral("nobody")} : QStringList {});
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    QVERIFY2(bus.announce(loop.name()), qPrintable(bus.whyNot()));
    const QString folder = folderForNobody(bus);
    QVERIFY(!folder.isEmpty());

    const QString image = folder + QStringLiteral("/card.img");
    // Installed below the bus's folder, since nobody may be unable to enter the folder of the
    // build.
    const InstalledProgram installed(bus.folder() + QStringLiteral("/installed"));
    QVERIFY2(installed.isValid(), qPrintable(installed.whyNot()));
    QString errors;
    // Here the program itself runs, not the reader, and its refusal is looked for in the error
    // text, hence errorsOut.
    const ReaderRun run = runAsNobody(installed.program(),
        {QStringLiteral("--no-window"), QStringLiteral("--retries"), QStringLiteral("0"),
            loop.path(), image},
        &errors);
    if (!allowed) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(errors.contains(QStringLiteral("Cannot read the disk \"%1\": the system did not "
                                                "allow it")
                                     .arg(loop.path())),
            qPrintable(errors));
        QVERIFY(!QFileInfo::exists(image));
        QVERIFY(!QFileInfo::exists(image + QStringLiteral(".map")));
        // The checks below are about a finished copy, which a refusal does not leave.
        return;
    }
    QVERIFY2(run.exitCode == 0, qPrintable(errors));
    // 1048576 bytes in 16 blocks is 65536 bytes a block, or 128 sectors.
    QVERIFY2(run.lines.contains(QStringLiteral("Total file size=16 blocks")),
        qPrintable(run.lines.join('\n')));
    QFile copy(image);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    const QByteArray copied = copy.readAll();
    QCOMPARE(copied.size(), content.size());
    for (qint64 sector = 0; sector < content.size(); sector += 512) {
        bool isBad = false;
        // The same overlap rule as in imagesADamagedDiskForAnUnprivilegedUser. Damage must cost
        // its sectors, not the block around them: 8 sectors of zeros, and the other 2040 as in the
        // source.
        for (const DamagedMedia::Range& range : bad)
            isBad = isBad || (sector < range.offset + range.length && range.offset < sector + 512);
        const QByteArray expected = isBad ? QByteArray(512, '\0') : content.mid(sector, 512);
        QVERIFY2(copied.mid(sector, 512) == expected,
            qPrintable(QStringLiteral("sector at %1 differs").arg(sector)));
    }
}

void UDisksOpenerTest::refusesWithoutTheRuleAndCreatesNothing()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("card"), patternBytes(1 << 20, 22)));
    LoopDevice loop(dir.filePath("card"), 512);
    REQUIRE_LOOP_DEVICE(loop);
    // Made without a user's name, so nobody's request is refused.
    PrivateSystemBus bus;
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    QVERIFY2(bus.announce(loop.name()), qPrintable(bus.whyNot()));
    const QString folder = folderForNobody(bus);
    QVERIFY(!folder.isEmpty());

    const QString image = folder + QStringLiteral("/card.img");
    const ReaderRun run = readAsNobody(bus, loop.path(), image);
    // The reader's status tells the outcomes apart: 0 for an image, 2 for a refusal, and 3 when
    // there is no UDisks2 to ask.
    QCOMPARE(run.exitCode, 2);
    // Also makes sure that there is a first line to take below.
    QCOMPARE(run.lines.size(), 1);
    const QString sentence = run.lines.first();
    QVERIFY2(sentence.startsWith(QStringLiteral("refused: Cannot read the disk \"%1\": the system "
                                                "did not allow it (")
                                     .arg(loop.path())),
        qPrintable(sentence));
    QVERIFY(sentence.endsWith(").") && !sentence.contains('\n'));
    QVERIFY(!QFileInfo::exists(image));
    // Stricter than the check before: no other file may be left beside the missing image either.
    QVERIFY(QDir(folder).isEmpty());
}

void UDisksOpenerTest::isUnavailableWithoutUDisks_data()
{
    QTest::addColumn<bool>("withBus"); // a private bus on which no UDisks2 runs, else no bus
    QTest::newRow("no system bus") << false;
    QTest::newRow("a system bus without UDisks2") << true;
}

void UDisksOpenerTest::isUnavailableWithoutUDisks()
{
    QFETCH(bool, withBus);
    QTemporaryDir dir;
    // The address is a setting of the whole process, so it is put back at the end for the tests
    // that follow.
    const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A pointer, because one row has no bus and because the bus must end before the address is
    // restored.
    std::unique_ptr<PrivateSystemBus> bus;
    if (withBus) {
        bus = std::make_unique<PrivateSystemBus>(QStringList {}, PrivateSystemBus::Services::BusOnly);
        REQUIRE_PRIVATE_SYSTEM_BUS(*bus);
    } else {
        // The new temporary folder holds nothing named "none", so connecting to the bus fails.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.filePath("none").toLocal8Bit());
    }

    UDisksOpener opener;
    QSignalSpy answered(&opener, &UDisksOpener::answered);
    opener.open(QStringLiteral("/dev/loop0"));
    // The answer comes as a signal, so the event loop has to run while the test waits for it.
    QTRY_COMPARE(answered.size(), 1);
    const auto answer = answered.first().first().value<UDisksOpener::Outcome>();
    QCOMPARE(int(answer.kind), int(UDisksOpener::Outcome::Kind::Unavailable));
    QVERIFY(!answer.sentence.isEmpty());
    QCOMPARE(answer.descriptor, -1);
    QVERIFY(!opener.isWaiting());

    // The blocking form must come to the same outcome as the signal.
    const UDisksOpener::Outcome outcome = UDisksOpener::openBlocking(QStringLiteral("/dev/loop0"));
    QCOMPARE(int(outcome.kind), int(UDisksOpener::Outcome::Kind::Unavailable));
    QCOMPARE(outcome.descriptor, -1);
    // No value, not an empty list: having nobody to ask is different from having no drives.
    QVERIFY(!listUDisksDrives().has_value());

    bus.reset();
    // qgetenv gives an empty array for an unset variable and for an empty one, so both end up
    // unset here.
    if (saved.isEmpty())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
}

void UDisksOpenerTest::keepsTodaysSentenceWithoutUDisks()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("card"), patternBytes(1 << 20, 23)));
    LoopDevice loop(dir.filePath("card"), 512);
    REQUIRE_LOOP_DEVICE(loop);
    // The bus runs but UDisks2 is not on it, and nobody may not open the device directly either,
    // so the reader is left with the advice to run as root.
    PrivateSystemBus bus({}, PrivateSystemBus::Services::BusOnly);
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    const QString folder = folderForNobody(bus);
    QVERIFY(!folder.isEmpty());

    const ReaderRun run = readAsNobody(bus, loop.path(), folder + QStringLiteral("/card.img"));
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(run.lines.size(), 1);
    QVERIFY2(run.lines.first().startsWith(
                 QStringLiteral("unavailable: Cannot read the disk \"%1\" (").arg(loop.path())),
        qPrintable(run.lines.first()));
    QVERIFY(run.lines.first().contains("run Ombrix as root"));
    QVERIFY(QDir(folder).isEmpty());
}

void UDisksOpenerTest::answersFromTheEventLoopWithAnExclusiveDescriptor()
{
    QTemporaryDir dir;
    const QByteArray content = patternBytes(1 << 20, 24);
    QVERIFY(writeFile(dir.filePath("card"), content));
    // Sectors of 4096 bytes make the read at offset 512 further down unaligned; with 512-byte
    // sectors that offset would be aligned.
    LoopDevice loop(dir.filePath("card"), 4096);
    REQUIRE_LOOP_DEVICE(loop);
    PrivateSystemBus bus;
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    QVERIFY2(bus.announce(loop.name()), qPrintable(bus.whyNot()));

    // As root, UDisks2 asks polkit nothing: this is about the hand-over itself.
    UDisksOpener opener;
    QSignalSpy answered(&opener, &UDisksOpener::answered);
    opener.open(loop.path());
    // open() returns before there is an answer. Until the signal comes, the opener counts as
    // waiting and nothing has been emitted.
    QVERIFY(opener.isWaiting());
    QCOMPARE(answered.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 60000);
    const auto answer = answered.first().first().value<UDisksOpener::Outcome>();
    // Fails with the opener's own sentence, which says more than two unequal numbers would.
    if (answer.kind != UDisksOpener::Outcome::Kind::Opened)
        QFAIL(qPrintable(answer.sentence));
    QVERIFY(!opener.isWaiting());
    // The descriptor belongs to the receiver: it stays open, and with it the exclusive claim on
    // the disk, until the close below.
    const int fd = answer.descriptor;
    QVERIFY(fd >= 0);

    const int flags = ::fcntl(fd, F_GETFL);
    QVERIFY(flags & O_DIRECT);
    // Keeps the open disk from passing to programs that this process starts later.
    QCOMPARE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    QCOMPARE(readAll(fd, 0, 8192), content.left(8192));
    QCOMPARE(readAll(fd, content.size() - 4096, 4096), content.right(4096));
    // An unaligned direct read is refused: the reads really bypass the cache.
    QCOMPARE(readAll(fd, 512, 4096), QByteArray());

    // Nothing on it is mounted: it was opened exclusively, so nothing else may claim it.
    const QByteArray path = QFile::encodeName(loop.path());
    // On a Linux block device O_EXCL without O_CREAT asks for a claim of one's own, which fails
    // while another holder has one.
    QCOMPARE(::open(path.constData(), O_RDONLY | O_EXCL | O_CLOEXEC), -1);
    QCOMPARE(errno, EBUSY);
    ::close(fd);
    // The claim went with the descriptor, so the same open now succeeds.
    const int again = ::open(path.constData(), O_RDONLY | O_EXCL | O_CLOEXEC);
    QVERIFY(again >= 0);
    ::close(again);
}

void UDisksOpenerTest::opensAMountedDiskWithoutExclusiveAccess()
{
    QTemporaryDir dir;
    const QString imagePath = dir.filePath("card");
    // mke2fs takes the filesystem's size from the file, here 4 MiB. It needs -F because the target
    // is a plain file and not a device.
    QVERIFY(writeFile(imagePath, QByteArray(4 << 20, '\0')));
    QCOMPARE(QProcess::execute("mke2fs", {"-q", "-F", "-t", "ext2", "-L", "CARD", imagePath}), 0);
    QFile imageFile(imagePath);
    QVERIFY(imageFile.open(QIODevice::ReadOnly));
    const QByteArray content = imageFile.readAll();
    LoopDevice loop(imagePath, 512);
    REQUIRE_LOOP_DEVICE(loop);
    PrivateSystemBus bus;
    REQUIRE_PRIVATE_SYSTEM_BUS(bus);
    const QString mountPoint = dir.filePath("mounted");
    QVERIFY(QDir().mkpath(mountPoint));
    // Read-only, so that mounting does not change the bytes that were read before and are compared
    // below.
    QVERIFY2(::mount(QFile::encodeName(loop.path()).constData(),
                 QFile::encodeName(mountPoint).constData(), "ext2", MS_RDONLY, nullptr)
            == 0,
        std::strerror(errno));
    // Declared after the loop device and the folder, so it runs before they go, also when a check
    // returns early. MNT_DETACH takes the mount out of the tree at once, even if something still
    // uses it.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH); });
    QVERIFY2(bus.announce(loop.name()), qPrintable(bus.whyNot()));

    // With O_EXCL the kernel would refuse it (EBUSY): it is mounted.
    const UDisksOpener::Outcome outcome = UDisksOpener::openBlocking(loop.path());
    QVERIFY2(outcome.kind == UDisksOpener::Outcome::Kind::Opened, qPrintable(outcome.sentence));
    QVERIFY(::fcntl(outcome.descriptor, F_GETFL) & O_DIRECT);
    // Bytes 1024 to 2047 hold the ext2 superblock, so more than zeros is compared.
    QCOMPARE(readAll(outcome.descriptor, 0, 4096), content.left(4096));
    ::close(outcome.descriptor);
}

QTEST_MAIN(UDisksOpenerTest)
#include "tst_udisks_opener.moc"
