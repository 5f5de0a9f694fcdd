#include "copy_writes.h"
#include "file_record.h"
#include "file_size_limit.h"
#include "io_error.h"
#include "temporary_files.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <vector>

namespace {

constexpr qint64 piece = CopyWrites::pieceBytes;

struct Write
{
    qint64 offset;
    qint64 length;
};

} // namespace
Q_DECLARE_METATYPE(std::vector<Write>)

// The copy's writes go through a thread of their own, gathered into pieces: whatever the order
// and sizes handed over, the copy ends as writes made one by one would leave it, and a write
// that fails is heard once, with what it did not write.
class CopyWritesTest : public QObject
{
    Q_OBJECT

private slots:
    void theCopyHoldsWhatWasHandedOver_data();
    void theCopyHoldsWhatWasHandedOver();
    void aFailedWriteIsHeardOnceWithWhatItDidNotWrite();
};

void CopyWritesTest::theCopyHoldsWhatWasHandedOver_data()
{
    QTest::addColumn<std::vector<Write>>("writes");
    QTest::newRow("small blocks in a row")
        << std::vector<Write> {{0, 4096}, {4096, 4096}, {8192, 4096}, {12288, 100}};
    // Many pieces in a row: the rescue's thread waits while every piece is being written.
    std::vector<Write> many;
    for (qint64 at = 0; at < 6 * piece; at += 65536)
        many.push_back({at, 65536});
    QTest::newRow("more than every piece holds") << many;
    QTest::newRow("blocks across a piece's end")
        << std::vector<Write> {{0, piece - 1000}, {piece - 1000, 3000}, {piece + 2000, 5000}};
    QTest::newRow("one write of several pieces") << std::vector<Write> {{100, 3 * piece + 77}};
    // A later write at the same bytes wins, as it would written at once; a gap stays a hole.
    QTest::newRow("out of order and over itself") << std::vector<Write> {
        {8192, 4096}, {0, 4096}, {4096, 8192}, {20000, 1000}, {4096, 100}, {30000, 500}};
}

void CopyWritesTest::theCopyHoldsWhatWasHandedOver()
{
    QFETCH(std::vector<Write>, writes);
    QTemporaryDir dir;
    const QString path = dir.filePath("copy");
    FileRecord copy;
    copy.bind(path.toStdString());
    QVERIFY(copy.openOrCreate());
    QByteArray expected;
    {
        CopyWrites copyWrites(copy);
        quint32 seed = 1;
        for (const Write& write : writes) {
            const QByteArray bytes = patternBytes(write.length, ++seed);
            copyWrites.write(
                write.offset, reinterpret_cast<const std::byte*>(bytes.constData()), write.length);
            if (expected.size() < write.offset + write.length)
                expected.resize(write.offset + write.length, '\0');
            expected.replace(write.offset, write.length, bytes);
        }
        copyWrites.flush();
        QCOMPARE(copy.size(), qint64(expected.size()));
        QVERIFY(copyWrites.notWritten().empty());
    }
    copy.close();
    QCOMPARE(readFile(path), expected);
}

void CopyWritesTest::aFailedWriteIsHeardOnceWithWhatItDidNotWrite()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("copy");
    FileRecord copy;
    copy.bind(path.toStdString());
    QVERIFY(copy.openOrCreate());
    const qint64 limit = piece + piece / 2;
    const QByteArray bytes = patternBytes(3 * piece);
    std::vector<CopyWrites::Range> lost;
    {
        CopyWrites copyWrites(copy);
        QString heard;
        int code = 0;
        int reports = 0;
        {
            FileSizeLimit fileSizeLimit(static_cast<rlim_t>(limit));
            QVERIFY(fileSizeLimit.isSet());
            qint64 handed = 0;
            try {
                for (; handed < bytes.size(); handed += 4096)
                    copyWrites.write(handed,
                        reinterpret_cast<const std::byte*>(bytes.constData()) + handed, 4096);
                copyWrites.flush();
            } catch (const IoError& error) {
                heard = QString::fromLocal8Bit(error.what());
                code = error.code();
                ++reports;
            }
            // Heard once: a flush after it finds nothing more to say.
            try {
                copyWrites.flush();
            } catch (const IoError&) {
                ++reports;
            }
        }
        QCOMPARE(reports, 1);
        QCOMPARE(code, EFBIG);
        QCOMPARE(heard, "Cannot write to \"" + path + "\": File too large");
        lost = copyWrites.notWritten();
        QVERIFY(copyWrites.notWritten().empty()); // listed once
    }
    QCOMPARE(copy.size(), limit);
    copy.close();
    QCOMPARE(readFile(path), bytes.left(limit));
    // What was lost starts where the copy ends and runs on in a row, piece after piece.
    QVERIFY(!lost.empty());
    qint64 at = limit;
    for (const CopyWrites::Range& range : lost) {
        QCOMPARE(range.offset, at);
        QVERIFY(range.length > 0);
        at += range.length;
    }
    QVERIFY(at <= bytes.size());
}

QTEST_GUILESS_MAIN(CopyWritesTest)
#include "tst_copy_writes.moc"
