/*
 * Brings up a chain of daemons in the order they depend on each other and takes it down again in
 * the destructor. The constructor runs start(), which checks the machine, writes a private bus
 * configuration, launches dbus-daemon and reads its address, then launches polkitd, udevd if none
 * answers, and udisksd, waiting for each to respond before the next step. A failed step puts its
 * reason in whyNot_ and returns with ready_ still false, leaving whatever already runs to the
 * destructor. address_ is the shared state: startProcess() hands it to the services, waitForName()
 * and announce() connect to it, and the destructor takes it as the sign that the environment was
 * changed.
 */
#include "private_system_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Bounds each wait separately: a process starting, the bus address, udev's first answer, a bus
// name, a device appearing. A whole start can therefore last several times this long before it
// fails.
constexpr int startTimeoutMilliseconds = 30000;
const QString polkitd = QStringLiteral("/usr/lib/polkit-1/polkitd");
const QString udisksd = QStringLiteral("/usr/libexec/udisks2/udisksd");
const QString systemBusConfiguration = QStringLiteral("/usr/share/dbus-1/system.conf");
const QString polkitRulesFolder = QStringLiteral("/etc/polkit-1/rules.d");

QString firstExisting(const QStringList& paths)
{
    for (const QString& path : paths) {
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return {};
}

// Empty when neither path is executable, which start() reports as not installed before it launches
// anything.
QString systemdUdevd()
{
    return firstExisting({QStringLiteral("/lib/systemd/systemd-udevd"),
        QStringLiteral("/usr/lib/systemd/systemd-udevd")});
}

// True when a udev daemon answers on its control socket.
bool udevAnswers()
{
    // udevadm gives up on the daemon after 2 seconds by its own option; the 10 seconds below are
    // for udevadm itself hanging. A udevadm that cannot be started counts as no answer.
    QProcess ping;
    ping.start(QStringLiteral("udevadm"),
        {QStringLiteral("control"), QStringLiteral("--ping"), QStringLiteral("--timeout=2")});
    return ping.waitForFinished(10000) && ping.exitStatus() == QProcess::NormalExit
        && ping.exitCode() == 0;
}

// The system bus's configuration, made private: its own socket, no user to switch to, no
// fork, no pid file, no activation of services (this fixture starts the ones it wants), and
// the relative include made absolute, since the copy lives elsewhere.
QByteArray privateConfiguration(const QString& socketPath, QString& whyNot)
{
    // An empty result means failure, with the reason in whyNot; start() tests for that and nothing
    // else.
    QFile file(systemBusConfiguration);
    if (!file.open(QIODevice::ReadOnly)) {
        whyNot = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    // Each pattern takes out a whole element, and [^<]* keeps a match from running past the next
    // tag. Elements that are absent are simply not matched, so the configuration need not contain
    // them all.
    for (const char* pattern : {"<user>[^<]*</user>", "<fork\\s*/>", "<pidfile>[^<]*</pidfile>",
             "<standard_system_servicedirs\\s*/>", "<servicehelper>[^<]*</servicehelper>",
             "<servicedir>[^<]*</servicedir>", "<syslog\\s*/>"})
        text.remove(QRegularExpression(QString::fromLatin1(pattern)));
    // Without a <listen> element there would be nowhere to put the private socket, so this stops
    // here instead of starting a bus that the fixture could not place.
    const QRegularExpression listen(QStringLiteral("<listen>[^<]*</listen>"));
    if (!text.contains(listen)) {
        whyNot = QStringLiteral("%1 has no <listen> to replace").arg(systemBusConfiguration);
        return {};
    }
    text.replace(listen, QStringLiteral("<listen>unix:path=%1</listen>").arg(socketPath));
    const QString configurationFolder = QFileInfo(systemBusConfiguration).absolutePath();
    // The lookahead (?!/) leaves absolute paths alone. With the configuration in
    // /usr/share/dbus-1, <includedir>system.d</includedir> becomes
    // <includedir>/usr/share/dbus-1/system.d</includedir>.
    text.replace(QRegularExpression(QStringLiteral("<includedir>(?!/)([^<]*)</includedir>")),
        QStringLiteral("<includedir>%1/\\1</includedir>").arg(configurationFolder));
    // The first group keeps the opening tag with its attributes, such as ignore_missing. An
    // <includedir> is not touched again, since its closing tag does not match </include>.
    text.replace(QRegularExpression(QStringLiteral("(<include[^>]*>)(?!/)([^<]*)</include>")),
        QStringLiteral("\\1%1/\\2</include>").arg(configurationFolder));
    return text.toUtf8();
}

// Turns the names into a JavaScript array: users daemon and nobody give ["daemon",
// "nobody"].indexOf(subject.user). For any other user or action the function returns nothing, and
// polkit goes on to its other rules and the action's defaults.
QByteArray rulesFor(const QStringList& users)
{
    QStringList quoted;
    for (const QString& user : users)
        quoted << QLatin1Char('"') + user + QLatin1Char('"');
    return QStringLiteral(
        "// Lets the test's users open block devices through UDisks2 without a password.\n"
        "polkit.addRule(function(action, subject) {\n"
        "    if ((action.id == \"org.freedesktop.udisks2.open-device\"\n"
        "            || action.id == \"org.freedesktop.udisks2.open-device-system\")\n"
        "        && [%1].indexOf(subject.user) >= 0)\n"
        "        return polkit.Result.YES;\n"
        "});\n")
        .arg(quoted.join(QStringLiteral(", ")))
        .toUtf8();
}

// Reading empties both buffers, so a second call returns just what was written since. Standard
// error comes first because it usually holds the reason.
QString outputOf(QProcess& process)
{
    return QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput())
        .trimmed();
}

} // namespace

// Does not throw when a service cannot run: the caller has to ask isReady() before using the bus.
PrivateSystemBus::PrivateSystemBus(const QStringList& usersAllowedToOpenDevices, Services services)
{
    start(usersAllowedToOpenDevices, services);
}

void PrivateSystemBus::start(const QStringList& users, Services services)
{
    if (!dir_.isValid()) {
        whyNot_ = QStringLiteral("no temporary folder: %1").arg(dir_.errorString());
        return;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        whyNot_ = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    // The checks in this block come before any process is launched or file written. A bus alone
    // needs neither root nor the lock, as it shares nothing with udev.
    if (services == Services::All) {
        if (::geteuid() != 0) {
            whyNot_ = QStringLiteral("polkitd, udisksd and udevd need root");
            return;
        }
        for (const QString& program : {polkitd, udisksd}) {
            if (!QFileInfo(program).isExecutable()) {
                whyNot_ = QStringLiteral("%1 is not installed").arg(program);
                return;
            }
        }
        for (const char* program : {"udevadm", "unshare"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                whyNot_ = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
                return;
            }
        }
        if (systemdUdevd().isEmpty()) {
            whyNot_ = QStringLiteral("systemd-udevd is not installed");
            return;
        }
        if (!QFileInfo(polkitRulesFolder).isDir()) {
            whyNot_ = QStringLiteral("%1 does not exist").arg(polkitRulesFolder);
            return;
        }
        // One fixture at a time on the machine: they would share udev.
        lockFd_ = ::open("/tmp/ombrix-private-system-bus.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Blocks without a time limit until the fixture holding the lock is gone. O_CLOEXEC keeps
        // the descriptor out of the launched services, so a service that outlives this object
        // cannot hold the lock.
        if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) < 0) {
            whyNot_ = QStringLiteral("cannot lock /tmp/ombrix-private-system-bus.lock: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
    }

    // Every user reaches the socket: the test's unprivileged helper connects to it.
    QFile::setPermissions(dir_.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther);
    const QString socketPath = dir_.filePath(QStringLiteral("system_bus_socket"));
    const QByteArray configuration = privateConfiguration(socketPath, whyNot_);
    if (configuration.isEmpty())
        return;
    QFile configurationFile(dir_.filePath(QStringLiteral("system.conf")));
    if (!configurationFile.open(QIODevice::WriteOnly) || configurationFile.write(configuration) < 0) {
        whyNot_ = QStringLiteral("cannot write %1").arg(configurationFile.fileName());
        return;
    }
    // Closing flushes the buffered text to disk; dbus-daemon must find the complete file when it
    // starts.
    configurationFile.close();

    if (!startProcess(bus_, QStringLiteral("dbus-daemon"),
            {QStringLiteral("--config-file=") + configurationFile.fileName(),
                QStringLiteral("--nofork"), QStringLiteral("--print-address=1")},
            QStringLiteral("dbus-daemon")))
        return;
    // Waits in slices of 100 ms so that a daemon that exits, for instance over its configuration,
    // ends the loop at once instead of using up the whole timeout.
    QElapsedTimer waited;
    waited.start();
    while (!bus_.canReadLine() && waited.elapsed() < startTimeoutMilliseconds
        && bus_.state() == QProcess::Running)
        bus_.waitForReadyRead(100);
    // dbus-daemon prints its address as one line on descriptor 1, as --print-address=1 asks.
    address_ = QString::fromLocal8Bit(bus_.readLine()).trimmed();
    if (address_.isEmpty()) {
        whyNot_ = QStringLiteral("dbus-daemon did not start: %1").arg(outputOf(bus_));
        return;
    }
    // Saved before the variable is overwritten. The flag is needed because qgetenv() returns an
    // empty value both for an unset variable and for an empty one, and the destructor restores the
    // two differently.
    hadSystemBusAddress_ = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    oldSystemBusAddress_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toLocal8Bit());
    if (services == Services::BusOnly) {
        ready_ = true;
        return;
    }

    // Made even when there are no users, since the bind mount below needs an existing folder as
    // its source; polkitd then finds no rules in it.
    const QString rules = dir_.filePath(QStringLiteral("rules.d"));
    QDir().mkpath(rules);
    if (!users.isEmpty()) {
        QFile rule(rules + QStringLiteral("/50-ombrix-test.rules"));
        if (!rule.open(QIODevice::WriteOnly) || rule.write(rulesFor(users)) < 0) {
            whyNot_ = QStringLiteral("cannot write %1").arg(rule.fileName());
            return;
        }
    }
    // polkitd reads its rules from fixed folders: in a mount namespace of its own, ours is
    // bound over the machine's, which stays as it is for everyone else.
    if (!startProcess(polkit_, QStringLiteral("unshare"),
            {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount --bind \"$0\" \"$1\" && exec \"$2\" --no-debug"), rules,
                polkitRulesFolder, polkitd},
            QStringLiteral("polkitd"))
        || !waitForName(QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("polkitd"),
            polkit_))
        return;

    // A udev that already runs is used as it is and never stopped here. Whether /run/udev exists
    // is noted before the launch, because afterwards the daemon's own folder would look like the
    // machine's.
    if (!udevAnswers()) {
        udevFolderExisted_ = QFileInfo::exists(QStringLiteral("/run/udev"));
        if (!startProcess(udev_, systemdUdevd(), {}, QStringLiteral("systemd-udevd")))
            return;
        // Set once the process has started, even if it never answers, so that the destructor still
        // clears the folder it may have made.
        startedUdev_ = true;
        QElapsedTimer udevWaited;
        udevWaited.start();
        while (!udevAnswers()) {
            if (udev_.state() != QProcess::Running
                || udevWaited.elapsed() > startTimeoutMilliseconds) {
                whyNot_ = QStringLiteral("systemd-udevd does not answer: %1").arg(outputOf(udev_));
                return;
            }
            QThread::msleep(50);
        }
    }

    // Last, because udisksd relies on the bus, asks polkitd for permission and learns of block
    // devices from udev.
    if (!startProcess(udisks_, udisksd, {}, QStringLiteral("udisksd"))
        || !waitForName(QStringLiteral("org.freedesktop.UDisks2"), QStringLiteral("udisksd"),
            udisks_))
        return;
    ready_ = true;
}

PrivateSystemBus::~PrivateSystemBus()
{
    // Stops the services before what they depend on: udisksd first, the bus last. After a start
    // that failed halfway, stop() returns at once for those that never ran.
    stop(udisks_);
    stop(udev_);
    // udevd made /run/udev; the machine had none and had no udev: leave it as it was.
    if (startedUdev_ && !udevFolderExisted_)
        QDir(QStringLiteral("/run/udev")).removeRecursively();
    // unshare, sh and polkitd replace one another through exec in a single process, so the signal
    // reaches polkitd itself.
    stop(polkit_);
    stop(bus_);
    if (!address_.isEmpty()) {
        if (hadSystemBusAddress_)
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", oldSystemBusAddress_);
        else
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // Closing the descriptor frees the lock. It comes last so that the next fixture sees udev
    // stopped and /run/udev already cleared.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool PrivateSystemBus::startProcess(
    QProcess& process, const QString& program, const QStringList& arguments, const QString& what)
{
    // address_ is still empty when dbus-daemon itself is launched, so just the services after it
    // get the variable added here.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!address_.isEmpty())
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    process.setProcessEnvironment(environment);
    // A test that crashes takes its services along instead of leaving them running.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The services' own messages stay with them unless something fails: read on failure.
    process.start(program, arguments);
    // Success means the program was executed, not that it is ready to serve. Callers check that
    // themselves, by the printed address, a udev ping or a name on the bus.
    if (!process.waitForStarted(startTimeoutMilliseconds)) {
        whyNot_ = QStringLiteral("%1 does not start: %2").arg(what, process.errorString());
        return false;
    }
    return true;
}

// Owning its well-known name shows that a service is on the bus. The loop also ends when the
// process exits or the connection is lost, and all of these failures share one message.
bool PrivateSystemBus::waitForName(const QString& name, const QString& what, QProcess& process)
{
    const QString connectionName = QStringLiteral("ombrix-fixture-") + name;
    bool found = false;
    {
        // The inner block destroys this handle before disconnectFromBus() below, since a live
        // QDBusConnection would keep the connection open.
        QDBusConnection connection = QDBusConnection::connectToBus(address_, connectionName);
        QElapsedTimer waited;
        waited.start();
        while (connection.isConnected() && process.state() == QProcess::Running
            && waited.elapsed() < startTimeoutMilliseconds) {
            if (connection.interface()->isServiceRegistered(name)) {
                found = true;
                break;
            }
            QThread::msleep(50);
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
    if (!found) {
        // Gives a failing process a moment to exit, and its last output time to arrive, before
        // outputOf() collects it for the message.
        process.waitForFinished(100);
        whyNot_ = QStringLiteral("%1 did not take the name %2 on the bus: %3")
                      .arg(what, name, outputOf(process));
    }
    return found;
}

bool PrivateSystemBus::announce(const QString& name)
{
    // whyNot_ keeps the reason the start failed.
    if (!ready_)
        return false;
    // Replays the "add" event for a device the kernel already knows, then waits for udev to work
    // through its queue. Neither exit code is looked at: what decides is whether UDisks2 shows the
    // device.
    QProcess::execute(QStringLiteral("udevadm"),
        {QStringLiteral("trigger"), QStringLiteral("--action=add"),
            QStringLiteral("--subsystem-match=block"), QStringLiteral("--sysname-match=") + name});
    QProcess::execute(QStringLiteral("udevadm"), {QStringLiteral("settle"), QStringLiteral("--timeout=60")});

    const QString device = QStringLiteral("/dev/") + name;
    const QString connectionName = QStringLiteral("ombrix-fixture-announce");
    bool shown = false;
    {
        using Interfaces = QMap<QString, QVariantMap>;
        using Objects = QMap<QDBusObjectPath, Interfaces>;
        // GetManagedObjects answers with a map of object path to interface to properties. Qt D-Bus
        // must know both nested map types before qdbus_cast can unpack the reply.
        qDBusRegisterMetaType<Interfaces>();
        qDBusRegisterMetaType<Objects>();
        QDBusConnection connection = QDBusConnection::connectToBus(address_, connectionName);
        QElapsedTimer waited;
        waited.start();
        while (!shown && waited.elapsed() < startTimeoutMilliseconds) {
            const QDBusMessage reply = connection.call(
                QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"),
                    QStringLiteral("/org/freedesktop/UDisks2"),
                    QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                    QStringLiteral("GetManagedObjects")));
            // An error reply is not final: the loop asks again after 100 ms until the time is up.
            if (reply.type() == QDBusMessage::ReplyMessage) {
                const Objects objects = qdbus_cast<Objects>(reply.arguments().constFirst());
                for (const Interfaces& interfaces : objects) {
                    const QVariantMap block
                        = interfaces.value(QStringLiteral("org.freedesktop.UDisks2.Block"));
                    // UDisks2 sends the path as bytes with a closing zero: the 11 bytes for loop3
                    // are cut to the 10 of /dev/loop3. An object without the Block interface
                    // yields an empty path, which matches no device.
                    QByteArray path = block.value(QStringLiteral("Device")).toByteArray();
                    path.chop(path.endsWith('\0') ? 1 : 0);
                    // A loop device with no file attached is listed with size 0, so the path alone
                    // would not show that UDisks2 has seen its content.
                    if (path == device.toLocal8Bit()
                        && block.value(QStringLiteral("Size")).toULongLong() > 0)
                        shown = true;
                }
            }
            if (!shown)
                QThread::msleep(100);
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
    if (!shown)
        whyNot_ = QStringLiteral("UDisks2 does not show %1 after udev was told of it").arg(device);
    return shown;
}

void PrivateSystemBus::stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Asks with SIGTERM first so that the service can clean up, then kills it after 10 seconds.
    // Waiting after the kill as well reaps the process before the destructor goes on.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
