#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QDBusPendingCallWatcher;
class SystemBusConnection;

// Asks UDisks2, the system's disk service, to open a disk for reading on this user's behalf,
// as the desktop's disk tools do: the way in for a user who may not read the device file
// (EACCES), once polkit has let them (a rule, or the administrator's password in a dialog that
// polkit's agent shows).
//
// The answer is one value, an Outcome: open() returns at once and answered() brings it, exactly
// once, always from the event loop and never from within open(); openBlocking() waits for it
// and returns it. Waiting for a person to type a password takes minutes, so the window keeps
// answering meanwhile (waitingSentence() says what for).
//
// The descriptor reads the whole device ("r"), with O_DIRECT and O_CLOEXEC, and O_EXCL when
// nothing on the disk is mounted or swapped to, so that nothing mounts it while it is read.
class UDisksOpener : public QObject
{
    Q_OBJECT

public:
    // Long enough for a person to read the dialog and type a password; D-Bus's own 25 s is not.
    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::minutes(5);

    explicit UDisksOpener(QObject* parent = nullptr);
    ~UDisksOpener() override;

    // Asks for devicePath ("/dev/sdb", or a link to it such as /dev/disk/by-id/...). A request
    // still under way is forgotten (its answer, even a descriptor, is dropped and closed).
    void open(const QString& devicePath, std::chrono::milliseconds timeout = defaultTimeout);

    // True from open() until its answer.
    bool isWaiting() const { return waiting_; }

    // "Waiting for permission to read /dev/sdb": what the window shows while isWaiting().
    static QString waitingSentence(const QString& devicePath);

    // What UDisks2 answered.
    struct Outcome
    {
        enum class Kind {
            // descriptor reads the device; the receiver owns it and closes it (no receiver of
            // answered(): it leaks, so connect before open()).
            Opened,
            // UDisks2 or polkit said no (not authorized, the password dialog dismissed, the
            // device busy, no answer in time): sentence names the device and the reason.
            Refused,
            // No UDisks2 on the system bus, or it does not know the device: the caller says
            // what it said before there was UDisks2 ("run Ombrix as root..."). sentence is the
            // reason, for a log.
            Unavailable,
        };
        Kind kind = Kind::Unavailable;
        int descriptor = -1; // Opened only
        QString sentence; // Refused and Unavailable
    };

    // open() for a program without a window (the command line, tests): runs a local event loop
    // until the answer. Needs a QCoreApplication.
    static Outcome openBlocking(
        const QString& devicePath, std::chrono::milliseconds timeout = defaultTimeout);

signals:
    // The answer to open().
    void answered(const UDisksOpener::Outcome& outcome);

private:
    void askForObjects();
    void objectsArrived(QDBusPendingCallWatcher* watcher);
    void callOpen(const QString& method);
    void openAnswered(QDBusPendingCallWatcher* watcher, const QString& method);
    void finish(const Outcome& outcome);
    void finishRefused(const QString& sentence);
    void finishUnavailable(const QString& reason);
    bool isCurrent(quint64 request) const { return waiting_ && request == request_; }

    std::unique_ptr<SystemBusConnection> bus_;
    QString devicePath_;
    QString blockObject_;
    bool exclusive_ = false;
    int timeoutMilliseconds_ = 0;
    bool waiting_ = false;
    quint64 request_ = 0;
};
