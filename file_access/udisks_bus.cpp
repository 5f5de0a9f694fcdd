/*
 * Connects to the system bus and turns UDisks2's D-Bus values into Qt types. A caller opens a
 * SystemBusConnection, sends managedObjectsCall() over it and passes the reply to
 * managedObjectsOf(), then reads byte string properties with the two helpers. Error names go
 * through meansUDisksIsAbsent(), which separates a missing service from one that answered with a
 * failure.
 */
#include "udisks_bus.h"

#include <QAtomicInteger>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>

namespace {

void registerTypes()
{
    // The static's initializer runs once in the process, so both callers may call this freely, in
    // either order.
    static const bool registered = [] {
        qDBusRegisterMetaType<UDisksInterfaces>();
        qDBusRegisterMetaType<UDisksObjects>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Each connection needs a name of its own in the process.
QString uniqueConnectionName()
{
    // connectToBus given a name already in use returns that existing connection instead of opening
    // a new one.
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("ombrix-system-bus-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

SystemBusConnection::SystemBusConnection()
    : connection_(QDBusConnection::connectToBus(address(), uniqueConnectionName()))
{
    registerTypes();
}

SystemBusConnection::~SystemBusConnection()
{
    // Qt keeps a named connection in its own table until it is disconnected by name; dropping
    // connection_ alone would leave it open.
    QDBusConnection::disconnectFromBus(connection_.name());
}

QString SystemBusConnection::whyNot() const
{
    if (connection_.isConnected())
        return {};
    const QDBusError error = connection_.lastError();
    // The error can come without a message; the address then at least tells where the bus was
    // looked for.
    return error.message().isEmpty() ? QStringLiteral("no system bus at %1").arg(address())
                                     : error.message();
}

QString SystemBusConnection::address()
{
    const QString fromEnvironment = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return fromEnvironment.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket")
                                     : fromEnvironment;
}

QDBusMessage managedObjectsCall()
{
    return QDBusMessage::createMethodCall(udisks::service, udisks::rootPath,
        QStringLiteral("org.freedesktop.DBus.ObjectManager"),
        QStringLiteral("GetManagedObjects"));
}

UDisksObjects managedObjectsOf(const QDBusMessage& reply)
{
    registerTypes();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<UDisksObjects>(reply.arguments().constFirst());
}

QString byteStringOf(const QVariant& value)
{
    QByteArray bytes = value.toByteArray();
    // The value is either a plain byte array, as byteStringsOf passes, or a D-Bus argument still
    // to be unpacked.
    if (value.canConvert<QDBusArgument>())
        bytes = qdbus_cast<QByteArray>(value);
    // The NUL would otherwise stay in the text, and a comparison with a path such as /dev/sdb
    // could fail.
    while (bytes.endsWith('\0'))
        bytes.chop(1);
    return QString::fromLocal8Bit(bytes);
}

QStringList byteStringsOf(const QVariant& value)
{
    QStringList texts;
    // A property that is missing arrives as an invalid variant and gives an empty list.
    if (!value.canConvert<QDBusArgument>())
        return texts;
    const QList<QByteArray> list = qdbus_cast<QList<QByteArray>>(value);
    for (const QByteArray& bytes : list)
        texts << byteStringOf(bytes);
    return texts;
}

bool meansUDisksIsAbsent(const QString& errorName)
{
    static const QStringList absent {
        QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
        QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.ServiceNotFound"),
        QStringLiteral("org.freedesktop.DBus.Error.Spawn.ExecFailed"),
    };
    // Names are compared whole, so any other error, a timeout for one, does not count as absence.
    return absent.contains(errorName);
}
