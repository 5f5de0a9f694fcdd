#include "damaged_media.h"
#include "file_record.h"
#include "source_reads.h"
#include "temporary_files.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

std::string local(const QString& path)
{
    return path.toLocal8Bit().toStdString();
}

} // namespace

// The source's reads through io_uring and through pread are two ways to the same result: the
// rescue writes what a read gives and marks the rest failed, whichever way it went.
class SourceReadsTest : public QObject
{
    Q_OBJECT

private slots:
    void bothGiveWhatTheDamagedSourceHolds_data();
    void bothGiveWhatTheDamagedSourceHolds();
    void theEnvironmentTurnsIoUringOff();
};

void SourceReadsTest::bothGiveWhatTheDamagedSourceHolds_data()
{
    QTest::addColumn<bool>("throughUring");
    QTest::newRow("io_uring") << true;
    QTest::newRow("pread") << false;
}

// Pieces whole and cut, before, across and after bad pages and at the end, first through the
// cache and then, once a failed read turned the file's reads direct, in whole sectors around
// them: each read gives the source's bytes up to the first page that fails (none when a direct
// read fails), zeros after, and the system's reason when it failed.
void SourceReadsTest::bothGiveWhatTheDamagedSourceHolds()
{
    QFETCH(bool, throughUring);
    QTemporaryDir dir;
    const qint64 size = 1024 * 1024 + 3000; // a last page that is not whole
    const QByteArray bytes = patternBytes(size, 5);
    QVERIFY(writeFile(dir.filePath("image"), bytes));
    DamagedMedia media(dir.path(), dir.filePath("image"), {{200000, 10}, {700000, 9000}});
    REQUIRE_DAMAGED_MEDIA(media);

    FileRecord source;
    source.bind(local(media.path()));
    source.openRead();
    constexpr qint64 blockSize = 64 * 1024;
    alignas(4096) static std::byte buffer[blockSize + 2 * 4096];
    SourceReads::Opened opened
        = SourceReads::open(source, buffer, blockSize, 4096, throughUring, {});
    QVERIFY(opened.reads);
    if (throughUring && !opened.reads->leavesHungReadsBehind())
        QSKIP("The system refuses io_uring here.");
    QCOMPARE(opened.reads->leavesHungReadsBehind(), throughUring);

    struct Piece
    {
        qint64 offset;
        qint64 length;
    };
    // Each within one block, as the stages read them.
    const QList<Piece> pieces {{0, blockSize}, {5000, 3000}, {196608, blockSize},
        {200000 - 100, 50}, {204800 + 10, 4000}, {655360, blockSize}, {710000, 4096},
        {1048576 - 2000, 2000}, {1048576, blockSize}, {size - 1000, 1000}, {size, 4096}};
    for (const bool direct : {false, true}) {
        if (direct) {
            opened.reads->readDirectAfterAFailure();
            if (!source.isDirect())
                qInfo("The damaged file refuses direct reads: read through the cache again.");
        }
        for (const Piece& piece : pieces) {
            const QString where = QStringLiteral("%1 bytes at %2%3")
                                      .arg(piece.length)
                                      .arg(piece.offset)
                                      .arg(direct ? QStringLiteral(", direct") : QString());
            const SourceRead read = opened.reads->read(piece.offset, piece.length);
            const qint64 there = std::clamp<qint64>(size - piece.offset, 0, piece.length);
            const qint64 bad = media.firstUnreadable(piece.offset, piece.length);
            // A direct request that touches a bad sector fails whole.
            const qint64 expected = bad < 0 ? there : source.isDirect() ? 0 : bad - piece.offset;
            QVERIFY2(!read.leftBehind, qPrintable(where));
            QVERIFY2(read.data, qPrintable(where));
            QCOMPARE(read.offset, piece.offset);
            QVERIFY2(read.delivered == expected,
                qPrintable(where + QStringLiteral(": %1 delivered").arg(read.delivered)));
            QVERIFY2(read.error == (bad < 0 ? 0 : EIO),
                qPrintable(where + QStringLiteral(": error %1").arg(read.error)));
            const QByteArray given(reinterpret_cast<const char*>(read.data), piece.length);
            QVERIFY2(given.first(expected) == bytes.mid(piece.offset, expected), qPrintable(where));
            QVERIFY2(given.sliced(expected).count('\0') == piece.length - expected,
                qPrintable(where + QStringLiteral(": not zeros after what was read")));
        }
    }
}

// OMBRIX_NO_IO_URING set to anything but 0 reads through pread, for a kernel whose io_uring
// misbehaves, whatever the rescue asked for.
void SourceReadsTest::theEnvironmentTurnsIoUringOff()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), patternBytes(8192)));
    FileRecord source;
    source.bind(local(dir.filePath("source")));
    source.openRead();
    alignas(4096) static std::byte buffer[4096 + 2 * 4096];
    const auto restore = qScopeGuard([] { qunsetenv("OMBRIX_NO_IO_URING"); });
    qputenv("OMBRIX_NO_IO_URING", "0");
    const SourceReads::Opened allowed = SourceReads::open(source, buffer, 4096, 4096, true, {});
    if (!allowed.reads->leavesHungReadsBehind())
        QSKIP("The system refuses io_uring here.");
    qputenv("OMBRIX_NO_IO_URING", "1");
    const SourceReads::Opened refused = SourceReads::open(source, buffer, 4096, 4096, true, {});
    QVERIFY(!refused.reads->leavesHungReadsBehind());
    QVERIFY(refused.note.empty()); // the user asked for it: nothing to explain
    const SourceRead read = refused.reads->read(100, 200);
    QCOMPARE(read.delivered, 200);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.data), 200),
        patternBytes(8192).mid(100, 200));
}

QTEST_GUILESS_MAIN(SourceReadsTest)
#include "tst_source_reads.moc"
