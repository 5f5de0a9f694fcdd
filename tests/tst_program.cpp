/*
 * Starts the binary named by OMBRIX_BINARY on a private Xvfb, waits until xwininfo reports its
 * window as viewable, asks it to close, and compares its exit and its settings file with what the
 * row expects. The display name that PrivateXServer finds goes into DISPLAY for the program,
 * xwininfo and the closing helper, so that all of them meet on the same server. The settings file
 * is read twice: while the window is up it must be as it was before the start, and after the end
 * it must hold the saved values.
 */
#include "needs.h"
#include "temporary_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

// The built program, run as a user runs it: its own process on a real X server (a private
// Xvfb), started in a working folder of its own and closed through its window.
namespace {

// Bounds two waits: the one for the window and the one for the program's end after the close
// request.
constexpr int startTimeout = 60000; // ms; the sanitizer build starts slowly

// An X server of its own on a free display, gone with the object.
class PrivateXServer
{
public:
    // Blocks until the server has told its display, has ended, or about 20 s have passed after its
    // start. On every failure display_ stays empty, and the caller must check for that.
    PrivateXServer()
    {
        server_.setStandardErrorFile(QProcess::nullDevice());
        // The server picks a free display and writes its number to the given descriptor.
        server_.start(QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
        if (!server_.waitForStarted(10000))
            return;
        QByteArray said;
        QElapsedTimer waited;
        waited.start();
        // The number may come in pieces, so it counts as whole only with its newline: "1" could be
        // the start of "12".
        while (!said.contains('\n') && waited.elapsed() < 20000
            && server_.state() == QProcess::Running) {
            server_.waitForReadyRead(500);
            said += server_.readAllStandardOutput();
        }
        bool isNumber = false;
        // "99\n" is trimmed to 99 and becomes ":99"; an empty text does not parse and leaves
        // display_ empty.
        const int number = said.trimmed().toInt(&isNumber);
        if (isNumber)
            display_ = QStringLiteral(":%1").arg(number);
    }

    // SIGTERM comes first, since it lets the server remove its lock file and socket; a kill would
    // leave them behind. The waits collect the process before QProcess is destroyed.
    ~PrivateXServer()
    {
        if (server_.state() == QProcess::NotRunning)
            return;
        server_.terminate();
        if (!server_.waitForFinished(10000)) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }

    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N", or empty when the server did not start.
    QString display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

// What xwininfo prints for the display, or an empty text when it fails.
QString runXwininfo(const QString& display, const QStringList& arguments)
{
    QProcess xwininfo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    xwininfo.setProcessEnvironment(environment);
    xwininfo.start(QStringLiteral("xwininfo"), arguments);
    // waitForFinished also returns false when xwininfo could not be started, so that case gives
    // the empty text too.
    if (!xwininfo.waitForFinished(10000) || xwininfo.exitCode() != 0)
        return QString();
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

// The id of the viewable top-level window titled title, or an empty text while there is none.
QString viewableWindowTitled(const QString& display, const QString& title)
{
    const QString tree = runXwininfo(display, {QStringLiteral("-root"), QStringLiteral("-tree")});
    // Matches a line such as: 0x200007 "Ombrix 0.90": and captures the id. The title is escaped
    // because its dot would otherwise match any character; the closing quote and colon keep longer
    // titles out. MultilineOption lets ^ match at the start of each line of the tree.
    const QRegularExpression named(
        QStringLiteral("^\\s*(0x[0-9a-f]+) \"%1\":").arg(QRegularExpression::escape(title)),
        QRegularExpression::MultilineOption);
    // The tree also lists windows that are not mapped, so each match is asked for its map state
    // before its id is returned.
    for (auto match = named.globalMatch(tree); match.hasNext();) {
        const QString id = match.next().captured(1);
        if (runXwininfo(display, {QStringLiteral("-id"), id})
                .contains(QStringLiteral("Map State: IsViewable")))
            return id;
    }
    return QString();
}

} // namespace

class ProgramTest : public QObject
{
    Q_OBJECT

private slots:
    void showsItsWindowAndSavesItsSettingsWhenAskedToClose_data();
    void showsItsWindowAndSavesItsSettingsWhenAskedToClose();
};

void ProgramTest::showsItsWindowAndSavesItsSettingsWhenAskedToClose_data()
{
    QTest::addColumn<QByteArray>("settings"); // the file before the start; empty for none
    // The second line of the settings file after the close.
    QTest::addColumn<QByteArray>("savedCount");
    // Who asks it to close: the window manager (0), or the system with this signal.
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("first start") << QByteArray() << QByteArray("100") << 0;
    // The test puts a folder in place of %1. The count 5000 must come back as 1024, while the
    // folder must be kept as written, although the test never creates it.
    QTest::newRow("settings of an earlier run, count out of range")
        << QByteArray("%1\r\n5000\r\n") << QByteArray("1024") << 0;
    // A signal row expects the exit code 128 plus the signal's number: 143 for SIGTERM (15), 130
    // for SIGINT (2), 129 for SIGHUP (1).
    QTest::newRow("ended by SIGTERM (shutdown, kill)") << QByteArray() << QByteArray("100")
                                                       << int(SIGTERM);
    QTest::newRow("ended by SIGINT (Ctrl+C)") << QByteArray() << QByteArray("100") << int(SIGINT);
    QTest::newRow("ended by SIGHUP (the session gone)")
        << QByteArray() << QByteArray("100") << int(SIGHUP);
}

void ProgramTest::showsItsWindowAndSavesItsSettingsWhenAskedToClose()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, savedCount);
    QFETCH(int, signalNumber);
    const QString binary = qEnvironmentVariable("OMBRIX_BINARY");
    QVERIFY2(QFileInfo(binary).isExecutable(), "OMBRIX_BINARY names no program");
    REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(),
        QStringLiteral("Xvfb is not installed"));
    REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty(),
        QStringLiteral("xwininfo is not installed"));
    const QString closer = qEnvironmentVariable("OMBRIX_CLOSE_WINDOW");
    REQUIRE_OR_SKIP(QFileInfo(closer).isExecutable(),
        QStringLiteral("ombrix_close_window was not built (no xcb headers)"));

    // Declared before the server and the program, and so destroyed after them: the folder goes
    // only when neither process is left.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString workingFolder = dir.filePath(QStringLiteral("work"));
    const QString home = dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(workingFolder));
    QVERIFY(QDir().mkpath(home));
    const QString settingsPath = workingFolder + QStringLiteral("/ombrix.cfg");
    // The folder expected on the first line of the saved file: HOME on a first start, else the one
    // the earlier settings name.
    const QString folder = settings.isEmpty() ? home : dir.filePath(QStringLiteral("rescued"));
    const QByteArray before
        = settings.isEmpty() ? QByteArray() : QString::fromUtf8(settings).arg(folder).toUtf8();
    // Without settings no file is made at all, not even an empty one, so that the program really
    // meets a first start.
    if (!before.isEmpty())
        QVERIFY(writeFile(settingsPath, before));

    // Declared before the program, so that the server outlives it on every way out of the test.
    PrivateXServer xServer;
    REQUIRE_OR_SKIP(!xServer.display().isEmpty(), QStringLiteral("Xvfb did not start"));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These would override LANG, set below. The title is looked for with a decimal point, and a
    // locale with a decimal comma would write 0,90.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_NUMERIC"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    environment.insert(QStringLiteral("DISPLAY"), xServer.display());
    // Keeps a platform chosen in the caller's environment from taking the program off the private
    // server.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("HOME"), home);
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(workingFolder);
    program.start(binary, {});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

    QString window;
    QElapsedTimer waited;
    waited.start();
    while (window.isEmpty() && waited.elapsed() < startTimeout
        && program.state() == QProcess::Running) {
        QThread::msleep(100);
        window = viewableWindowTitled(xServer.display(), QStringLiteral("Ombrix 0.90"));
    }
    if (window.isEmpty()) {
        // Ended before its messages are read, so that the failure text holds all it wrote.
        program.kill();
        program.waitForFinished(5000);
        QFAIL(qPrintable(
            QStringLiteral("No window titled \"Ombrix 0.90\" was shown. The program said: ")
            + QString::fromLocal8Bit(program.readAllStandardError())));
    }
    // Still running with its window up: nothing written before the close.
    QCOMPARE(readFile(settingsPath), before);

    QProcess closing;
    // The window's id means something only on the private server, which DISPLAY in this
    // environment names.
    closing.setProcessEnvironment(environment);
    bool closeSent = false;
    if (signalNumber != 0) {
        closeSent = ::kill(static_cast<pid_t>(program.processId()), signalNumber) == 0;
    } else {
        closing.start(closer, {window});
        closeSent = closing.waitForFinished(10000) && closing.exitCode() == 0;
    }
    // In the signal rows the helper was not run and adds nothing to the message.
    if (!closeSent) {
        program.kill();
        program.waitForFinished(5000);
        QFAIL(qPrintable(QStringLiteral("The close request was not sent: ")
            + QString::fromLocal8Bit(closing.readAllStandardError())));
    }

    // The result is checked only further down: a program that hangs is killed first, and its
    // messages are collected.
    const bool ended = program.waitForFinished(startTimeout);
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    const QByteArray said = program.readAllStandardError();
    QVERIFY2(ended, "The program did not end after its window was asked to close");
    // A program that the signal itself killed counts as CrashExit, so this tells a handled signal
    // from an unhandled one.
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, said.constData());
    // Ended by the system's request: as a program that the signal ended, 128 and its number.
    QVERIFY2(program.exitCode() == (signalNumber != 0 ? 128 + signalNumber : 0), said.constData());
    // Compared byte for byte: the folder, the count and six name=value lines in this order, each
    // ended by CR LF. The earlier settings have only the first two lines, and the other six must
    // come out as on a first start.
    QCOMPARE(readFile(settingsPath), folder.toUtf8() + "\r\n" + savedCount + "\r\nresume=1\r\ntrim=1\r\nretries=1\r\nskip=0\r\nusedfirst=1\r\nfreespace=1\r\n");
}

// The test itself needs no display; only the program it starts does.
QTEST_GUILESS_MAIN(ProgramTest)
#include "tst_program.moc"
