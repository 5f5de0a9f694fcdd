// "ombrix --damaged-files COPY": its lines, its sentences and its exit statuses.

#include "damaged_files_command.h"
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
    Outcome outcome;
    outcome.status = runDamagedFiles(arguments, out, err);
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
    // sets): its process id, or 0 when it did not come.
    pid_t waitForWalk()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10'000 && program_.state() != QProcess::NotRunning) {
            const QList<pid_t> children = childrenOf(programId());
            if (children.size() == 1
                && limitOf(children.front(), QStringLiteral("Max address space"))
                    != QStringLiteral("unlimited unlimited bytes")) {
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
        QStringLiteral("4294967296 4294967296 bytes"));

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
