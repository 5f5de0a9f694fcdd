/*
 * Attaches a file to a loop device with losetup, then confirms through ioctls and sysfs that the
 * device is what was asked for. The constructor runs attach(), where each early return leaves
 * ready_ false and a reason in whyNot_. path_ is set as soon as losetup succeeds and from then on
 * marks that there is something to detach, so a device that fails a later check is still released
 * by detach().
 */
#include "loop_device.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The kernel ends the value with a newline, which is trimmed. An attribute that cannot be read
// gives an empty string, the same as one without a value.
QString sysfsAttribute(const QString& name, const QString& attribute)
{
    QFile file(QStringLiteral("/sys/block/%1/%2").arg(name, attribute));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).trimmed();
}

} // namespace

// The path is made absolute and free of symbolic links because isAttached() compares it as text
// with the one the kernel reports.
LoopDevice::LoopDevice(const QString& backingFile, int sectorSize, Reads reads)
    : backingFile_(QFileInfo(backingFile).canonicalFilePath())
    , sectorSize_(sectorSize)
{
    attach(reads);
}

LoopDevice::~LoopDevice()
{
    detach();
}

QString LoopDevice::name() const
{
    return QFileInfo(path_).fileName();
}

bool LoopDevice::isAttached(const QString& name, const QString& backingFile)
{
    const QString file = sysfsAttribute(name, QStringLiteral("loop/backing_file"));
    return backingFile.isEmpty() ? !file.isEmpty() : file == backingFile;
}

void LoopDevice::attach(Reads reads)
{
    if (::geteuid() != 0) {
        whyNot_ = QStringLiteral("attaching a loop device needs root");
        return;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("losetup")).isEmpty()) {
        whyNot_ = QStringLiteral("losetup is not installed");
        return;
    }
    if (!QFileInfo::exists(QStringLiteral("/dev/loop-control"))) {
        whyNot_ = QStringLiteral("there is no /dev/loop-control");
        return;
    }
    QStringList arguments {QStringLiteral("--read-only"), QStringLiteral("--find"),
        QStringLiteral("--show"), QStringLiteral("--sector-size"), QString::number(sectorSize_)};
    if (reads == Reads::Direct)
        arguments << QStringLiteral("--direct-io=on");
    arguments << backingFile_;
    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), arguments);
    // waitForFinished() is also false when losetup could not be started or takes longer than 30
    // seconds.
    if (!losetup.waitForFinished(30000) || losetup.exitStatus() != QProcess::NormalExit
        || losetup.exitCode() != 0) {
        whyNot_ = QStringLiteral("losetup %1 failed: %2")
                      .arg(arguments.join(QLatin1Char(' ')),
                          QString::fromLocal8Bit(losetup.readAllStandardError()).trimmed());
        return;
    }
    // With --show, losetup prints the path of the device that --find picked.
    path_ = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();

    // Held open until detach(): with autoclear set, the kernel detaches the device when this
    // last descriptor closes, which a crash does too.
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    // The present status is read first and written back with one flag added, since
    // LOOP_SET_STATUS64 sets the other fields of the structure too, such as the offset and the
    // size limit.
    loop_info64 info {};
    if (fd_ < 0 || ::ioctl(fd_, LOOP_GET_STATUS64, &info) < 0) {
        whyNot_ = QStringLiteral("cannot open %1: %2")
                      .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    info.lo_flags |= LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd_, LOOP_SET_STATUS64, &info) < 0) {
        whyNot_ = QStringLiteral("cannot make %1 detach itself: %2")
                      .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }

    const QString name = this->name();
    // Reads back what the kernel really uses. A missing attribute turns into 0, which counts as a
    // refusal too.
    if (sysfsAttribute(name, QStringLiteral("queue/logical_block_size")).toInt() != sectorSize_) {
        whyNot_ = QStringLiteral("%1 did not take the sector size %2").arg(path_).arg(sectorSize_);
        return;
    }
    // Direct I/O depends on the filesystem that holds the file, so the kernel's own answer
    // decides.
    if (reads == Reads::Direct
        && sysfsAttribute(name, QStringLiteral("loop/dio")) != QLatin1String("1")) {
        whyNot_ = QStringLiteral("%1 cannot read %2 with direct I/O").arg(path_, backingFile_);
        return;
    }
    ready_ = true;
}

bool LoopDevice::detach()
{
    if (path_.isEmpty())
        return true;
    // Taken before path_ is cleared below, because name() derives it from path_.
    const QString name = this->name();
    // Deferred by the kernel while someone (this object's descriptor, a mount) has it open.
    QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("--detach"), path_});
    // This close lets the deferred detach go through, so it has to come before the wait; with the
    // descriptor still open the loop below would run into its limit of 10 seconds.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_.clear();
    ready_ = false;
    QElapsedTimer waited;
    waited.start();
    // Checked against the file too: once detached, the name may go to another test's device.
    while (isAttached(name, backingFile_)) {
        if (waited.elapsed() > 10000) {
            qWarning("Loop device %s is still attached", qPrintable(name));
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}
