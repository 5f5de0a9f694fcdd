#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QDBusMessage;

// The words of UDisks2's D-Bus interface that this program uses.
namespace udisks {
inline const QString service = QStringLiteral("org.freedesktop.UDisks2");
inline const QString rootPath = QStringLiteral("/org/freedesktop/UDisks2");
inline const QString blockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
inline const QString driveInterface = QStringLiteral("org.freedesktop.UDisks2.Drive");
inline const QString partitionInterface = QStringLiteral("org.freedesktop.UDisks2.Partition");
inline const QString filesystemInterface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
inline const QString swapspaceInterface = QStringLiteral("org.freedesktop.UDisks2.Swapspace");
inline const QString loopInterface = QStringLiteral("org.freedesktop.UDisks2.Loop");
} // namespace udisks

// UDisks2's objects as GetManagedObjects gives them: object path, interface, property.
using UDisksInterfaces = QMap<QString, QVariantMap>;
using UDisksObjects = QMap<QDBusObjectPath, UDisksInterfaces>;

// A connection of its own to the system bus, closed when this object goes. Its own, not Qt's
// shared systemBus(): that one is made once per process from the address of that moment, and
// the bus may start, stop or move (DBUS_SYSTEM_BUS_ADDRESS) while the program runs.
class SystemBusConnection
{
public:
    SystemBusConnection();
    ~SystemBusConnection();
    SystemBusConnection(const SystemBusConnection&) = delete;
    SystemBusConnection& operator=(const SystemBusConnection&) = delete;

    QDBusConnection& connection() { return connection_; }
    bool isConnected() const { return connection_.isConnected(); }
    // Why the connection failed, as D-Bus says it; empty when connected.
    QString whyNot() const;

    // $DBUS_SYSTEM_BUS_ADDRESS when set, else the standard socket.
    static QString address();

private:
    QDBusConnection connection_;
};

// The message GetManagedObjects to UDisks2's root object.
QDBusMessage managedObjectsCall();

// The objects in a reply to managedObjectsCall(); empty for any other message.
UDisksObjects managedObjectsOf(const QDBusMessage& reply);

// A byte string property ("ay": Device, PreferredDevice, BackingFile), without its final NUL.
QString byteStringOf(const QVariant& value);

// A list of byte strings ("aay": Symlinks, MountPoints).
QStringList byteStringsOf(const QVariant& value);

// True when a D-Bus error means that no UDisks2 answers on that bus (no bus, no service, no
// such object): the caller falls back to what it did without UDisks2.
bool meansUDisksIsAbsent(const QString& errorName);
