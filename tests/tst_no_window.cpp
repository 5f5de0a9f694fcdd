#include "command_line.h"
#include "damaged_media.h"
#include "filesystem_images.h"
#include "first_domain.h"
#include "installed_program.h"
#include "loop_device.h"
#include "map_truth.h"
#include "mapfile.h"
#include "needs.h"
#include "rescue_session.h"
#include "temporary_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// "ombrix --no-window": the same rescue as the window's, for terminals and scripts, run as the
// real program with no display.

namespace {

constexpr qint64 imageSize = 1024 * 1024;

// The program with no display at all: no DISPLAY, no WAYLAND_DISPLAY, no platform chosen.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

struct Run
{
    int status = -1;
    QByteArray output;
    QByteArray errors;
};

Run runProgram(const QStringList& arguments, const QString& folder)
{
    QProcess program;
    program.setProcessEnvironment(withoutDisplay());
    program.setWorkingDirectory(folder);
    program.start(qEnvironmentVariable("OMBRIX_BINARY"), arguments);
    Run run;
    if (!program.waitForFinished(120000)) {
        program.kill();
        program.waitForFinished();
        return run;
    }
    run.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    run.output = program.readAllStandardOutput();
    run.errors = program.readAllStandardError();
    return run;
}

// Starts the program with fork and execve, as QProcess cannot: its standard output and errors
// go to the descriptors output and errors (closed here once handed over). Returns its pid.
// Starts the program with arguments in folder, its output and errors to the descriptors given
// (which it closes here); through the program and arguments of wrapper first, when given.
pid_t startProgram(const QStringList& arguments, const QString& folder, int output, int errors,
    const QStringList& wrapper = {})
{
    QList<QByteArray> strings;
    for (const QString& argument : wrapper)
        strings << QFile::encodeName(argument);
    strings << QFile::encodeName(qEnvironmentVariable("OMBRIX_BINARY"));
    for (const QString& argument : arguments)
        strings << QFile::encodeName(argument);
    const QByteArray where = QFile::encodeName(folder);
    QList<QByteArray> environment;
    for (const QString& entry : withoutDisplay().toStringList())
        environment << entry.toLocal8Bit();
    // Everything the child needs is made before fork: it may only call what is safe there.
    std::vector<char*> argv;
    for (QByteArray& string : strings)
        argv.push_back(string.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (QByteArray& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(where.constData()) != 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    ::close(errors);
    return child;
}

// The program's exit status (-1 when a signal ended it) and its peak memory, which QProcess
// cannot tell, its output thrown away. The peak is GNU time's, which starts the program from a
// small process of its own: the kernel counts in a program's peak the memory of the process
// that became it, and a child forked from this test would carry the test's.
struct Measured
{
    int status = -1;
    long peakKiB = -1; // -1: not measured
};

Measured runMeasured(const QStringList& arguments, const QString& folder)
{
    const QString peakFile = QDir(folder).filePath(QStringLiteral(".peak-kib"));
    const pid_t child = startProgram(arguments, folder, ::open("/dev/null", O_WRONLY),
        ::open("/dev/null", O_WRONLY),
        {QStringLiteral("/usr/bin/time"), QStringLiteral("-f"), QStringLiteral("%M"),
            QStringLiteral("-o"), peakFile});
    Measured measured;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
        measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        bool read = false;
        // Its last line; a line before it says when the program's status was not 0.
        const long peak = readFile(peakFile).trimmed().split('\n').last().toLong(&read);
        if (read)
            measured.peakKiB = peak;
    }
    QFile::remove(peakFile);
    return measured;
}

bool hasControlCharacters(const QByteArray& text)
{
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

class NoWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsItsArguments_data();
    void readsItsArguments();
    void readsTheFilesToReadFirst();
    void readsTheNamedFilesFirstWithoutADisplay();
    void keepsFilesChosenFirstForTheNextRescue();
    void findsTheNamedFilesInTheCopysFilesystem();
    void oddPathsFirstAreSaidAndTheRescueGoesOn_data();
    void oddPathsFirstAreSaidAndTheRescueGoesOn();
    void refusesAWrongCommandLine_data();
    void refusesAWrongCommandLine();
    void rescuesADamagedFileWithoutADisplay();
    void stopsOnSigintAndGoesOnFromTheMap();
    void refusesAMapOfAnotherSourceWithStatus2();
    void replacesACopyWithoutAMapOnlyWhenToldToStartOver_data();
    void replacesACopyWithoutAMapOnlyWhenToldToStartOver();
    void refusesToWriteIntoTheFileBehindADisk();
    void redrawsOneStatusLineOnATerminal();
    void endsAtOnceWhenStoppedDuringAHungRead();
    void refusesWhatIsNoFileAtTheMapsPathWithStatus2_data();
    void refusesWhatIsNoFileAtTheMapsPathWithStatus2();
    void refusesAHugeMapWithLittleMemory();
    void stopsWithTheMapSavedWhenItsOutputIsClosed();
    void endsAtOnceWhenStoppedDuringTheLook();
    void loadsNoWidgetsNorDisplayLibraries();
    void saysSoWhenTheWindowsProgramIsMissing();
};

void NoWindowTest::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("OMBRIX_BINARY")).isExecutable(),
        "OMBRIX_BINARY names no program");
}

void NoWindowTest::readsItsArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("trim");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<bool>("usedFirst");
    QTest::addColumn<bool>("freeSpace");
    QTest::newRow("defaults") << QStringList {"--no-window", "a", "b"} << 65536 << 1 << true
                              << false << true << true << true;
    QTest::newRow("every option, the mode last")
        << QStringList {"--block-size", "4K", "--retries", "3", "--no-trim", "--skip-first",
               "--start-over", "--no-used-first", "--no-free-space", "a", "b", "--no-window"}
        << 4096 << 3 << false << true << false << false << false;
    QTest::newRow("bytes and megabytes") << QStringList {"--block-size", "512", "a", "b"} << 512
                                         << 1 << true << false << true << true << true;
    QTest::newRow("the largest block") << QStringList {"--block-size", "1M", "a", "b"} << 1048576
                                       << 1 << true << false << true << true << true;
    QTest::newRow("no retries") << QStringList {"--retries", "0", "a", "b"} << 65536 << 0 << true
                                << false << true << true << true;
    QTest::newRow("the used space in order") << QStringList {"--no-used-first", "a", "b"} << 65536
                                             << 1 << true << false << true << false << true;
    QTest::newRow("used space only, between the paths")
        << QStringList {"a", "--no-free-space", "b"} << 65536 << 1 << true << false << true << true
        << false;
}

void NoWindowTest::readsItsArguments()
{
    QFETCH(QStringList, arguments);
    QList<QByteArray> bytes;
    for (const QString& argument : arguments)
        bytes << argument.toUtf8();
    // The mode is chosen by its option anywhere; a row without it is read as if it came first.
    if (!bytes.contains("--no-window"))
        bytes.prepend("--no-window");
    bytes.prepend("ombrix");
    const ProgramCommand command = readCommandLine(bytes);
    QVERIFY2(command.noWindow, qPrintable(command.errors));
    QCOMPARE(command.mode, CommandMode::noWindow);
    const Rescue::Settings& settings = command.noWindow->settings;
    QTEST(settings.blockSize, "blockSize");
    QTEST(settings.retries, "retries");
    QTEST(settings.trimAndScrape, "trim");
    QTEST(settings.skipBadAreas, "skip");
    QTEST(settings.resume, "resume");
    QTEST(settings.usedSpaceFirst, "usedFirst");
    QTEST(settings.copyFreeSpace, "freeSpace");
    QCOMPARE(settings.sourcePath, std::string("a"));
    QCOMPARE(settings.copyPath, std::string("b"));
}

// --first as often as given, each path as --damaged-files writes it (\t a tab, \\ a backslash).
void NoWindowTest::readsTheFilesToReadFirst()
{
    const ProgramCommand command = readCommandLine({"ombrix", "--no-window", "--first",
        "Partition 1/DCIM/a\\tb\\\\c.jpg", "a", "--first", "/notes", "b"});
    QVERIFY2(command.noWindow, qPrintable(command.errors));
    QCOMPARE(command.noWindow->settings.firstPaths,
        (std::vector<std::string> {"Partition 1/DCIM/a\tb\\c.jpg", "/notes"}));
    QCOMPARE(command.noWindow->settings.sourcePath, std::string("a"));
    QCOMPARE(command.noWindow->settings.copyPath, std::string("b"));
    QVERIFY(
        readCommandLine({"ombrix", "--no-window", "a", "b"}).noWindow->settings.firstPaths.empty());
}

// The real program with --first: the look runs for the path even with the used space first off,
// the rescue ends as any does, and the log says what of the files named was read first.
void NoWindowTest::readsTheNamedFilesFirstWithoutADisplay()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(imageSize, 23);
    QVERIFY(writeFile(dir.filePath("image"), image));
    const Run run = runProgram({"--no-window", "--no-used-first", "--first", "/DCIM/x.jpg",
                                   dir.filePath("image"), dir.filePath("copy")},
        dir.path());
    QVERIFY2(run.status == 0, run.errors.constData());
    QCOMPARE(readFile(dir.filePath("copy")), image);
    // No filesystem there: nothing of it is found, and nothing is kept to read first.
    const QString output = QString::fromLocal8Bit(run.output);
    QVERIFY2(output.contains("\nNone of the files to read first was found on the copy.\n"),
        qPrintable(output));
    QVERIFY(!QFile::exists(dir.filePath("copy.first.map")));
}

// --first through the real look at the copy: an ext4 image made by its own tools, one file named
// that is there and one that is not. The file's every sector is in COPY.first.map, the log says
// what was found and what not, and the copy ends whole.
void NoWindowTest::findsTheNamedFilesInTheCopysFilesystem()
{
    using namespace filesystem_images;
    for (const QString& name : toolsFor(Kind::ext4, Placement::late))
        REQUIRE_TOOLS(name);
    QTemporaryDir dir;
    const QString image = dir.filePath("disk.img");
    const QList<Volume> volumes = makeImage(Kind::ext4, image, dir.path(), Placement::late);
    QVERIFY(!volumes.isEmpty());
    const QByteArray bytes = readFile(image);
    const Run run = runProgram({"--no-window", "--first", "/SUB/D.BIN", "--first", "/NOPE.BIN",
                                   image, dir.filePath("copy")},
        dir.path());
    QVERIFY2(run.status == 0, run.errors.constData());
    QVERIFY(readFile(dir.filePath("copy")) == bytes);
    const QString output = QString::fromLocal8Bit(run.output);
    for (const char* line : {"\nNot found on the copy, so not read first: /NOPE.BIN\n",
             "\nReading first: 1 file, ", "\nThe files chosen first: all rescued.\n"})
        QVERIFY2(output.contains(QString::fromLatin1(line)), qPrintable(output));
    // Said as the rescue goes, before its end.
    QVERIFY(output.indexOf("\nReading first: ") < output.indexOf("\nEnd time:"));
    const auto saved = readFirstDomain(dir.filePath("copy").toStdString(), bytes.size());
    QVERIFY(saved);
    QVERIFY(saved->done);
    const int fileD = volumes.front().idBase + 7;
    int sectorsOfD = 0;
    const QMap<qint64, int> markers = scanMarkers(image);
    for (auto it = markers.begin(); it != markers.end(); ++it) {
        if (it.value() != fileD)
            continue;
        ++sectorsOfD;
        const qint64 at = it.key() * sectorSize;
        bool inDomain = false;
        for (const ByteRange& range : saved->ranges)
            inDomain = inDomain || (range.pos <= at && at + sectorSize <= range.end());
        QVERIFY2(inDomain, qPrintable(QString::number(at)));
    }
    QCOMPARE(sectorsOfD, 40);
}

void NoWindowTest::oddPathsFirstAreSaidAndTheRescueGoesOn_data()
{
    QTest::addColumn<QStringList>("paths"); // each after its own --first
    QTest::addColumn<QStringList>("said"); // lines of the log
    QTest::newRow("the root") << QStringList {"/"} << QStringList {"Reading first: 1 file, "};
    QTest::newRow("dots and doubled slashes")
        << QStringList {"..", "/../SUB/D.BIN", "/./SUB/D.BIN", "//SUB//D.BIN//"}
        << QStringList {"Not found on the copy, so not read first: ..",
               "Not found on the copy, so not read first: /../SUB/D.BIN",
               "Not found on the copy, so not read first: /./SUB/D.BIN", "Reading first: 1 file, "};
    QTest::newRow("escapes as --damaged-files writes them")
        << QStringList {"/SUB/D\\tB\\nIN", "/SUB/D.BIN\\\\", "/SUB/D.BIN\\", "/SUB\\/D.BIN"}
        << QStringList {"Not found on the copy, so not read first: /SUB/D\\tB\\nIN\n",
               "Not found on the copy, so not read first: /SUB/D.BIN\\\\\n",
               "Reading first: 1 file, "};
    // A terminal's control sequence in a path is shown, never sent.
    QTest::newRow("a control sequence")
        << QStringList {QStringLiteral("/SUB/\x1b[31mRED\rX")}
        << QStringList {"Not found on the copy, so not read first: /SUB/\\x1b[31mRED\\x0dX\n",
               "None of the files to read first was found on the copy."};
    QTest::newRow("a path of 5,000 bytes")
        << QStringList {"/" + QString(4999, 'x')}
        << QStringList {"1 of the paths to read first were not looked for",
               "None of the files to read first was found on the copy."};
    QStringList many;
    for (int k = 0; k < 4999; ++k)
        many << QStringLiteral("/nope%1").arg(k);
    many << "/SUB/D.BIN";
    QTest::newRow("5,000 paths") << many
                                 << QStringList {
                                        "904 of the paths to read first were not looked for"};
}

// --first with paths no file has, or that name one oddly: the log says what was not found or not
// looked for, and the rescue goes on to a whole copy.
void NoWindowTest::oddPathsFirstAreSaidAndTheRescueGoesOn()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, said);
    using namespace filesystem_images;
    for (const QString& name : toolsFor(Kind::ext4, Placement::late))
        REQUIRE_TOOLS(name);
    QTemporaryDir dir;
    const QString image = dir.filePath("disk.img");
    QVERIFY(!makeImage(Kind::ext4, image, dir.path(), Placement::late).isEmpty());
    QStringList arguments {"--no-window"};
    for (const QString& path : paths)
        arguments << "--first" << path;
    arguments << image << dir.filePath("copy");
    const Run run = runProgram(arguments, dir.path());
    QVERIFY2(run.status == 0, run.errors.constData());
    QVERIFY(readFile(dir.filePath("copy")) == readFile(image));
    const QString output = QString::fromLocal8Bit(run.output);
    for (const QString& line : said)
        QVERIFY2(output.contains(line), qPrintable(line + "\n" + output.left(4000)));
}

// Files chosen first with no rescue running are kept beside the copy of the last one, for the
// next: a domain of the source's size; no files clear the choice.
void NoWindowTest::keepsFilesChosenFirstForTheNextRescue()
{
    QTemporaryDir dir;
    const qint64 size = 300000;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(size, 24)));
    RescueSession session;
    QVERIFY(session.rescueFirst({{0, 4096}}).contains("no copy"));
    Rescue::Settings settings;
    settings.sourcePath = dir.filePath("image").toStdString();
    settings.copyPath = dir.filePath("copy").toStdString();
    settings.blockSize = 65536;
    session.start(settings);
    // Polled as the terminal polls it: the poll that brings the end is the last.
    RescueSession::Update update;
    for (int waited = 0; waited < 3000 && !update.ended; ++waited) {
        QTest::qWait(10);
        update = session.poll();
    }
    QVERIFY(update.ended);
    QVERIFY(!update.error);
    const std::string copy = settings.copyPath;
    QCOMPARE(session.rescueFirst({{size - 100, 5000}, {4096, 4096}}), QString());
    const auto saved = readFirstDomain(copy, size);
    QVERIFY(saved);
    QCOMPARE(saved->ranges, (std::vector<ByteRange> {{4096, 4096}, {size - 100, 100}}));
    QVERIFY(!saved->done);
    QCOMPARE(session.rescueFirst({}), QString());
    QVERIFY(!QFile::exists(QString::fromStdString(firstMapPathFor(copy))));
}

void NoWindowTest::refusesAWrongCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("nothing to rescue")
        << QStringList {"--no-window"} << "ombrix: A source and a copy are needed.";
    QTest::newRow("no copy") << QStringList {"--no-window", "source"}
                             << "ombrix: A source and a copy are needed.";
    QTest::newRow("three paths") << QStringList {"--no-window", "a", "b", "c"}
                                 << "ombrix: Only a source and a copy can be given, and 3 paths "
                                    "were.";
    QTest::newRow("an unknown option")
        << QStringList {"--no-window", "--fast", "a", "b"} << "ombrix: Unknown option \"--fast\".";
    QTest::newRow("a block size too large") << QStringList {"--no-window", "--block-size", "2M",
        "a", "b"} << "ombrix: --block-size takes 1 to 1048576 bytes (1024K), not \"2M\".";
    QTest::newRow("a block size that is no number") << QStringList {"--no-window", "--block-size",
        "big", "a", "b"} << "ombrix: --block-size takes 1 to 1048576 bytes (1024K), not \"big\".";
    QTest::newRow("a block size missing") << QStringList {"--no-window", "a", "b", "--block-size"}
                                          << "ombrix: --block-size needs a number of bytes.";
    QTest::newRow("a file first without its path") << QStringList {"--no-window", "a", "b",
        "--first"} << "ombrix: --first needs a path in the copy's file system.";
    QTest::newRow("a file first with an empty path") << QStringList {"--no-window", "--first", "",
        "a", "b"} << "ombrix: --first needs a path in the copy's file system.";
    QTest::newRow("too many retries") << QStringList {"--no-window", "--retries", "100", "a", "b"}
                                      << "ombrix: --retries takes a whole number from 0 to 99, "
                                         "not \"100\".";
    QTest::newRow("negative retries") << QStringList {"--no-window", "--retries", "-1", "a", "b"}
                                      << "ombrix: --retries takes a whole number from 0 to 99, "
                                         "not \"-1\".";
}

// The real program: status 2, one sentence and the usage on standard error, nothing created.
void NoWindowTest::refusesAWrongCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    const Run run = runProgram(arguments, dir.path());
    QCOMPARE(run.status, 2);
    QCOMPARE(run.output, QByteArray());
    const QStringList lines = QString::fromLocal8Bit(run.errors).split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), sentence);
    QCOMPARE(lines.value(1), QStringLiteral("Usage: ombrix --no-window [OPTIONS] SOURCE COPY"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// Every readable byte lands in the copy, the run log comes on standard output, and a pipe gets
// no control characters.
void NoWindowTest::rescuesADamagedFileWithoutADisplay()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(imageSize, 21);
    QVERIFY(writeFile(dir.filePath("image"), image));
    const QList<DamagedMedia::Range> bad {{100000, 5000}, {700000, 1}};
    DamagedMedia media(dir.path(), dir.filePath("image"), bad);
    REQUIRE_DAMAGED_MEDIA(media);
    QVERIFY(QDir(dir.path()).mkdir("rescued"));

    const Run run = runProgram(
        {"--no-window", "--block-size", "64K", media.path(), dir.filePath("rescued")}, dir.path());
    QVERIFY2(run.status == 0, run.errors.constData());
    QCOMPARE(run.errors, QByteArray());
    QVERIFY2(!hasControlCharacters(run.output), run.output.constData());
    // The copy takes the source's name in a folder, as the window names it.
    const QString copyPath = dir.filePath("rescued/" + QFileInfo(media.path()).fileName());
    const QString wrong
        = copyDisagreement(readFile(copyPath), SourceTruth(image, media), DamagedMedia::pageSize);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    const QString output = QString::fromLocal8Bit(run.output);
    // The log, after the lines of the stages the rescue went through while it was watched.
    const qsizetype logStart = output.indexOf("Buffer size:65536 bytes (64");
    QVERIFY2(logStart >= 0, qPrintable(output));
    for (const QString& line : output.left(logStart).split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.endsWith(": started") || line.endsWith(": ended"), qPrintable(output));
    QVERIFY2(output.contains("\nDestination file:" + copyPath + "\n"), qPrintable(output));
    QVERIFY2(output.contains("\nNo filesystem was found on the source, so it is read in order.\n"),
        qPrintable(output));
    QVERIFY2(output.contains("Not rescued: 12"), qPrintable(output));
    // The copy holds no filesystem: the walk finds that without the holes, and the log says so.
    QVERIFY2(output.endsWith("\nDamaged files: the copy holds no filesystem Ombrix knows.\n"
                             "-------------------------------\n"),
        qPrintable(output));
    const Mapfile map = mapfile::read(QFile::encodeName(copyPath + ".map").toStdString());
    QCOMPARE(map.map.bytes(BlockState::badSector), 3 * DamagedMedia::pageSize);
}

// SIGINT stops it as Stop does: the map saved, status 130. The next run goes on from the map
// and reads only what was left.
void NoWindowTest::stopsOnSigintAndGoesOnFromTheMap()
{
    QTemporaryDir dir;
    // Long enough that blocks read several at once cannot have finished it when SIGINT comes.
    const qint64 size = 8 * imageSize;
    const QByteArray image = patternBytes(size, 22);
    QVERIFY(writeFile(dir.filePath("image"), image));
    const QString copyPath = dir.filePath("copy");
    qint64 rescuedAtStop = 0;
    {
        // Every read takes 20 ms: 64 KiB blocks of 4 KiB pages make a rescue of seconds, even
        // with several blocks read at once.
        DamagedMedia slow(dir.path(), dir.filePath("image"), {}, 20);
        REQUIRE_DAMAGED_MEDIA(slow);
        QProcess program;
        program.setProcessEnvironment(withoutDisplay());
        program.setWorkingDirectory(dir.path());
        program.start(qEnvironmentVariable("OMBRIX_BINARY"),
            {"--no-window", "--no-used-first", "--block-size", "64K", slow.path(), copyPath});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(copyPath).size() >= 128 * 1024, 30000);
        ::kill(static_cast<pid_t>(program.processId()), SIGINT);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 128 + SIGINT);
        const QByteArray output = program.readAllStandardOutput();
        QVERIFY2(output.contains("Rescued: "), output.constData());
        const Mapfile map = mapfile::read(QFile::encodeName(copyPath + ".map").toStdString());
        rescuedAtStop = map.map.bytes(BlockState::finished);
        QVERIFY(rescuedAtStop > 0);
        QVERIFY(rescuedAtStop < size);
        QCOMPARE(readFile(copyPath).left(rescuedAtStop), image.left(rescuedAtStop));
    }

    DamagedMedia media(dir.path(), dir.filePath("image"), {});
    REQUIRE_DAMAGED_MEDIA(media);
    // The image served again is the same source under the same path.
    const Run run = runProgram({"--no-window", media.path(), copyPath}, dir.path());
    QVERIFY2(run.status == 0, run.errors.constData());
    const QString output = QString::fromLocal8Bit(run.output);
    // It went on from what the first run's map calls rescued, and read only the rest.
    const QRegularExpressionMatch resumed
        = QRegularExpression(QStringLiteral("Resuming from the map: ([0-9,. ]+) bytes"))
              .match(output);
    QVERIFY2(resumed.hasMatch(), qPrintable(output));
    QCOMPARE(resumed.captured(1).remove(QRegularExpression(QStringLiteral("[^0-9]"))).toLongLong(),
        rescuedAtStop);
    QCOMPARE(readFile(copyPath), image);
    QCOMPARE(mapfile::read(QFile::encodeName(copyPath + ".map").toStdString())
                 .map.bytes(BlockState::finished),
        size);
}

// A map of another source is refused with status 2 and one sentence; nothing is changed.
void NoWindowTest::refusesAMapOfAnotherSourceWithStatus2()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), patternBytes(5000, 23)));
    QVERIFY(writeFile(dir.filePath("copy"), patternBytes(100, 24)));
    Mapfile other;
    other.map = RescueMap(9999);
    mapfile::save(QFile::encodeName(dir.filePath("copy.map")).toStdString(), other);
    const QByteArray mapBefore = readFile(dir.filePath("copy.map"));

    const Run run = runProgram({"--no-window", "source", "copy"}, dir.path());
    QCOMPARE(run.status, 2);
    const QString errors = QString::fromLocal8Bit(run.errors);
    QVERIFY2(
        errors.startsWith("The map \"copy.map\" is of a source of 9999 bytes"), qPrintable(errors));
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    QCOMPARE(readFile(dir.filePath("copy")), patternBytes(100, 24));
    QCOMPARE(readFile(dir.filePath("copy.map")), mapBefore);
}

void NoWindowTest::replacesACopyWithoutAMapOnlyWhenToldToStartOver_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("going on") << QStringList() << false;
    QTest::newRow("told to start over") << QStringList {"--start-over"} << true;
}

// A copy without its map (another program's) is the user's: it is left as it was, with status 2
// and a sentence that says how to replace it, unless --start-over asks for that.
void NoWindowTest::replacesACopyWithoutAMapOnlyWhenToldToStartOver()
{
    QFETCH(QStringList, options);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    const QByteArray source = patternBytes(5000, 25);
    const QByteArray copy = patternBytes(8000, 26);
    QVERIFY(writeFile(dir.filePath("source"), source));
    QVERIFY(writeFile(dir.filePath("copy"), copy));

    const Run run = runProgram(
        QStringList {"--no-window"} + options + QStringList {"source", "copy"}, dir.path());
    if (replaced) {
        QVERIFY2(run.status == 0, run.errors.constData());
        QCOMPARE(readFile(dir.filePath("copy")), source);
        QVERIFY(QFileInfo::exists(dir.filePath("copy.map")));
        return;
    }
    QCOMPARE(run.status, 2);
    QCOMPARE(QString::fromLocal8Bit(run.errors),
        QStringLiteral("\"copy\" exists and has no map, so it is left as it is: give --start-over "
                       "to replace it, or name another copy.\n"));
    QCOMPARE(readFile(dir.filePath("copy")), copy);
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList({"copy", "source"}));
}

// A disk that reads a file (a loop device) never has its copy written over that file: one
// sentence, status 1, and the file as it was.
void NoWindowTest::refusesToWriteIntoTheFileBehindADisk()
{
    QTemporaryDir dir;
    const QByteArray truth = patternBytes(imageSize, 27);
    QVERIFY(writeFile(dir.filePath("disk.img"), truth));
    LoopDevice loop(dir.filePath("disk.img"), 512);
    REQUIRE_LOOP_DEVICE(loop);

    const Run run = runProgram({"--no-window", loop.path(), "disk.img"}, dir.path());
    QCOMPARE(run.status, 1);
    QCOMPARE(QString::fromLocal8Bit(run.errors),
        QStringLiteral(
            "Cannot rescue \"%1\" into \"disk.img\": \"disk.img\" is the file that \"%1\" "
            "reads its bytes from, and writing there would destroy what is being "
            "rescued; choose another destination.\n")
            .arg(loop.path()));
    QCOMPARE(readFile(dir.filePath("disk.img")), truth);
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList {"disk.img"});
}

// On a terminal (script(1) gives the program one) the status is one line, redrawn in place:
// carriage returns and the erase to the end of the line, never a line feed before the log.
void NoWindowTest::redrawsOneStatusLineOnATerminal()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    REQUIRE_OR_SKIP(!script.isEmpty(), QStringLiteral("script(1) is not installed"));
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(imageSize, 25)));
    // Every read the kernel sends takes 300 ms: the rescue lasts long enough for redraws.
    DamagedMedia slow(dir.path(), dir.filePath("image"), {}, 300);
    REQUIRE_DAMAGED_MEDIA(slow);
    const QString command
        = QStringLiteral("'%1' --no-window --block-size 16K '%2' '%3'")
              .arg(qEnvironmentVariable("OMBRIX_BINARY"), slow.path(), dir.filePath("copy"));
    QProcess terminal;
    terminal.setProcessEnvironment(withoutDisplay());
    terminal.start(script, {"-q", "-e", "-c", command, "/dev/null"});
    QVERIFY(terminal.waitForFinished(120000));
    QCOMPARE(terminal.exitCode(), 0);
    const QByteArray shown = terminal.readAllStandardOutput();
    const qsizetype logStart = shown.indexOf("Buffer size:");
    QVERIFY2(logStart > 0, shown.constData());
    const QByteArray status = shown.left(logStart);
    QVERIFY2(status.count("\r") >= 2, status.constData());
    QVERIFY2(status.contains("\x1b[K"), status.constData());
    QVERIFY2(!status.contains('\n'), status.constData());
    QVERIFY2(status.contains("Reading the filesystem  "), status.constData());
    QVERIFY2(status.contains(" bytes, unreadable 0 bytes"), status.constData());
    QCOMPARE(readFile(dir.filePath("copy")), readFile(dir.filePath("image")));
}

// A read that hangs in the kernel never holds the program: SIGTERM during it ends the program
// within a second or two, the map saved and the read under way not claimed in it.
void NoWindowTest::endsAtOnceWhenStoppedDuringAHungRead()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(imageSize, 26);
    QVERIFY(writeFile(dir.filePath("image"), image));
    // Every read the kernel sends takes 20 s.
    DamagedMedia hanging(dir.path(), dir.filePath("image"), {}, 20000);
    REQUIRE_DAMAGED_MEDIA(hanging);
    const QString copyPath = dir.filePath("copy");
    QProcess program;
    QProcessEnvironment environment = withoutDisplay();
    // LeakSanitizer's check at exit stops every thread with ptrace, and the thread that left
    // the read behind waits for it inside its own exit, where it cannot be stopped: in the
    // sanitizer build the check would wait for the read too.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        sanitizer + (sanitizer.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    program.setProcessEnvironment(environment);
    program.start(qEnvironmentVariable("OMBRIX_BINARY"), {"--no-window", hanging.path(), copyPath});
    QVERIFY(program.waitForStarted());
    // Opened: the map is there, and the first read hangs.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(copyPath + ".map"), 10000);
    QTest::qWait(500);
    QElapsedTimer took;
    took.start();
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(15000));
    qInfo("Ended %lld ms after SIGTERM", took.elapsed());
    QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(program.exitCode(), 128 + SIGTERM);
    const Mapfile map = mapfile::read(QFile::encodeName(copyPath + ".map").toStdString());
    QCOMPARE(map.map.bytes(BlockState::finished), 0);
    QCOMPARE(map.map.bytes(BlockState::nonTried), imageSize);
}

void NoWindowTest::refusesWhatIsNoFileAtTheMapsPathWithStatus2_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("named");
    QTest::newRow("a named pipe") << "pipe"
                                  << "a named pipe";
    QTest::newRow("a link to a map") << "link"
                                     << "a symbolic link";
    QTest::newRow("a folder") << "folder"
                              << "a folder";
}

// Whatever stands at the map's path, a map the rescue will not go on from has one status.
void NoWindowTest::refusesWhatIsNoFileAtTheMapsPathWithStatus2()
{
    QFETCH(QString, what);
    QFETCH(QString, named);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), patternBytes(5000, 27)));
    QVERIFY(writeFile(dir.filePath("copy"), patternBytes(5000, 28)));
    const QByteArray map = QFile::encodeName(dir.filePath("copy.map"));
    if (what == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(map.constData(), 0600), 0);
    } else if (what == QLatin1String("link")) {
        Mapfile elsewhere;
        elsewhere.map = RescueMap(5000);
        mapfile::save(QFile::encodeName(dir.filePath("elsewhere.map")).toStdString(), elsewhere);
        QVERIFY(QFile::link(dir.filePath("elsewhere.map"), dir.filePath("copy.map")));
    } else {
        QVERIFY(QDir(dir.path()).mkdir("copy.map"));
    }
    QElapsedTimer took;
    took.start();

    const Run run = runProgram({"--no-window", "source", "copy"}, dir.path());

    QVERIFY2(took.elapsed() < 10'000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(run.status, 2);
    QCOMPARE(QString::fromLocal8Bit(run.errors),
        "The map \"copy.map\" cannot be read: it is " + named
            + ", not a regular file. Remove the map to start afresh, or choose another "
              "destination folder.\n");
    QCOMPARE(readFile(dir.filePath("copy")), patternBytes(5000, 28));
    QCOMPARE(QFileInfo(dir.filePath("copy.map")).isSymLink(), what == QLatin1String("link"));
}

// A map of 1 GiB (a hole that takes no disk) whose first line is no map line is refused at
// once, with the memory of a line, not of the file.
void NoWindowTest::refusesAHugeMapWithLittleMemory()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), patternBytes(5000, 29)));
    QVERIFY(writeFile(dir.filePath("copy"), patternBytes(5000, 30)));
    QVERIFY(writeFile(dir.filePath("copy.map"), "no map at all\n"));
    QVERIFY(QFile::resize(dir.filePath("copy.map"), qint64(1) << 30));
    QElapsedTimer took;
    took.start();

    const Measured run = runMeasured({"--no-window", "source", "copy"}, dir.path());

    QCOMPARE(run.status, 2);
    qInfo("Refused in %lld ms, at a peak of %ld KiB", took.elapsed(), run.peakKiB);
    QVERIFY2(took.elapsed() < 10'000, qPrintable(QString::number(took.elapsed())));
    // The program itself, Qt and all, takes some tens of MiB; the file would take a GiB.
    QVERIFY2(run.peakKiB > 0, "GNU time (/usr/bin/time) did not tell the program's peak");
    QVERIFY2(run.peakKiB < 200 * 1024, qPrintable(QString::number(run.peakKiB)));
    QCOMPARE(readFile(dir.filePath("copy")), patternBytes(5000, 30));
}

// "ombrix --no-window ... | head -1": once nothing reads its output the rescue stops as on
// SIGTERM, its map saved, with the status of a program a closed pipe ended, but on its own.
void NoWindowTest::stopsWithTheMapSavedWhenItsOutputIsClosed()
{
    QTemporaryDir dir;
    // Every read takes 20 ms, and there are a thousand blocks: the rescue would last long.
    const qint64 size = 4 * imageSize;
    const QByteArray image = patternBytes(size, 31);
    QVERIFY(writeFile(dir.filePath("image"), image));
    DamagedMedia slow(dir.path(), dir.filePath("image"), {}, 20);
    REQUIRE_DAMAGED_MEDIA(slow);
    const QString copyPath = dir.filePath("copy");
    // A real pipe, as a shell makes one: QProcess would keep reading what it was told to close.
    int pipeEnds[2];
    QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const QString errorsPath = dir.filePath("errors");
    const int errors = ::open(
        QFile::encodeName(errorsPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(errors >= 0);
    const pid_t child = startProgram(
        {"--no-window", "--no-used-first", "--block-size", "4K", slow.path(), copyPath}, dir.path(),
        pipeEnds[1], errors);
    QVERIFY(child > 0);
    // What "head -1" does: the first line, then the reading end closed; here closed once the
    // first blocks are in the copy, which grows block by block, so that the map has them to save
    // however slowly the program runs.
    QByteArray firstLine;
    char c = 0;
    while (!firstLine.endsWith('\n') && ::read(pipeEnds[0], &c, 1) == 1)
        firstLine += c;
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(copyPath).size() > 0, 20000);
    ::close(pipeEnds[0]);
    QVERIFY2(firstLine.endsWith(": started\n"), firstLine.constData());

    int status = 0;
    QElapsedTimer took;
    took.start();
    while (::waitpid(child, &status, WNOHANG) == 0 && took.elapsed() < 30'000)
        QTest::qWait(50);
    QVERIFY2(WIFEXITED(status), "a signal ended the program");
    QCOMPARE(WEXITSTATUS(status), 128 + SIGPIPE);
    QCOMPARE(QString::fromLocal8Bit(readFile(errorsPath)),
        "Nothing reads the output of the rescue any more; its map \"" + copyPath
            + ".map\" is saved.\n");
    const Mapfile map = mapfile::read(QFile::encodeName(copyPath + ".map").toStdString());
    const qint64 rescued = map.map.bytes(BlockState::finished);
    QVERIFY(rescued > 0);
    QVERIFY2(rescued < size, "the rescue was not stopped");
    QCOMPARE(readFile(copyPath).left(rescued), image.left(rescued));
}

// A look at the copy's filesystems that hangs never holds the program either: SIGTERM during
// "Reading the filesystem" kills the look's process at once and the rescue stops as any stop
// does, its map saved; the look cut short is not taken for a copy without filesystems.
void NoWindowTest::endsAtOnceWhenStoppedDuringTheLook()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("image"), patternBytes(imageSize, 27)));
    const InstalledProgram installed(dir.filePath("installed"), {QStringLiteral("--hang")});
    QVERIFY2(installed.isValid(), qPrintable(installed.whyNot()));
    const QString copyPath = dir.filePath("copy");
    QProcess program;
    program.setProcessEnvironment(withoutDisplay());
    program.start(installed.program(), {"--no-window", dir.filePath("image"), copyPath});
    QVERIFY(program.waitForStarted());
    const pid_t programId = static_cast<pid_t>(program.processId());
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(programId).size() == 1, 10000);
    const pid_t walk = childrenOf(programId).front();
    QTest::qWait(300);

    QElapsedTimer took;
    took.start();
    ::kill(programId, SIGTERM);
    QVERIFY(program.waitForFinished(40000));
    qInfo("Ended %lld ms after SIGTERM", took.elapsed());
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 128 + SIGTERM);
    QVERIFY(hasEnded(walk));
    const Mapfile map = mapfile::read(QFile::encodeName(copyPath + ".map").toStdString());
    QCOMPARE(map.map.bytes(BlockState::nonTried), imageSize);
    const QByteArray said = program.readAllStandardOutput() + program.readAllStandardError();
    QVERIFY2(!said.contains("could not be read"), said.constData());
}

// The program the user runs carries only what the modes without a window use: the window is a
// program of its own, which it starts for the window.
void NoWindowTest::loadsNoWidgetsNorDisplayLibraries()
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {qEnvironmentVariable("OMBRIX_BINARY")});
    QVERIFY(ldd.waitForFinished(10000));
    QCOMPARE(ldd.exitCode(), 0);
    const QByteArray libraries = ldd.readAllStandardOutput();
    QVERIFY2(libraries.contains("libQt6Core"), libraries.constData());
    for (const char* library : {"libQt6Widgets", "libQt6Gui", "libX11", "libGL"})
        QVERIFY2(!libraries.contains(library), library);
}

// Without its window's program beside it, ombrix says which program it could not start and
// why, and ends with 1; --help and the modes without a window still work.
void NoWindowTest::saysSoWhenTheWindowsProgramIsMissing()
{
    QTemporaryDir dir;
    const InstalledProgram installed(dir.filePath("installed"));
    QVERIFY2(installed.isValid(), qPrintable(installed.whyNot()));
    const QString window = dir.filePath("installed/libexec/ombrix/ombrix-window");
    QVERIFY(!QFileInfo::exists(window));

    QProcess program;
    program.setProcessEnvironment(withoutDisplay());
    program.start(installed.program(), {});
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()),
        QStringLiteral("ombrix: Cannot start the window's program %1: No such file or directory.\n")
            .arg(QDir::cleanPath(window)));

    program.start(installed.program(), {QStringLiteral("--help")});
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    QVERIFY(program.readAllStandardOutput().contains("--no-window"));
}

QTEST_GUILESS_MAIN(NoWindowTest)
#include "tst_no_window.moc"
