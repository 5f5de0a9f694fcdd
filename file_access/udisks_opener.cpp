/*
 * Asks UDisks2 for a read-only descriptor of a disk, letting polkit ask the user for permission.
 * open() starts a chain of asynchronous calls: askForObjects() fetches the objects,
 * objectsArrived() finds the block object and decides on exclusive opening, callOpen() asks for
 * the descriptor and openAnswered() sorts the result. The chain ends in finish(), which emits
 * answered with an Opened, Refused or Unavailable outcome. Each callback carries the number of its
 * request, so late replies to an earlier one are ignored. openBlocking() wraps the same chain in a
 * local event loop.
 */
#include "udisks_opener.h"

#include "udisks_bus.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Timeout of the question that comes before the one a person may have to answer.
constexpr int listingTimeoutMilliseconds = 25000;

QString quoted(const QString& path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// The Block object of devicePath: the one with the device file's number, else (a path that
// cannot be asked, which UDisks2 may still know) the one that names it.
QString blockObjectFor(const UDisksObjects& objects, const QString& devicePath)
{
    struct stat status;
    // stat follows links, so a path under /dev/disk/by-id gives the number of the device it points
    // to.
    const bool isDevice = ::stat(QFile::encodeName(devicePath).constData(), &status) == 0
        && S_ISBLK(status.st_mode);
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        const auto block = object->constFind(udisks::blockInterface);
        if (block == object->cend())
            continue;
        if (isDevice) {
            if (block->value(QStringLiteral("DeviceNumber")).toULongLong() == status.st_rdev)
                return object.key().path();
            // Once the number is known the names are not consulted: a name UDisks2 still remembers
            // could belong to another device by now.
            continue;
        }
        QStringList names = byteStringsOf(block->value(QStringLiteral("Symlinks")));
        names << byteStringOf(block->value(QStringLiteral("Device")))
              << byteStringOf(block->value(QStringLiteral("PreferredDevice")));
        // The comparison is exact, so the path must be spelled as UDisks2 spells one of its names.
        if (names.contains(devicePath))
            return object.key().path();
    }
    return {};
}

bool isMountedOrSwap(const UDisksInterfaces& interfaces)
{
    // An object without the file system interface can still be swap space, so both are tested.
    const auto filesystem = interfaces.constFind(udisks::filesystemInterface);
    if (filesystem != interfaces.cend()
        && !byteStringsOf(filesystem->value(QStringLiteral("MountPoints"))).isEmpty())
        return true;
    const auto swap = interfaces.constFind(udisks::swapspaceInterface);
    return swap != interfaces.cend() && swap->value(QStringLiteral("Active")).toBool();
}

// True when the kernel shows something built on the device (device mapper, RAID): it holds
// the device open, and O_EXCL would fail with EBUSY.
bool hasHolders(unsigned long long deviceNumber)
{
    const std::filesystem::path holders = "/sys/dev/block/"
        + std::to_string(major(deviceNumber)) + ':' + std::to_string(minor(deviceNumber))
        + "/holders";
    std::error_code error;
    // A folder that is missing, unreadable or empty yields the end iterator at once, which counts
    // as no holders.
    return std::filesystem::directory_iterator(holders, error) != std::filesystem::directory_iterator();
}

// True when the device may be opened with O_EXCL: neither it, nor a partition on it, nor an
// unlocked device built on one of them is mounted or swapped to, or held by the kernel.
bool mayOpenExclusively(const UDisksObjects& objects, const QString& blockObject)
{
    // The partitions are collected in a pass of their own, because the second pass needs the
    // complete list: an unlocked device may come before its partition in the map.
    QStringList mine {blockObject};
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        const auto partition = object->constFind(udisks::partitionInterface);
        if (partition != object->cend()
            && partition->value(QStringLiteral("Table")).value<QDBusObjectPath>().path()
                == blockObject)
            mine << object.key().path();
    }
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        const auto block = object->constFind(udisks::blockInterface);
        if (block == object->cend())
            continue;
        const QString backing
            = block->value(QStringLiteral("CryptoBackingDevice")).value<QDBusObjectPath>().path();
        // backing is "/" for a device that was not unlocked from another, and no entry in mine has
        // that path.
        const bool onMine = mine.contains(object.key().path()) || mine.contains(backing);
        if (!onMine)
            continue;
        // One use anywhere on the disk is enough, since the kernel refuses an exclusive opening of
        // a disk while a partition on it is mounted.
        if (isMountedOrSwap(*object)
            || hasHolders(block->value(QStringLiteral("DeviceNumber")).toULongLong()))
            return false;
    }
    return true;
}

QString minutesText(int milliseconds)
{
    const int seconds = milliseconds / 1000;
    // 60000 gives "a minute", 120000 "2 minutes" and 90000 "90 seconds", as 90 is no whole number
    // of minutes.
    if (seconds % 60 == 0)
        return seconds == 60 ? QStringLiteral("a minute")
                             : QStringLiteral("%1 minutes").arg(seconds / 60);
    return QStringLiteral("%1 seconds").arg(seconds);
}

} // namespace

UDisksOpener::UDisksOpener(QObject* parent)
    : QObject(parent)
{
}

UDisksOpener::~UDisksOpener() = default;

QString UDisksOpener::waitingSentence(const QString& devicePath)
{
    return tr("Waiting for permission to read %1").arg(devicePath);
}

void UDisksOpener::open(const QString& devicePath, std::chrono::milliseconds timeout)
{
    // The new number comes first: from here on, callbacks holding the old one no longer belong to
    // the current request.
    ++request_;
    waiting_ = true;
    devicePath_ = devicePath;
    blockObject_.clear();
    exclusive_ = false;
    // D-Bus takes its timeout as an int of milliseconds; a longer wait is capped at INT_MAX
    // instead of wrapping to a negative number.
    timeoutMilliseconds_ = int(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    // A new connection per request: the answers of a forgotten request arrive on the old one,
    // which goes with it.
    bus_ = std::make_unique<SystemBusConnection>();
    if (!bus_->isConnected()) {
        const quint64 request = request_;
        const QString reason = bus_->whyNot();
        // The answer is put off to the event loop, so that answered is never emitted from within
        // open(). openBlocking depends on this: a quit() before its exec() would have no effect,
        // and the loop would then wait forever.
        QTimer::singleShot(0, this, [this, request, reason] {
            if (isCurrent(request))
                finishUnavailable(reason);
        });
        return;
    }
    askForObjects();
}

void UDisksOpener::askForObjects()
{
    const quint64 request = request_;
    auto* watcher = new QDBusPendingCallWatcher(
        bus_->connection().asyncCall(managedObjectsCall(), listingTimeoutMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](auto* finished) {
        // This comes before the test, so that the watcher of a forgotten request is freed as well.
        finished->deleteLater();
        if (isCurrent(request))
            objectsArrived(finished);
    });
}

void UDisksOpener::objectsArrived(QDBusPendingCallWatcher* watcher)
{
    const QDBusMessage reply = watcher->reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // The two outcomes differ for the caller: Unavailable says that this way does not exist
        // here, Refused carries a sentence meant for the user.
        if (meansUDisksIsAbsent(reply.errorName()))
            finishUnavailable(reply.errorMessage());
        else
            finishRefused(tr("Cannot read the disk %1: UDisks2 cannot list the disks (%2).")
                              .arg(quoted(devicePath_), reply.errorMessage()));
        return;
    }
    const UDisksObjects objects = managedObjectsOf(reply);
    blockObject_ = blockObjectFor(objects, devicePath_);
    // UDisks2 answers but has no object for the path, so there is nothing to ask permission for,
    // and this is no refusal.
    if (blockObject_.isEmpty()) {
        finishUnavailable(QStringLiteral("UDisks2 does not know %1").arg(devicePath_));
        return;
    }
    // This is decided from the same snapshot as the block object and kept in exclusive_, which
    // callOpen reads when it sets the flags.
    exclusive_ = mayOpenExclusively(objects, blockObject_);
    callOpen(QStringLiteral("OpenDevice"));
}

void UDisksOpener::callOpen(const QString& method)
{
    // false: polkit may ask the user (its agent shows the password dialog).
    QVariantMap options {{QStringLiteral("auth.no_user_interaction"), false}};
    QDBusMessage call
        = QDBusMessage::createMethodCall(udisks::service, blockObject_, udisks::blockInterface, method);
    // OpenDevice takes a mode and options, and its flags travel in the options. OpenForBackup
    // takes options alone, so exclusive_ has no effect there.
    if (method == QLatin1String("OpenDevice")) {
        // On a block device O_EXCL without O_CREAT means that opening fails with EBUSY while the
        // device is in use, so it is added only where no use was found.
        options.insert(QStringLiteral("flags"), int(O_DIRECT | O_CLOEXEC | (exclusive_ ? O_EXCL : 0)));
        call << QStringLiteral("r") << options;
    } else {
        call << options;
    }
    const quint64 request = request_;
    // This call may wait for a person to type a password, so it gets the caller's timeout and not
    // the shorter-lived listing one.
    auto* watcher = new QDBusPendingCallWatcher(
        bus_->connection().asyncCall(call, timeoutMilliseconds_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, request, method](auto* finished) {
            finished->deleteLater();
            if (isCurrent(request))
                openAnswered(finished, method);
        });
}

void UDisksOpener::openAnswered(QDBusPendingCallWatcher* watcher, const QString& method)
{
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
    if (reply.isError()) {
        const QString name = reply.error().name();
        const QString message = reply.error().message();
        // UDisks2 before 2.7.3 has no OpenDevice; OpenForBackup opens read-only too.
        if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
            && method == QLatin1String("OpenDevice")) {
            callOpen(QStringLiteral("OpenForBackup"));
            return;
        }
        // The order of the cases matters: NotAuthorizedDismissed also begins with the
        // NotAuthorized prefix, so it must be tested before the prefix, or a dismissed dialog
        // would be reported as a denial.
        if (meansUDisksIsAbsent(name))
            finishUnavailable(message);
        else if (name == QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"))
            finishRefused(tr("Cannot read the disk %1: the request for permission was "
                             "dismissed.")
                              .arg(quoted(devicePath_)));
        else if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
            finishRefused(tr("Cannot read the disk %1: the system did not allow it (%2).")
                              .arg(quoted(devicePath_), message));
        else if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
            || name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
            finishRefused(tr("Cannot read the disk %1: no permission came within %2.")
                              .arg(quoted(devicePath_), minutesText(timeoutMilliseconds_)));
        else
            finishRefused(tr("Cannot read the disk %1: UDisks2 could not open it (%2).")
                              .arg(quoted(devicePath_), message));
        return;
    }
    // The QDBusUnixFileDescriptor closes its own descriptor; the receiver gets a copy.
    const int fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        finishRefused(tr("Cannot read the disk %1: the descriptor UDisks2 gave cannot be kept "
                         "(%2).")
                          .arg(quoted(devicePath_), QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    // OpenForBackup opens without O_DIRECT; Linux lets a descriptor's owner turn it on, and
    // where it cannot, the file layer sees so from the descriptor and reads through the cache.
    const int flags = ::fcntl(fd, F_GETFL);
    // Other flags are kept, as F_SETFL replaces the whole set; a descriptor that already has
    // O_DIRECT is left alone.
    if (flags >= 0 && (flags & O_DIRECT) == 0)
        ::fcntl(fd, F_SETFL, flags | O_DIRECT);
    // The descriptor goes out with the outcome and is not closed here: whoever receives answered
    // has to close it.
    finish({Outcome::Kind::Opened, fd, {}});
}

void UDisksOpener::finish(const Outcome& outcome)
{
    // waiting_ is cleared before the signal, so a slot that calls open() again sets it for the new
    // request and does not find it cleared afterwards.
    waiting_ = false;
    emit answered(outcome);
}

void UDisksOpener::finishRefused(const QString& sentence)
{
    // -1 marks that there is no descriptor to close; the text tells why.
    finish({Outcome::Kind::Refused, -1, sentence});
}

void UDisksOpener::finishUnavailable(const QString& reason)
{
    finish({Outcome::Kind::Unavailable, -1, reason});
}

// Returns the same outcome as the signal, including ownership of an opened descriptor. The calling
// thread keeps handling its events meanwhile, so other slots may run before this returns.
UDisksOpener::Outcome UDisksOpener::openBlocking(
    const QString& devicePath, std::chrono::milliseconds timeout)
{
    Outcome outcome;
    UDisksOpener opener;
    QEventLoop loop;
    // Connected before open() so that no answer can be missed. The captured locals outlive the
    // connection's use, as exec() returns only after quit().
    connect(&opener, &UDisksOpener::answered, &loop, [&](const Outcome& answer) {
        outcome = answer;
        loop.quit();
    });
    opener.open(devicePath, timeout);
    loop.exec();
    return outcome;
}
