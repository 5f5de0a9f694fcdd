// "ombrix --damaged-files COPY": its lines, its sentences and its exit statuses.

#include "damaged_files_command.h"

#include "child_walk.h"
#include "command_line.h"
#include "damaged_media.h"
#include "installed_program.h"
#include "marked_images.h"
#include "temporary_files.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace marked_images;

namespace {

struct Outcome
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the command with its output and errors caught in memory.
Outcome run(const QStringList& arguments)
{
    char* outBuffer = nullptr;
    size_t outSize = 0;
    char* errBuffer = nullptr;
    size_t errSize = 0;
    std::FILE* out = open_memstream(&outBuffer, &outSize);
    std::FILE* err = open_memstream(&errBuffer, &errSize);
    // The command line is read as the program reads it.
    QList<QByteArray> bytes {"ombrix", "--damaged-files"};
    for (const QString& argument : arguments)
        bytes << QFile::encodeName(argument);
    Outcome outcome;
    const ProgramCommand command = readCommandLine(bytes);
    if (command.exitStatus) {
        std::fputs(command.output.toLocal8Bit().constData(), out);
        std::fputs(command.errors.toLocal8Bit().constData(), err);
        outcome.status = *command.exitStatus;
    } else {
        outcome.status = runDamagedFiles(command.damagedFilesCopy, out, err);
    }
    std::fclose(out);
    std::fclose(err);
    outcome.out = QByteArray(outBuffer, qsizetype(outSize));
    outcome.err = QByteArray(errBuffer, qsizetype(errSize));
    std::free(outBuffer);
    std::free(errBuffer);
    return outcome;
}

// Marks the sectors bad in the copy's map and zeroes them in the copy.
bool damageSectors(const QString& copy, const QList<QPair<qint64, qint64>>& sectors)
{
    QList<DamagedMedia::Range> holes;
    for (const auto& [first, count] : sectors) {
        holes.append({first * sectorSize, count * sectorSize});
        if (!zeroRange(copy, first * sectorSize, count * sectorSize))
            return false;
    }
    // The mapfile's writer takes the ranges in the order of the copy.
    std::sort(
        holes.begin(), holes.end(), [](const DamagedMedia::Range& a, const DamagedMedia::Range& b) {
            return a.offset < b.offset;
        });
    return DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(), holes);
}

// "ombrix --damaged-files" as its own process, on a copy with a hole, its walk program told to
// hang; the walk's process once it has started and bounded itself.
class HangingWalk
{
public:
    explicit HangingWalk(const QTemporaryDir& work)
        : installed_(work.filePath(QStringLiteral("installed")), {QStringLiteral("--hang")})
    {
        copy_ = work.filePath(QStringLiteral("copy.img"));
        if (!installed_.isValid() || !writeFile(copy_, QByteArray(1 << 20, '\0'))
            || !DamagedMedia::writeMapfile(copy_ + QStringLiteral(".map"), 1 << 20, {{512, 512}}))
            return;
        program_.start(installed_.program(), {QStringLiteral("--damaged-files"), copy_});
    }
    ~HangingWalk()
    {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished();
        }
        if (walk_ > 0 && !hasEnded(walk_))
            ::kill(walk_, SIGKILL);
    }

    QString whyNot() const { return installed_.whyNot(); }
    QProcess& program() { return program_; }
    pid_t programId() const { return static_cast<pid_t>(program_.processId()); }

    // Waits for the walk until it has bounded itself (its address space is the last limit it
    // sets, its processor time where a sanitizer leaves the address space unbounded): its
    // process id, or 0 when it did not come.
    pid_t waitForWalk()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10'000 && program_.state() != QProcess::NotRunning) {
            const QList<pid_t> children = childrenOf(programId());
            const QString lastLimit = walk_limits::boundsAddressSpace
                ? QStringLiteral("Max address space")
                : QStringLiteral("Max cpu time");
            if (children.size() == 1
                && !limitOf(children.front(), lastLimit).startsWith(QStringLiteral("unlimited"))) {
                walk_ = children.front();
                return walk_;
            }
            QTest::qWait(20);
        }
        return 0;
    }

    // Whether the walk has ended within a second.
    bool walkEndsWithinASecond()
    {
        QElapsedTimer waited;
        waited.start();
        while (!hasEnded(walk_) && waited.elapsed() < 1000)
            QTest::qWait(10);
        qInfo("The walk had ended %lld ms later", waited.elapsed());
        return hasEnded(walk_);
    }

private:
    InstalledProgram installed_;
    QString copy_;
    QProcess program_;
    pid_t walk_ = 0;
};

} // namespace

class DamagedFilesCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void listsDamagedFilesAndLostFolders();
    void rescuedCopyListsNothing();
    void usageErrors_data();
    void usageErrors();
    void missingMapIsASentence();
    void copyWithoutFilesystemIsASentence();
    void namedPipeIsRefusedAtOnce();
    void nameThatIsNoTextOpens();
    void pathsCannotForgeLines();
    void volumeLabelIsNoFile();
    void lostFatCountsEveryClusterOfAFile();
    void unreadablePartitionIsNamed_data();
    void unreadablePartitionIsNamed();
    void hugeMapIsRefusedWithLittleMemory();
    void walkIsBoundedAndDiesWithTheProgram();
    void requestsToEndEndTheWalk_data();
    void requestsToEndEndTheWalk();
};

void DamagedFilesCommandTest::listsDamagedFilesAndLostFolders()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSmallFatImage(copy, work.filePath(QStringLiteral("tree"))));
    const QMap<qint64, int> owners = scanMarkers(copy);
    const qint64 secondOfB
        = owners.key(2) + 1; // B.BIN's sectors follow each other: one cluster each
    QCOMPARE(owners.value(secondOfB), 2);
    QCOMPARE(owners.value(secondOfB + 1), 2);
    const qint64 listing = sectorHolding(copy, "C       BIN");
    QVERIFY(listing > 0);
    QVERIFY(damageSectors(copy, {{secondOfB, 2}, {listing, 1}}));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.out, QByteArray("/B.BIN\t1024\n/SUB/\n"));
    QCOMPARE(outcome.status, 0);
}

void DamagedFilesCommandTest::rescuedCopyListsNothing()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSmallFatImage(copy, work.filePath(QStringLiteral("tree"))));
    QVERIFY(damageSectors(copy, {}));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.out, QByteArray());
    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.status, 0);
}

void DamagedFilesCommandTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no copy") << QStringList {};
    QTest::newRow("two copies") << QStringList {QStringLiteral("a.img"), QStringLiteral("b.img")};
    QTest::newRow("an option instead") << QStringList {QStringLiteral("--verbose")};
    QTest::newRow("empty name") << QStringList {QString()};
}

void DamagedFilesCommandTest::usageErrors()
{
    QFETCH(QStringList, arguments);

    const Outcome outcome = run(arguments);

    QCOMPARE(outcome.status, 2);
    QCOMPARE(outcome.out, QByteArray());
    QVERIFY2(
        outcome.err.startsWith("Usage: ombrix --damaged-files COPY\n"), outcome.err.constData());
}

void DamagedFilesCommandTest::missingMapIsASentence()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.status, 1);
    QCOMPARE(outcome.out, QByteArray());
    QVERIFY2(outcome.err.startsWith("Cannot open \"" + copy.toLocal8Bit() + ".map\""),
        outcome.err.constData());
    QVERIFY(outcome.err.endsWith("No such file or directory\n"));
}

void DamagedFilesCommandTest::copyWithoutFilesystemIsASentence()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, patternBytes(2 << 20, 3)));
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), 2 << 20, {{512, 512}}));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.status, 1);
    QCOMPARE(outcome.out, QByteArray());
    QCOMPARE(
        outcome.err, "No filesystem Ombrix knows was found in \"" + copy.toLocal8Bit() + "\".\n");
}

// Opening a named pipe waits for a writer: the walk would wait until its time ran out.
void DamagedFilesCommandTest::namedPipeIsRefusedAtOnce()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QCOMPARE(::mkfifo(QFile::encodeName(copy).constData(), 0600), 0);
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), 1 << 20, {{512, 512}}));
    QElapsedTimer took;
    took.start();

    const Outcome outcome = run({copy});

    QVERIFY2(took.elapsed() < 5'000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(outcome.status, 1);
    QCOMPARE(outcome.out, QByteArray());
    QCOMPARE(outcome.err,
        "Cannot read \"" + QFile::encodeName(copy)
            + "\": it is a named pipe, not a copy (a regular file or a disk).\n");
}

// The real program, given a name whose bytes are not UTF-8 text (as an old disk's may be):
// the name reaches the system as it came.
void DamagedFilesCommandTest::nameThatIsNoTextOpens()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString plain = work.filePath(QStringLiteral("plain.img"));
    QVERIFY(makeSmallFatImage(plain, work.filePath(QStringLiteral("tree"))));
    const qint64 listing = sectorHolding(plain, "C       BIN");
    QVERIFY(damageSectors(plain, {{listing, 1}}));
    const QByteArray name = QFile::encodeName(work.path()) + "/copy\xff\xfe.img";
    QCOMPARE(::rename(QFile::encodeName(plain).constData(), name.constData()), 0);
    QCOMPARE(::rename(QFile::encodeName(plain + QStringLiteral(".map")).constData(),
                 (name + ".map").constData()),
        0);
    // The shell hands the program the bytes that printf makes; QProcess would pass text.
    QProcess program;
    program.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
            QStringLiteral(
                "exec \"$0\" --damaged-files \"$(printf '%s/copy\\377\\376.img' \"$1\")\""),
            qEnvironmentVariable("OMBRIX_BINARY"), work.path()});
    QVERIFY(program.waitForFinished(60'000));
    const QByteArray errors = program.readAllStandardError();
    const QByteArray output = program.readAllStandardOutput();
    // QTemporaryDir cannot name these to remove them.
    QCOMPARE(::unlink(name.constData()), 0);
    QCOMPARE(::unlink((name + ".map").constData()), 0);
    QCOMPARE(errors, QByteArray());
    QCOMPARE(output, QByteArray("/SUB/\n"));
    QCOMPARE(program.exitCode(), 0);
}

// A name may hold any byte but '/' and NUL: a tab, a line feed or a backslash in it is written
// escaped, so that each line is one file.
void DamagedFilesCommandTest::pathsCannotForgeLines()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString tree = work.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    const QString name = QStringLiteral("a\nb\t7\\n.bin");
    QVERIFY(writeMarked(tree + QLatin1Char('/') + name, 5, 8));
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    bool ok = false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            QStringLiteral("-b"), QStringLiteral("1024"), QStringLiteral("-d"), tree, copy,
            QStringLiteral("4M")},
        &ok);
    QVERIFY(ok);
    const qint64 second = scanMarkers(copy).key(5) + 1;
    QVERIFY(damageSectors(copy, {{second, 1}}));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.out, QByteArray("/a\\nb\\t7\\\\n.bin\t512\n"));
    QCOMPARE(outcome.status, 0);
}

void DamagedFilesCommandTest::volumeLabelIsNoFile()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"), QStringLiteral("mlabel"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(makeSmallFatImage(copy, work.filePath(QStringLiteral("tree"))));
    bool ok = false;
    runTool(
        QStringLiteral("mlabel"), {QStringLiteral("-i"), copy, QStringLiteral("::HOLIDAYS")}, &ok);
    QVERIFY(ok);
    // The root folder's sector that holds the label's entry, and those of the files beside it,
    // not rescued by this map: the copy still holds what an earlier rescue put there.
    const qint64 root = sectorHolding(copy, QByteArray("HOLIDAYS   \x08", 12));
    QVERIFY(root > 0);
    QVERIFY(DamagedMedia::writeMapfile(
        copy + QStringLiteral(".map"), QFileInfo(copy).size(), {{root * sectorSize, sectorSize}}));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.status, 0);
    QVERIFY2(outcome.out.contains("/A.BIN\t"), outcome.out.constData());
    QVERIFY2(!outcome.out.contains("HOLIDAYS"), outcome.out.constData());
}

// With both FATs lost the chain of a file cannot be followed past its first cluster: every
// entry of the chain its size needs is lost, not the first alone.
void DamagedFilesCommandTest::lostFatCountsEveryClusterOfAFile()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray()));
    QVERIFY(QFile::resize(copy, 16 << 20));
    bool ok = false;
    // Clusters of 4 sectors (2 KiB), FAT entries of 2 bytes.
    runTool(QStringLiteral("mkfs.vfat"),
        {QStringLiteral("-F"), QStringLiteral("16"), QStringLiteral("-s"), QStringLiteral("4"),
            copy},
        &ok);
    QVERIFY(ok);
    const QString big = work.filePath(QStringLiteral("BIG.BIN"));
    QVERIFY(writeMarked(big, 1, 200)); // 100 KiB: 50 clusters
    qputenv("MTOOLS_SKIP_CHECK", "1");
    runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), copy, big, QStringLiteral("::/")}, &ok);
    QVERIFY(ok);
    QFile image(copy);
    QVERIFY(image.open(QIODevice::ReadOnly));
    const QByteArray boot = image.read(sectorSize);
    image.close();
    const auto little16
        = [&](int at) { return qint64(quint8(boot[at])) | qint64(quint8(boot[at + 1])) << 8; };
    const qint64 reserved = little16(14);
    const qint64 fatSectors = qint64(quint8(boot[16])) * little16(22);
    QVERIFY(damageSectors(copy, {{reserved, fatSectors}}));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.out, QByteArray("/BIG.BIN\t100\n"));
    QCOMPARE(outcome.status, 0);
}

void DamagedFilesCommandTest::unreadablePartitionIsNamed_data()
{
    QTest::addColumn<bool>("bothLost");
    QTest::newRow("one partition of two") << false;
    QTest::newRow("every partition") << true;
}

// A partition whose boot sector was not rescued (FAT16 keeps no backup of it) holds files no
// one can name: the partition stands for them. With no filesystem read at all, the report is
// no report, and the status says so.
void DamagedFilesCommandTest::unreadablePartitionIsNamed()
{
    QFETCH(bool, bothLost);
    REQUIRE_TOOLS(QStringLiteral("sgdisk"), QStringLiteral("mkfs.vfat"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray()));
    QVERIFY(QFile::resize(copy, 24 << 20));
    bool ok = false;
    runTool(QStringLiteral("sgdisk"),
        {QStringLiteral("-n"), QStringLiteral("1:2048:+8M"), QStringLiteral("-n"),
            QStringLiteral("2:0:+8M"), copy},
        &ok);
    QVERIFY(ok);
    const QList<qint64> starts {2048, 2048 + 16384};
    for (const qint64 start : starts) {
        runTool(QStringLiteral("mkfs.vfat"),
            {QStringLiteral("-F"), QStringLiteral("16"), QStringLiteral("-s"), QStringLiteral("1"),
                QStringLiteral("--offset"), QString::number(start), copy, QStringLiteral("8192")},
            &ok);
        QVERIFY(ok);
    }
    QList<QPair<qint64, qint64>> lost {{starts[1], 1}};
    if (bothLost)
        lost.prepend({starts[0], 1});
    QVERIFY(damageSectors(copy, lost));

    const Outcome outcome = run({copy});

    QCOMPARE(outcome.out, QByteArray(bothLost ? "Partition 1/\nPartition 2/\n" : "Partition 2/\n"));
    QVERIFY2(outcome.err.contains("Partition 2 holds no filesystem Ombrix can read"),
        outcome.err.constData());
    QCOMPARE(outcome.status, bothLost ? 1 : 0);
}

// A map of 1 GiB that is no map (a hole of zeros, no line feed) is refused at once, without
// holding the file in memory.
void DamagedFilesCommandTest::hugeMapIsRefusedWithLittleMemory()
{
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    QVERIFY(writeFile(copy + QStringLiteral(".map"), QByteArray()));
    QVERIFY(QFile::resize(copy + QStringLiteral(".map"), qint64(1) << 30));
    rusage before {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &before), 0);

    const Outcome outcome = run({copy});

    rusage after {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &after), 0);
    QCOMPARE(outcome.status, 1);
    QVERIFY2(outcome.err.startsWith("The map \"" + QFile::encodeName(copy)
                 + ".map\" cannot be read: line 1: it is longer than 1024 bytes"),
        outcome.err.constData());
    // ru_maxrss is the peak in KiB.
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 16 * 1024,
        qPrintable(QStringLiteral("peak grew by %1 KiB").arg(after.ru_maxrss - before.ru_maxrss)));
}

// A program killed outright cannot end its walk: the kernel does, as the walk asked it to. The
// walk holds its own bounds besides, for a parent that can no longer keep time for it.
void DamagedFilesCommandTest::walkIsBoundedAndDiesWithTheProgram()
{
    QTemporaryDir work;
    HangingWalk hanging(work);
    QVERIFY2(hanging.whyNot().isEmpty(), qPrintable(hanging.whyNot()));
    const pid_t walk = hanging.waitForWalk();
    QVERIFY(walk > 0);
    // The walk's time limit is 60 s.
    QCOMPARE(limitOf(walk, QStringLiteral("Max cpu time")), QStringLiteral("65 66 seconds"));
    QCOMPARE(limitOf(walk, QStringLiteral("Max address space")),
        walk_limits::boundsAddressSpace ? QStringLiteral("4294967296 4294967296 bytes")
                                        : QStringLiteral("unlimited unlimited bytes"));

    ::kill(hanging.programId(), SIGKILL);
    QVERIFY(hanging.program().waitForFinished(5000));
    QCOMPARE(hanging.program().exitStatus(), QProcess::CrashExit);
    QVERIFY(hanging.walkEndsWithinASecond());
}

void DamagedFilesCommandTest::requestsToEndEndTheWalk_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM (shutdown, kill)") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
    QTest::newRow("SIGHUP (terminal gone)") << int(SIGHUP);
}

// The system's requests to end end the walk at once, and the program with 128 and the
// signal's number, as a program the signal had ended.
void DamagedFilesCommandTest::requestsToEndEndTheWalk()
{
    QFETCH(int, signalNumber);
    QTemporaryDir work;
    HangingWalk hanging(work);
    QVERIFY2(hanging.whyNot().isEmpty(), qPrintable(hanging.whyNot()));
    QVERIFY(hanging.waitForWalk() > 0);

    QElapsedTimer took;
    took.start();
    ::kill(hanging.programId(), signalNumber);
    QVERIFY(hanging.program().waitForFinished(5000));
    qInfo("Ended %lld ms after the signal", took.elapsed());

    QVERIFY(hanging.walkEndsWithinASecond());
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(hanging.program().exitStatus(), QProcess::NormalExit);
    QCOMPARE(hanging.program().exitCode(), 128 + signalNumber);
    QCOMPARE(hanging.program().readAllStandardOutput(), QByteArray());
    const QByteArray errors = hanging.program().readAllStandardError();
    QVERIFY2(errors.contains("was stopped by signal " + QByteArray::number(signalNumber) + " ("),
        errors.constData());
}

QTEST_GUILESS_MAIN(DamagedFilesCommandTest)
#include "tst_damaged_files_command.moc"
