/*
 * Exercises what the program asks about a source before and while it reads it: the kind of thing a
 * path names, its sector size, the identity of a disk, the file systems and files that share its
 * bytes, and how direct reads fail and end. Tests that need the kernel lay a LoopDevice over an
 * image in a temporary folder, some with a Mount or DamagedMedia, and count on locals being
 * destroyed in reverse order to take the layers down. Tests of device layouts describe their disks
 * to a FakeSystem and pass its roots() to the functions under test. Failures arrive as IoError,
 * which raisedSentence() turns into text to compare.
 */
#include "aligned_buffer.h"
#include "damaged_media.h"
#include "device_identity.h"
#include "device_overlap.h"
#include "fake_system.h"
#include "file_record.h"
#include "files_behind.h"
#include "io_error.h"
#include "loop_device.h"
#include "needs.h"
#include "source_device.h"
#include "sysfs_block_node.h"
#include "temporary_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// 1048576 bytes, a whole number of sectors for both sizes used here: 2048 of 512 bytes or 256 of
// 4096. The last sector is therefore a full one.
constexpr qint64 imageSize = 1 << 20;
// 65536 is the start of a sector for either size: number 128 with 512 bytes, number 16 with 4096.
constexpr qint64 badOffset = 64 * 1024;

// Runs call and returns the sentence of the IoError it raises, or an empty string.
template <typename Call> QString raisedSentence(Call call, int* code = nullptr)
{
    // Only IoError is caught; another exception passes through to the caller. Without an error the
    // code is left untouched, so callers set it to 0 first.
    try {
        call();
    } catch (const IoError& error) {
        if (code)
            *code = error.code();
        // The sentence may hold a path in the encoding of the file system, hence the local 8-bit
        // decoding.
        return QString::fromLocal8Bit(error.what());
    }
    return {};
}

bool makeSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // sun_path is a short array of fixed size. The name must be smaller than it, so that one of
    // the zeros from the initialisation above remains as its end.
    if (fd < 0 || name.size() >= int(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, name.constData(), name.size());
    // Binding is what creates the socket file; no listen() is needed for a path that only has to
    // look like a socket.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd); // the socket file stays
    return bound;
}

// A small ext4 file system in an image file, mounted read-only from a loop device for as long
// as this lives; unmounted before the loop device goes (declare it after the LoopDevice).
class Mount
{
public:
    // Does not raise when mounting fails: the reason is kept for whyNot(), so that a test can say
    // why it could not run.
    Mount(const QString& device, const QString& mountPoint)
        : mountPoint_(mountPoint)
    {
        QDir().mkpath(mountPoint);
        QProcess mount;
        // With ro alone ext4 may still replay its journal, which writes to the device; noload
        // leaves the journal alone.
        mount.start(QStringLiteral("mount"),
            {QStringLiteral("-o"), QStringLiteral("ro,noload"), device, mountPoint});
        // Waits at most 30 seconds. waitForFinished() is also false when the command could not be
        // started, and the exit code is then not looked at.
        mounted_ = mount.waitForFinished(30000) && mount.exitCode() == 0;
        if (!mounted_)
            whyNot_ = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
    }
    ~Mount()
    {
        // A plain umount fails while something still uses the mount. The second try with -l
        // detaches it at once and lets the kernel finish later, so that the mount point does not
        // stay behind in the temporary folder.
        if (mounted_ && QProcess::execute(QStringLiteral("umount"), {mountPoint_}) != 0)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint_});
    }
    // A copy would unmount the same folder a second time.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool isMounted() const { return mounted_; }
    QString whyNot() const { return whyNot_; }

private:
    QString mountPoint_;
    bool mounted_ = false;
    QString whyNot_;
};

// False also when mkfs.ext4 is not installed, because execute() then returns a negative number
// instead of 0.
bool makeExt4Image(const QString& path)
{
    QFile image(path);
    // 8 << 20 is 8 MiB. Growing a new file this way writes no data; mkfs.ext4 fills in what it
    // needs.
    if (!image.open(QIODevice::WriteOnly) || !image.resize(8 << 20))
        return false;
    image.close();
    // -F makes mkfs.ext4 accept a regular file where it expects a block device.
    return QProcess::execute(
               QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), path})
        == 0;
}

// The device file of a block device by its number, as sysfs names it ("/dev/vda").
QString devicePathOf(dev_t number)
{
    // Empty when no block device has the number, as with a tmpfs, whose device number belongs to
    // no disk. The caller skips the rest of its test then.
    const auto node = SysfsBlockNode::byNumber(DeviceNumber::of(number), SystemRoots {});
    return node ? QString::fromStdString(node->devicePath()) : QString();
}

// Which of the sectors in [from, to) fail to read from record, whose reads must be in units
// of sector.
std::set<qint64> failingSectors(
    FileRecord& record, qint64 from, qint64 to, int sector, AlignedBuffer& buffer)
{
    // For a direct record from must lie on a sector boundary, as the offsets grow from it in whole
    // sectors, and the buffer must be aligned and hold at least one sector.
    std::set<qint64> failing;
    for (qint64 offset = from; offset < to; offset += sector) {
        // Set anew for each sector, so the result does not depend on where a failed read leaves
        // the position.
        record.seek(offset);
        if (record.blockRead(buffer.data(), sector).failed())
            failing.insert(offset);
    }
    return failing;
}

} // namespace

// The fixture has no members: each test makes the folder and devices it needs as locals. Their
// order of declaration matters, since a loop device has to go before the folder that holds its
// image, and a mount before its loop device.
class SourceDeviceTest : public QObject
{
    Q_OBJECT

private slots:
    void classifiesSources_data();
    void classifiesSources();
    void classifiesALoopDeviceAsADisk();
    void tellsHowToGetTheRightToReadADisk_data();
    void tellsHowToGetTheRightToReadADisk();
    void readsTheSectorSize_data();
    void readsTheSectorSize();
    void roundsBlockSizesToWholeSectors_data();
    void roundsBlockSizesToWholeSectors();
    void namesTheImageAfterTheDevice();
    void identifiesALoopDeviceByItsFile();
    void namesTheDeviceInOneLine_data();
    void namesTheDeviceInOneLine();
    void identifiesDisksFromSysfs_data();
    void identifiesDisksFromSysfs();
    void findsTheDestinationOnTheSource();
    void knowsWhichFileSystemsLiveOnADevice_data();
    void knowsWhichFileSystemsLiveOnADevice();
    void findsTheFilesBehindADevice_data();
    void findsTheFilesBehindADevice();
    void directReadsFailOneSectorOnly_data();
    void directReadsFailOneSectorOnly();
    void directReadsStopWholeAtTheEnd();
    void refusesDirectReadsOfPartSectors_data();
    void refusesDirectReadsOfPartSectors();
    void fallsBackToCachedReadsWhereDirectIsRefused();
};

void SourceDeviceTest::classifiesSources_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<int>("kind"); // -1: refused
    QTest::addColumn<QString>("sentence"); // %1 is the path
    // Filling %1 with the text "%1" keeps that place open while %2 gets its words. The
    // two-argument arg() replaces both in one pass, so the new %1 is not filled again; the test
    // puts the path there later.
    const QString refused = QStringLiteral(
        "Cannot rescue \"%1\": it is %2, not a file or a disk. Choose a file or a disk.");
    QTest::newRow("file") << "file" << int(SourceKind::RegularFile) << QString();
    QTest::newRow("link to a file") << "link" << int(SourceKind::RegularFile) << QString();
    QTest::newRow("folder") << "folder" << -1 << refused.arg("%1", "a folder");
    QTest::newRow("named pipe") << "fifo" << -1 << refused.arg("%1", "a named pipe");
    QTest::newRow("socket") << "socket" << -1 << refused.arg("%1", "a socket");
    // Starts with a slash and is used as it stands; the other names are made inside the temporary
    // folder.
    QTest::newRow("character device")
        << "/dev/zero" << -1 << refused.arg("%1", "a character device");
    // Nothing is made for this row, so the sentence is that of the failed open and not the one
    // about the wrong kind.
    QTest::newRow("missing") << "missing" << -1
                             << "Cannot open \"%1\" for reading: No such file or directory";
}

void SourceDeviceTest::classifiesSources()
{
    QFETCH(QString, make);
    QFETCH(int, kind);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    // The baseline for the last check. It is taken after the folder is made and before the path is
    // classified.
    const int before = openDescriptors();
    QString path = make.startsWith(QLatin1Char('/')) ? make : dir.filePath(make);
    if (make == QLatin1String("file") || make == QLatin1String("link")) {
        QVERIFY(writeFile(dir.filePath("file"), patternBytes(100)));
        if (make == QLatin1String("link"))
            QVERIFY(QFile::link(dir.filePath("file"), path));
    } else if (make == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(make));
    } else if (make == QLatin1String("fifo")) {
        // No one opens the pipe for writing, so an ordinary blocking open for reading would hang
        // here.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (make == QLatin1String("socket")) {
        QVERIFY(makeSocket(path));
    }

    const SourceClass found = classifySource(path.toStdString());
    if (kind >= 0) {
        QCOMPARE(QString::fromStdString(found.refusal), QString());
        QCOMPARE(int(found.kind), kind);
    } else {
        QVERIFY(found.refused());
        // A refusal for the wrong kind must not be mistaken for a disk that only lacks permission,
        // which has advice of its own.
        QVERIFY(!found.isDiskNotOurs());
        QCOMPARE(QString::fromStdString(found.refusal), sentence.arg(path));
        // What open() raises for it says the same.
        QCOMPARE(raisedSentence([&] { found.kindOrRaise(); }), sentence.arg(path));
    }
    // Asking left nothing open (and a named pipe did not block it).
    QCOMPARE(openDescriptors(), before);
}

void SourceDeviceTest::classifiesALoopDeviceAsADisk()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(imageSize)));
    const int before = openDescriptors();
    LoopDevice loop(dir.filePath("image"));
    REQUIRE_LOOP_DEVICE(loop);
    // The LoopDevice may hold descriptors of its own while it lives, so the baseline for
    // classifySource() is taken again after it is set up.
    const int withLoop = openDescriptors();
    QVERIFY(before <= withLoop);
    const SourceClass found = classifySource(loop.path().toStdString());
    QVERIFY(!found.refused());
    QCOMPARE(found.kind, SourceKind::BlockDevice);
    QCOMPARE(openDescriptors(), withLoop);
}

void SourceDeviceTest::tellsHowToGetTheRightToReadADisk_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("sentence"); // %1 is the path
    QTest::newRow("readable by its group, as on Debian")
        << "disk" << 0660
        << "Cannot read the disk \"%1\" (Permission denied): run Ombrix as root, or join the group "
           "\"disk\" and log in again.";
    // Group root gets no advice to join a group, even though it owns the device file; only running
    // as root is named.
    QTest::newRow("readable by root only")
        << "root" << 0600 << "Cannot read the disk \"%1\" (Permission denied): run Ombrix as root.";
}

void SourceDeviceTest::tellsHowToGetTheRightToReadADisk()
{
    QFETCH(QString, group);
    QFETCH(int, mode);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(imageSize)));
    LoopDevice loop(dir.filePath("image"));
    REQUIRE_LOOP_DEVICE(loop);
    // getgrnam() gives null for a group that does not exist, as "disk" may not on some systems;
    // the row is then skipped.
    const struct group* owners = ::getgrnam(group.toLocal8Bit().constData());
    if (!owners)
        QSKIP(qPrintable("There is no group " + group + " here"));

    // A device file of the loop device, with the owner and mode of the row, in a folder that
    // everyone may enter.
    struct stat loopStatus;
    // st_rdev, used below, is the number of the device that the file stands for; st_dev would be
    // that of the file system the file lies in.
    QCOMPARE(::stat(QFile::encodeName(loop.path()).constData(), &loopStatus), 0);
    QVERIFY(QDir(dir.path()).mkdir("dev"));
    // QTemporaryDir gives its folder to the owner alone. Without this the child could not reach
    // the device file and would be told about the folder's permission, not the disk's.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString path = dir.filePath("dev/disk");
    const QByteArray name = QFile::encodeName(path);
    // A second device file with the same number leads to the same loop device, so owner and mode
    // can be changed without touching the one in /dev. Making it takes the rights of root.
    QCOMPARE(::mknod(name.constData(), S_IFBLK | 0600, loopStatus.st_rdev), 0);
    QCOMPARE(::chown(name.constData(), 0, owners->gr_gid), 0);
    // The mode given to mknod() is cut by the umask, the one given to chmod() is not, so the row's
    // mode is set exactly here.
    QCOMPARE(::chmod(name.constData(), mode), 0);
    QCOMPARE(classifySource(name.toStdString()).kindOrRaise(), SourceKind::BlockDevice); // root may

    // A user that is neither root nor in the group asks, in a child process.
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    // Giving up root cannot be undone, so it happens in a child; the parent still needs its rights
    // to remove the loop device.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child answers through the pipe and leaves with _exit(), which runs no destructors. A
    // normal return would have it take down its copies of the loop device and the folder while the
    // parent still uses them.
    if (child == 0) {
        ::close(pipeEnds[0]);
        QByteArray told = "no error";
        const gid_t nobody = 65534;
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups. Extra groups left over from root could grant the very access the row expects to
        // be refused.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            told = "cannot become nobody";
        else if (const SourceClass found = classifySource(name.toStdString());
                 !found.isDiskNotOurs())
            told = "not a disk that needs permission: " + QByteArray::fromStdString(found.refusal);
        else
            told = QByteArray::fromStdString(found.refusal);
        (void)!::write(pipeEnds[1], told.constData(), told.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    // The parent has closed its own writing end by now, so read() returns 0 once the child has
    // exited. With that end open the loop below would wait without end.
    QByteArray told;
    char chunk[512];
    ssize_t got;
    while ((got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0)
        told.append(chunk, got);
    ::close(pipeEnds[0]);
    ::waitpid(child, nullptr, 0);
    // Covers the child's failures too: a text such as "cannot become nobody" differs from the
    // sentence and shows up in the test's output.
    QCOMPARE(QString::fromLocal8Bit(told), sentence.arg(path));
}

void SourceDeviceTest::readsTheSectorSize_data()
{
    QTest::addColumn<int>("loopSectorSize"); // 0: a regular file
    QTest::addColumn<int>("expected");
    // A regular file has no sectors of its own; the record answers 4096 for it.
    QTest::newRow("regular file") << 0 << 4096;
    QTest::newRow("512-byte sectors") << 512 << 512;
    QTest::newRow("4096-byte sectors") << 4096 << 4096;
}

void SourceDeviceTest::readsTheSectorSize()
{
    QFETCH(int, loopSectorSize);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(imageSize)));
    // Declared after the folder, so the loop device, where there is one, is gone before its image
    // is deleted. It stays empty for a regular file.
    std::optional<LoopDevice> loop;
    QString path = dir.filePath("image");
    if (loopSectorSize > 0) {
        loop.emplace(path, loopSectorSize);
        REQUIRE_LOOP_DEVICE(*loop);
        path = loop->path();
    }
    FileRecord record;
    record.bind(path.toStdString());
    // Asked before it is open, the record names the file it cannot ask.
    int code = 0;
    // bind() only sets the name. The question still goes to a descriptor that is not open, hence
    // EBADF, and the sentence has to contain the path to be of use.
    const QString refused = raisedSentence([&] { record.logicalSectorSize(); }, &code);
    QVERIFY2(refused.contains(path), qPrintable(refused));
    QCOMPARE(code, EBADF);
    record.openRead();
    QCOMPARE(record.isBlockDevice(), loopSectorSize > 0);
    QCOMPARE(record.logicalSectorSize(), expected);
    // The size is the same by all three ways, so asking a block device must give its length in
    // bytes and not in sectors.
    QCOMPARE(record.size(), imageSize);
    QCOMPARE(record.transferUnit(), 1); // not direct
    record.close();
}

void SourceDeviceTest::roundsBlockSizesToWholeSectors_data()
{
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<qint64>("sectorSize");
    QTest::addColumn<qint64>("rounded");
    QTest::newRow("one byte") << qint64(1) << qint64(512) << qint64(512);
    QTest::newRow("whole already") << qint64(102400) << qint64(512) << qint64(102400);
    // 102400 is 200 sectors of 512, so one byte more needs 201: 201 * 512 = 102912.
    QTest::newRow("just over") << qint64(102401) << qint64(512) << qint64(102912);
    // 1000 KiB is 1024000 bytes, exactly 250 sectors of 4096, and stays as it is.
    QTest::newRow("kibibytes on 4K sectors")
        << qint64(1000 * 1024) << qint64(4096) << qint64(1024000);
    // 100000 / 4096 is a little over 24, so it becomes 25 * 4096 = 102400.
    QTest::newRow("not whole on 4K sectors")
        << qint64(100 * 1000) << qint64(4096) << qint64(102400);
    // 5 GiB is a whole number of sectors; the one byte over it adds a full 4096. Arithmetic in 32
    // bits would lose the upper part.
    QTest::newRow("past 4 GiB") << (qint64(5) << 30) + 1 << qint64(4096)
                                << (qint64(5) << 30) + 4096;
}

void SourceDeviceTest::roundsBlockSizesToWholeSectors()
{
    QFETCH(qint64, blockSize);
    QFETCH(qint64, sectorSize);
    QFETCH(qint64, rounded);
    QCOMPARE(roundToSectors(blockSize, sectorSize), rounded);
}

void SourceDeviceTest::namesTheImageAfterTheDevice()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("card.raw"), patternBytes(imageSize)));
    // For a file the whole name is kept and .img added, so card.raw does not become card.img.
    QCOMPARE(deviceImageName(dir.filePath("card.raw").toStdString()), "card.raw.img");
    LoopDevice loop(dir.filePath("card.raw"));
    REQUIRE_LOOP_DEVICE(loop);
    // The number of the loop device is whichever was free, so the expected name is asked from the
    // device.
    const std::string expected = loop.name().toStdString() + ".img";
    QCOMPARE(deviceImageName(loop.path().toStdString()), expected);
    // A link such as /dev/disk/by-id/... names the device it leads to.
    QVERIFY(QFile::link(loop.path(), dir.filePath("usb-Some_Stick-0:0")));
    QCOMPARE(deviceImageName(dir.filePath("usb-Some_Stick-0:0").toStdString()), expected);
}

void SourceDeviceTest::identifiesALoopDeviceByItsFile()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("one"), patternBytes(imageSize)));
    QVERIFY(writeFile(dir.filePath("two"), patternBytes(imageSize / 2)));
    LoopDevice first(dir.filePath("one"));
    REQUIRE_LOOP_DEVICE(first);
    // The same file again, with another sector size, to show that the sector size has no part in
    // the identity.
    LoopDevice again(dir.filePath("one"), 4096);
    REQUIRE_LOOP_DEVICE(again);
    LoopDevice second(dir.filePath("two"));
    REQUIRE_LOOP_DEVICE(second);

    const DeviceIdentity identity = deviceIdentity(first.path().toStdString());
    // A loop device has no model, so the path of its file takes that place. The canonical path is
    // compared because the temporary folder may be reached through a link.
    QCOMPARE(identity.model, QFileInfo(dir.filePath("one")).canonicalFilePath().toStdString());
    QCOMPARE(identity.serial, "");
    QCOMPARE(identity.partition, 0);
    QCOMPARE(identity.size, imageSize);
    QVERIFY(!identity.isEmpty());
    // The serial is empty and the partition is 0, and neither leaves a word or a comma in the
    // text.
    QCOMPARE(identity.text(), identity.model + ", " + std::to_string(imageSize) + " bytes");
    // The same file under another loop device's name is the same device; another file is not.
    QCOMPARE(deviceIdentity(again.path().toStdString()), identity);
    // The second file differs in both path and size, so the identities and their texts have to
    // differ as well.
    QVERIFY(deviceIdentity(second.path().toStdString()) != identity);
    QVERIFY(deviceIdentity(second.path().toStdString()).text() != identity.text());

    // A regular file has no identity as a disk: the call raises ENOTBLK instead of giving an empty
    // identity back.
    int code = 0;
    const QString notADisk
        = raisedSentence([&] { deviceIdentity(dir.filePath("one").toStdString()); }, &code);
    QCOMPARE(code, ENOTBLK);
    QVERIFY2(notADisk.startsWith("Cannot identify the disk \"" + dir.filePath("one") + "\": "),
        qPrintable(notADisk));
}

void SourceDeviceTest::namesTheDeviceInOneLine_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("partition");
    QTest::addColumn<QString>("text");
    QTest::newRow("a partition") << "SanDisk Cruzer Blade"
                                 << "4C530001230415117093" << 2
                                 << "SanDisk Cruzer Blade, serial 4C530001230415117093, "
                                    "partition 2, 15669919744 bytes";
    // Partition 0 stands for the whole disk and is not mentioned; an empty serial is left out with
    // its label.
    QTest::newRow("a whole disk without serial")
        << "SanDisk Cruzer Blade"
        << "" << 0 << "SanDisk Cruzer Blade, 15669919744 bytes";
    QTest::newRow("a disk that tells nothing") << ""
                                               << "" << 0 << "unknown model, 15669919744 bytes";
}

void SourceDeviceTest::namesTheDeviceInOneLine()
{
    QFETCH(QString, model);
    QFETCH(QString, serial);
    QFETCH(int, partition);
    QFETCH(QString, text);
    DeviceIdentity identity;
    identity.model = model.toStdString();
    identity.serial = serial.toStdString();
    identity.partition = partition;
    // The same for each row, and more than 32 bits hold, so the text also shows that the number is
    // not cut.
    identity.size = 15669919744;
    QCOMPARE(QString::fromStdString(identity.text()), text);
    // The row without model and serial still has a size, which is enough for an identity not to be
    // empty.
    QVERIFY(!identity.isEmpty());
    QVERIFY(DeviceIdentity {}.isEmpty());
}

void SourceDeviceTest::identifiesDisksFromSysfs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("partition");
    QTest::addColumn<qint64>("size");
    QTest::newRow("USB stick: vendor, model, serial page")
        << "sdx"
        << "SanDisk Cruzer Blade"
        << "4C530001230415117093" << 0 << qint64(16) * 1000000000;
    // Model and serial come from the disk above the partition, while the partition number and the
    // size are its own.
    QTest::newRow("its partition: the disk's model and serial")
        << "sdx1"
        << "SanDisk Cruzer Blade"
        << "4C530001230415117093" << 1 << (qint64(1) << 30);
    QTest::newRow("SATA disk: no ATA, serial from udev")
        << "sdy"
        << "Samsung SSD 860"
        << "S3Z9NB0K123456" << 0 << qint64(500) * 1000000000;
    QTest::newRow("NVMe: model and serial of the controller")
        << "nvme0n1"
        << "WD Blue SN570"
        << "21293H801234" << 0 << qint64(1000) * 1000000000;
    QTest::newRow("SD card: name and serial") << "mmcblk0"
                                              << "SD16G"
                                              << "0x1234abcd" << 0 << qint64(15931539456);
    QTest::newRow("known to udev only") << "sdz"
                                        << "Mass Storage Device"
                                        << "0123456789AB" << 0 << qint64(2) * 1000000000;
    QTest::newRow("loop device: its file") << "loop5"
                                           << "/home/me/card.img"
                                           << "" << 0 << (qint64(1) << 20);
}

void SourceDeviceTest::identifiesDisksFromSysfs()
{
    QFETCH(QString, name);
    QFETCH(QString, model);
    QFETCH(QString, serial);
    QFETCH(int, partition);
    QFETCH(qint64, size);
    QTemporaryDir dir;
    FakeSystem system(dir.path());
    // Shared by the disk sdx and, through it, by its partition sdx1. The path has the shape of a
    // USB device's place in sysfs.
    const QString usb
        = QStringLiteral("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0");
    // The unit serial number page: 4 bytes of header, then the padded serial.
    const QByteArray serialPage = QByteArray("\x00\x80\x00\x16", 4) + "  4C530001230415117093";
    // Vendor and model are padded with blanks and end in a newline. Trimmed and joined, "SanDisk "
    // and "Cruzer Blade    " give "SanDisk Cruzer Blade". The disks are all present for each row,
    // so the lookup also has to pick the right one.
    system.addDisk("sdx", usb, 8, 0, qint64(16) * 1000000000,
        {{"removable", "1\n"}, {"device/vendor", "SanDisk \n"},
            {"device/model", "Cruzer Blade    \n"}, {"device/vpd_pg80", serialPage}});
    system.addPartition("sdx", "sdx1", 1, 8, 1, qint64(1) << 30);
    // The vendor "ATA" is left out of the expected model. There is no serial attribute in sysfs
    // here, so the udev properties below supply it.
    system.addDisk("sdy", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 8, 16,
        qint64(500) * 1000000000,
        {{"device/vendor", "ATA     \n"}, {"device/model", "Samsung SSD 860\n"}});
    // The longer property repeats the model in front of the serial. Both are there to show that
    // ID_SERIAL_SHORT is the one used.
    system.addUdevProperty(8, 16, "ID_SERIAL", "Samsung_SSD_860_S3Z9NB0K123456");
    system.addUdevProperty(8, 16, "ID_SERIAL_SHORT", "S3Z9NB0K123456");
    system.addDisk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", 259, 0,
        qint64(1000) * 1000000000,
        {{"device/model", "WD Blue SN570\n"}, {"device/serial", "21293H801234  \n"}});
    system.addDisk("mmcblk0", "platform/sdhci/mmc_host/mmc0/mmc0:aaaa", 179, 0, 15931539456,
        {{"device/name", "SD16G\n"}, {"device/serial", "0x1234abcd\n"}, {"device/type", "SD\n"}});
    // No attributes at all, so model and serial both come from udev. The underscores in ID_MODEL
    // turn into blanks: "Mass_Storage_Device" is expected as "Mass Storage Device".
    system.addDisk("sdz", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0", 8,
        32, qint64(2) * 1000000000);
    // udev's properties are found by device number, so 8 and 32 must match the numbers given to
    // sdz.
    system.addUdevProperty(8, 32, "ID_MODEL", "Mass_Storage_Device");
    system.addUdevProperty(8, 32, "ID_SERIAL_SHORT", "0123456789AB");
    system.addDisk(
        "loop5", "virtual", 7, 5, qint64(1) << 20, {{"loop/backing_file", "/home/me/card.img\n"}});

    const auto node = SysfsBlockNode::byName(name.toStdString(), system.roots());
    QVERIFY(node);
    const DeviceIdentity identity = deviceIdentity(*node, system.roots());
    QCOMPARE(QString::fromStdString(identity.model), model);
    QCOMPARE(QString::fromStdString(identity.serial), serial);
    QCOMPARE(identity.partition, partition);
    QCOMPARE(identity.size, size);
}

void SourceDeviceTest::findsTheDestinationOnTheSource()
{
    QTemporaryDir dir;
    QVERIFY(makeExt4Image(dir.filePath("filesystem.img")));
    QVERIFY(writeFile(dir.filePath("other.img"), patternBytes(imageSize)));
    LoopDevice loop(dir.filePath("filesystem.img"));
    REQUIRE_LOOP_DEVICE(loop);
    LoopDevice other(dir.filePath("other.img"));
    REQUIRE_LOOP_DEVICE(other);
    // Declared last, and so unmounted before either loop device is taken down.
    Mount mount(loop.path(), dir.filePath("mounted"));
    REQUIRE_OR_SKIP(
        mount.isMounted(), QStringLiteral("Cannot mount a loop device here: ") + mount.whyNot());
    // mkfs.ext4 makes this folder itself, which spares the test from writing to a file system that
    // is mounted read-only.
    const std::string inside = dir.filePath("mounted/lost+found").toStdString();

    QVERIFY(sameDeviceOrPartition(inside, loop.path().toStdString()));
    QVERIFY(!sameDeviceOrPartition(inside, other.path().toStdString()));
    // The folder that holds the image is not on the loop device. The relation runs one way: the
    // device's bytes lie in the folder, not the folder's on the device.
    QVERIFY(!sameDeviceOrPartition(dir.path().toStdString(), loop.path().toStdString()));
    QVERIFY(!sameDeviceOrPartition("/dev/shm", loop.path().toStdString()));
    // A source that is no block device holds no file system.
    QVERIFY(!sameDeviceOrPartition(inside, dir.filePath("filesystem.img").toStdString()));

    // The temporary folder's own disk holds it, and the loop device's file system too, since
    // every write to it lands in filesystem.img.
    struct stat folder;
    QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &folder), 0);
    // Empty when the temporary folder is on a tmpfs, for example; the checks below have no disk to
    // ask about then.
    const QString disk = devicePathOf(folder.st_dev);
    if (disk.isEmpty())
        QSKIP("The temporary folder lives on no block device here");
    QVERIFY(sameDeviceOrPartition(dir.path().toStdString(), disk.toStdString()));
    // Goes through one layer more than the check before: from the mounted file system to the loop
    // device, to filesystem.img, to the disk that holds that file.
    QVERIFY(sameDeviceOrPartition(inside, disk.toStdString()));

    // A folder that cannot be examined raises. An answer of false would say that the destination
    // is not on the source, which nobody has found out.
    const QString missing = raisedSentence([&] {
        sameDeviceOrPartition(dir.filePath("none").toStdString(), loop.path().toStdString());
    });
    QCOMPARE(missing,
        "Cannot examine the folder \"" + dir.filePath("none") + "\": No such file or directory");
}

void SourceDeviceTest::knowsWhichFileSystemsLiveOnADevice_data()
{
    QTest::addColumn<QString>("fileSystem"); // a device's name, or "major:minor"
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("on");
    QTest::newRow("the disk itself") << "sdx"
                                     << "sdx" << true;
    QTest::newRow("a partition of the source") << "sdx1"
                                               << "sdx" << true;
    // A file system on the whole disk takes in the bytes of its partitions, so the answer is yes
    // in this direction as well.
    QTest::newRow("the disk of the source partition") << "sdx"
                                                      << "sdx1" << true;
    // Sharing a disk is not enough: the bytes of the two partitions do not overlap.
    QTest::newRow("another partition of the same disk") << "sdx2"
                                                        << "sdx1" << false;
    QTest::newRow("another disk") << "sdw1"
                                  << "sdx" << false;
    // Found by going down the layers: dm-0 lies on sdx2, and sdx2 is part of sdx.
    QTest::newRow("encrypted volume on a partition") << "dm-0"
                                                     << "sdx" << true;
    QTest::newRow("encrypted volume on that partition") << "dm-0"
                                                        << "sdx2" << true;
    QTest::newRow("encrypted volume, another partition") << "dm-0"
                                                         << "sdx1" << false;
    QTest::newRow("logical volume on the encrypted one") << "dm-1"
                                                         << "sdx" << true;
    // The number 0:45 has no block device behind it. The mount table names /dev/sdx1 as its
    // source, and that leads to sdx.
    QTest::newRow("btrfs named by its source") << "0:45"
                                               << "sdx" << true;
    QTest::newRow("btrfs on another disk") << "0:45"
                                           << "sdw" << false;
    // Also a number without a block device, but its mount source "tmpfs" names no device either,
    // so the search ends there.
    QTest::newRow("tmpfs") << "0:30"
                           << "sdx" << false;
}

void SourceDeviceTest::knowsWhichFileSystemsLiveOnADevice()
{
    QFETCH(QString, fileSystem);
    QFETCH(QString, source);
    QFETCH(bool, on);
    QTemporaryDir dir;
    FakeSystem system(dir.path());
    system.addDisk("sdw", "pci0000:00/ata1/host0/target0:0:0/0:0:0:0", 8, 0, qint64(1) << 30);
    system.addPartition("sdw", "sdw1", 1, 8, 1, qint64(1) << 29);
    system.addDisk("sdx", "pci0000:00/usb1/1-2/host6/target6:0:0/6:0:0:0", 8, 16, qint64(1) << 30);
    system.addPartition("sdx", "sdx1", 1, 8, 17, qint64(1) << 28);
    system.addPartition("sdx", "sdx2", 2, 8, 18, qint64(1) << 28);
    system.addDisk("dm-0", "virtual", 253, 0, qint64(1) << 28, {{"dm/name", "luks-stick\n"}});
    system.addDisk("dm-1", "virtual", 253, 1, qint64(1) << 27, {{"dm/name", "stick-data\n"}});
    // A slave is the device beneath. The two lines form a chain, dm-1 on dm-0 on sdx2, so the row
    // for dm-1 needs more than one step down.
    system.addSlave("dm-0", "sdx2");
    system.addSlave("dm-1", "dm-0");
    system.addMount(0, 45, "/media/stick", "btrfs", "/dev/sdx1");
    system.addMount(0, 30, "/tmp", "tmpfs", "tmpfs");

    // A name with a colon is read as a device number, because such file systems have no node to
    // look up. Any other name must have been added to the system above, as the result of the
    // lookup is used without a check.
    const auto numberOf = [&](const QString& name) {
        if (name.contains(QLatin1Char(':'))) {
            const QStringList parts = name.split(QLatin1Char(':'));
            return DeviceNumber {parts[0].toUInt(), parts[1].toUInt()};
        }
        return SysfsBlockNode::byName(name.toStdString(), system.roots())->number();
    };
    QCOMPARE(fileSystemOnDevice(numberOf(fileSystem), numberOf(source), system.roots()), on);
}

void SourceDeviceTest::findsTheFilesBehindADevice_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("files"); // in the test's folder
    QTest::newRow("a loop device") << "loop250" << QStringList {"card.img"};
    QTest::newRow("a partition of a loop device") << "loop250p2" << QStringList {"card.img"};
    QTest::newRow("an encrypted volume on that partition") << "dm-0" << QStringList {"card.img"};
    QTest::newRow("a logical volume on the encrypted one") << "dm-1" << QStringList {"card.img"};
    // Both files are expected: the search must follow each device beneath and not stop at the
    // first.
    QTest::newRow("RAID over two loop devices") << "md0" << QStringList {"first.img", "second.img"};
    QTest::newRow("a loop device whose file was deleted") << "loop254" << QStringList();
    QTest::newRow("a disk") << "sdx" << QStringList();
    QTest::newRow("mapped over a disk") << "dm-2" << QStringList();
}

// The files a disk's bytes live in, through the layers sysfs shows: a loop device's file, and
// through partitions, device mapper and RAID, the files of the loop devices beneath.
void SourceDeviceTest::findsTheFilesBehindADevice()
{
    QFETCH(QString, device);
    QFETCH(QStringList, files);
    QTemporaryDir dir;
    // The made-up system gets a folder of its own, so that its tree and the image files do not
    // mix.
    QVERIFY(QDir(dir.path()).mkdir("sys"));
    FakeSystem system(dir.filePath("sys"));
    for (const char* name : {"card.img", "first.img", "second.img"})
        QVERIFY(writeFile(dir.filePath(name), patternBytes(4096)));
    const auto backedBy = [&](const QString& path) {
        return QMap<QString, QByteArray> {{"loop/backing_file", QFile::encodeName(path) + '\n'}};
    };
    // Numbers far above the loop devices a system makes, whose device files are not there.
    system.addDisk("loop250", "virtual", 7, 250, 1 << 20, backedBy(dir.filePath("card.img")));
    system.addPartition("loop250", "loop250p1", 1, 259, 100, 1 << 19);
    system.addPartition("loop250", "loop250p2", 2, 259, 101, 1 << 19);
    system.addDisk("loop251", "virtual", 7, 251, 1 << 20, backedBy(dir.filePath("first.img")));
    system.addDisk("loop252", "virtual", 7, 252, 1 << 20, backedBy(dir.filePath("second.img")));
    // The kernel adds " (deleted)" to the path when the file is gone. No gone.img is made, so
    // there is no file to give an identity and the result is empty.
    system.addDisk(
        "loop254", "virtual", 7, 254, 1 << 20, backedBy(dir.filePath("gone.img") + " (deleted)"));
    system.addDisk("sdx", "pci0000:00/usb1/1-2/host6/target6:0:0/6:0:0:0", 8, 16, 1 << 30);
    system.addDisk("dm-0", "virtual", 253, 0, 1 << 19);
    system.addSlave("dm-0", "loop250p2");
    system.addDisk("dm-1", "virtual", 253, 1, 1 << 18);
    system.addSlave("dm-1", "dm-0");
    system.addDisk("md0", "virtual", 9, 0, 1 << 20);
    system.addSlave("md0", "loop251");
    system.addSlave("md0", "loop252");
    system.addDisk("dm-2", "virtual", 253, 2, 1 << 20);
    // Ends at a disk that is no loop device, so the search comes back without a file.
    system.addSlave("dm-2", "sdx");

    const auto node = SysfsBlockNode::byName(device.toStdString(), system.roots());
    QVERIFY(node);
    std::vector<FileIdentity> expected;
    // The files of each row were written above, so each has an identity to take.
    for (const QString& name : files)
        expected.push_back(*identityOf(dir.filePath(name).toStdString()));
    std::vector<FileIdentity> found = filesBehind(node->number(), system.roots());
    // Device and inode together name a file. Both lists are sorted by them because the order of
    // the result is not what is tested; a file listed twice would still make the lists differ.
    const auto order = [](const FileIdentity& a, const FileIdentity& b) {
        return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
    };
    std::sort(expected.begin(), expected.end(), order);
    std::sort(found.begin(), found.end(), order);
    QVERIFY(found == expected);
}

void SourceDeviceTest::directReadsFailOneSectorOnly_data()
{
    QTest::addColumn<int>("sector");
    QTest::newRow("512-byte sectors") << 512;
    QTest::newRow("4096-byte sectors") << 4096;
}

void SourceDeviceTest::directReadsFailOneSectorOnly()
{
    QFETCH(int, sector);
    QTemporaryDir dir;
    const QByteArray image = patternBytes(imageSize);
    QVERIFY(writeFile(dir.filePath("image"), image));
    // One bad stretch of a single sector at badOffset. The loop device below is made over the
    // damaged copy at media.path(), not over the image.
    DamagedMedia media(dir.path(), dir.filePath("image"), {{badOffset, sector}});
    REQUIRE_DAMAGED_MEDIA(media);
    LoopDevice loop(media.path(), sector);
    REQUIRE_LOOP_DEVICE(loop);

    FileRecord record;
    record.bind(loop.path().toStdString());
    QVERIFY(record.openReadDirect());
    QVERIFY(record.isDirect());
    QCOMPARE(record.transferUnit(), sector);
    QCOMPARE(record.size(), imageSize);
    // 64 KiB, enough for the largest read here, 3 * 4096 = 12288 bytes, and aligned to the sector
    // as direct reads demand.
    AlignedBuffer buffer(64 * 1024, sector);
    QCOMPARE(reinterpret_cast<quintptr>(buffer.data()) % sector, quintptr(0));

    // Every sector around the bad one reads, with the image's bytes; only the bad one fails.
    const qint64 from = badOffset - 16384;
    const qint64 to = badOffset + 16384;
    const std::set<qint64> direct = failingSectors(record, from, to, sector, buffer);
    QCOMPARE(direct, std::set<qint64>({badOffset}));
    // The sector right after the bad one, read again for its content: a good neighbour must give
    // the image's bytes and not merely report no error.
    record.seek(badOffset + sector);
    QCOMPARE(record.blockRead(buffer.data(), sector).error, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), sector),
        image.mid(badOffset + sector, sector));

    // A block that takes in the bad sector fails whole: the kernel hands back nothing of it.
    record.seek(badOffset - sector);
    // Starts one sector before the bad one and ends one after it. The count of 0 tells a caller
    // that it has to go back and read in single sectors to save the two good ones.
    const BlockRead whole = record.blockRead(buffer.data(), 3 * sector);
    QCOMPARE(whole.error, EIO);
    QCOMPARE(whole.count, 0);
    record.close();

    // For the record: through the page cache a read fails for every sector of the bad page.
    record.openRead();
    QVERIFY(!record.isDirect());
    // The same record, buffer and range as the direct pass, so the two sets differ only by the way
    // of reading.
    const std::set<qint64> cached = failingSectors(record, from, to, sector, buffer);
    qInfo("Sectors that fail: %zu read directly, %zu through the cache", direct.size(),
        cached.size());
    QVERIFY(cached.count(badOffset));
    QVERIFY(cached.size() >= direct.size());
    // Only a sector smaller than a page has neighbours in the same page to fail with it. With
    // sectors as large as the page, the two ways may lose the same amount.
    if (sector < DamagedMedia::pageSize)
        QVERIFY(cached.size() > direct.size());
    record.close();
}

void SourceDeviceTest::directReadsStopWholeAtTheEnd()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(imageSize);
    QVERIFY(writeFile(dir.filePath("image"), image));
    LoopDevice loop(dir.filePath("image"), 512);
    REQUIRE_LOOP_DEVICE(loop);
    FileRecord record;
    record.bind(loop.path().toStdString());
    QVERIFY(record.openReadDirect());
    AlignedBuffer buffer(8192, 512);
    // A block that runs past the end gives the last sector, then zeros.
    std::memset(buffer.data(), 'x', 8192);
    // Byte 1048064, where the last of the 2048 sectors begins.
    record.seek(imageSize - 512);
    // 8192 bytes are asked for and 512 are left. The short count comes without an error, and the
    // position moves by those 512 only, to the exact end.
    const BlockRead last = record.blockRead(buffer.data(), 8192);
    QCOMPARE(last.error, 0);
    QCOMPARE(last.count, 512);
    QCOMPARE(record.position(), imageSize);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), 512), image.right(512));
    // The buffer was filled with 'x' before the read, so zeros here prove that the rest was
    // cleared and no old bytes can pass for data.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()) + 512, 8192 - 512),
        QByteArray(8192 - 512, '\0'));
    // At the end, nothing.
    const BlockRead atEnd = record.blockRead(buffer.data(), 8192);
    QCOMPARE(atEnd.error, 0);
    QCOMPARE(atEnd.count, 0);
}

void SourceDeviceTest::refusesDirectReadsOfPartSectors_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<int>("bufferShift");
    QTest::addColumn<QString>("detail");
    QTest::newRow("offset inside a sector")
        << qint64(1000) << qint64(4096) << 0
        << "at byte 1000 for 4096 bytes, which are not whole sectors of 4096 bytes";
    // The offset is whole here, 8192 being 2 * 4096, so only the count of 5000 can be the reason
    // for the refusal.
    QTest::newRow("count of part sectors")
        << qint64(8192) << qint64(5000) << 0
        << "at byte 8192 for 5000 bytes, which are not whole sectors of 4096 bytes";
    // Offset and count are both whole sectors; the shift of 512 bytes moves only the address in
    // memory off its 4096-byte boundary.
    QTest::newRow("buffer not aligned") << qint64(
        8192) << qint64(4096) << 512 << "into a buffer not aligned to whole sectors of 4096 bytes";
}

void SourceDeviceTest::refusesDirectReadsOfPartSectors()
{
    QFETCH(qint64, offset);
    QFETCH(qint64, count);
    QFETCH(int, bufferShift);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(imageSize)));
    LoopDevice loop(dir.filePath("image"), 4096);
    REQUIRE_LOOP_DEVICE(loop);
    FileRecord record;
    record.bind(loop.path().toStdString());
    QVERIFY(record.openReadDirect());
    // 16384 bytes leave room for each row, the shifted one included: 512 + 4096 is well inside.
    AlignedBuffer buffer(2 * 8192, 4096);
    record.seek(offset);
    int code = 0;
    const QString sentence
        = raisedSentence([&] { record.blockRead(buffer.data() + bufferShift, count); }, &code);
    QCOMPARE(sentence, "Cannot read \"" + loop.path() + "\" " + detail + ": Invalid argument");
    QCOMPARE(code, EINVAL);
    // Not a bad sector, to be counted as one: raised, and nothing moved.
    QCOMPARE(record.position(), offset);
}

void SourceDeviceTest::fallsBackToCachedReadsWhereDirectIsRefused()
{
    // procfs is a file system that takes no direct reads.
    const QString path = QStringLiteral("/proc/version");
    // Read separately through QFile, to have something to compare the record's bytes with.
    QFile reference(path);
    QVERIFY(reference.open(QIODevice::ReadOnly));
    const QByteArray content = reference.readAll();
    QVERIFY(!content.isEmpty());

    FileRecord record;
    record.bind(path.toStdString());
    // False means not direct, not failed: the file is open for cached reads all the same, and a
    // caller has to ask isDirect() or transferUnit() before it chooses its block sizes.
    QVERIFY(!record.openReadDirect());
    QVERIFY(record.isOpen());
    QVERIFY(!record.isDirect());
    QCOMPARE(record.transferUnit(), 1);
    // Reads of any size at any offset work as ever.
    std::vector<char> buffer(content.size() + 100);
    // Offset 3 and a buffer from a plain vector would both be refused by a direct read of whole
    // sectors.
    record.seek(3);
    // Asks for 103 bytes more than remain from offset 3, so the count must come back as what was
    // there, which the comparison with content.mid(3) checks.
    const BlockRead read = record.blockRead(buffer.data(), content.size() + 100);
    QCOMPARE(read.error, 0);
    QCOMPARE(QByteArray(buffer.data(), read.count), content.mid(3));
    record.close();
    QVERIFY(!record.isDirect());
}

// Runs without a GUI application, as nothing in these tests opens a window.
QTEST_GUILESS_MAIN(SourceDeviceTest)
#include "tst_source_device.moc"
