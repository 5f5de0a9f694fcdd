#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "needs.h"

#include <memory>

// A system bus of the test's own with the services behind UDisks2: dbus-daemon with a copy of
// the system bus's configuration that listens on a socket in a temporary folder, polkitd
// reading its rules from that folder (bound over /etc/polkit-1/rules.d in a mount namespace of
// its own, so the machine's rules are never touched), udisksd, and systemd-udevd when no udev
// runs (without udev, udisksd shows no block device). DBUS_SYSTEM_BUS_ADDRESS points at the
// bus while this object lives, so the program's own code finds it as it would the real one.
//
// With Services::BusOnly, only the bus runs: a system without UDisks2.
//
// Fixtures of this kind in several test programs take turns (a lock file): they would share
// udev. Needs root, dbus-daemon, polkitd, udisksd, systemd-udevd, udevadm and unshare. Where
// one is missing isReady() is false and whyNot() says why; REQUIRE_PRIVATE_SYSTEM_BUS skips
// then, except on CI (CI=true), where it fails.
class PrivateSystemBus
{
public:
    enum class Services { All, BusOnly };

    // usersAllowedToOpenDevices: the users whom a polkit rule lets open any block device
    // through UDisks2 without a password (org.freedesktop.udisks2.open-device and its -system
    // twin, which UDisks2 asks for loop devices set up by root).
    explicit PrivateSystemBus(
        const QStringList& usersAllowedToOpenDevices = {}, Services services = Services::All);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool isReady() const { return ready_; }
    QString whyNot() const { return whyNot_; }
    QString address() const { return address_; }
    // The folder of the bus's socket and polkit's rules, which every user may enter.
    QString folder() const { return dir_.path(); }

    // Tells udev about the block device named name ("loop3") and waits until UDisks2 shows it
    // with a size. Returns false, with whyNot() saying why, when it does not.
    bool announce(const QString& name);

private:
    void start(const QStringList& users, Services services);
    bool startProcess(QProcess& process, const QString& program, const QStringList& arguments,
        const QString& what);
    bool waitForName(const QString& name, const QString& what, QProcess& process);
    void stop(QProcess& process);

    QTemporaryDir dir_;
    QString address_;
    int lockFd_ = -1;
    bool hadSystemBusAddress_ = false;
    QByteArray oldSystemBusAddress_;
    bool startedUdev_ = false;
    bool udevFolderExisted_ = true;
    QProcess bus_;
    QProcess polkit_;
    QProcess udev_;
    QProcess udisks_;
    bool ready_ = false;
    QString whyNot_;
};

#define REQUIRE_PRIVATE_SYSTEM_BUS(bus)                                                            \
    REQUIRE_OR_SKIP(                                                                               \
        (bus).isReady(), QStringLiteral("No private system bus here: ") + (bus).whyNot())
