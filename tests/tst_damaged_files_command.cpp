// "ombrix --damaged-files COPY": its lines, its sentences and its exit statuses.

#include "damaged_files_command.h"
#include "damaged_media.h"
#include "marked_images.h"
#include "temporary_files.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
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

QTEST_GUILESS_MAIN(DamagedFilesCommandTest)
#include "tst_damaged_files_command.moc"
