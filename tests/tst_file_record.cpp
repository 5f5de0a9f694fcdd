#include "aligned_buffer.h"
#include "damaged_media.h"
#include "file_record.h"
#include "io_error.h"
#include "needs.h"
#include "replace_file.h"
#include "temporary_files.h"
#include "uring_reads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

class FileRecordTest : public QObject
{
    Q_OBJECT

private slots:
    void readsBlocksAtTheirOffsets();
    void readsAtAndPastTheEnd_data();
    void readsAtAndPastTheEnd();
    void writesAndCreatesOrEmpties();
    void raisesErrorsThatNameThePathAndReason_data();
    void raisesErrorsThatNameThePathAndReason();
    void leavesAReadFailurePending();
    void failedReadKeepsDeliveredBytesThenZeros();
    void directReadsFromNowFailOnceAtTheSource();
    void worksBeyondFourGibibytes();
    void opensReadOnlyFiles();
    void tellsExistingFiles_data();
    void tellsExistingFiles();
    void knowsTheSameFileByAnySpelling();
    void bindingAnOpenRecordClosesIt();
    void replacesAFileWhereTheFileSystemHasNoUnnamedFiles();
    void uringReadsTakeAReadAheadOnlyForItsOwnPiece();
    void uringReadsSleepUntilTheReadOrAStop();
};

void FileRecordTest::readsBlocksAtTheirOffsets()
{
    QTemporaryDir dir;
    const QByteArray bytes = patternBytes(10000);
    const QString path = dir.filePath("source");
    QVERIFY(writeFile(path, bytes));

    FileRecord record;
    record.bind(path.toStdString());
    QVERIFY(!record.isOpen());
    record.openRead();
    QCOMPARE(record.size(), 10000);
    QCOMPARE(record.position(), 0);
    std::vector<char> buffer(1000);
    // The read covers bytes 4000 to 4999 and leaves the position at 5000, so the next read, made
    // without a seek, must return bytes 5000 to 5999.
    record.seek(4000);
    BlockRead read = record.blockRead(buffer.data(), 1000);
    QCOMPARE(read.count, 1000);
    QCOMPARE(read.error, 0);
    QCOMPARE(record.position(), 5000);
    QCOMPARE(QByteArray(buffer.data(), 1000), bytes.mid(4000, 1000));
    // A read goes on from the position.
    read = record.blockRead(buffer.data(), 1000);
    QCOMPARE(QByteArray(buffer.data(), 1000), bytes.mid(5000, 1000));
    QCOMPARE(read.error, 0);
    record.close();
    QVERIFY(!record.isOpen());
}

void FileRecordTest::readsAtAndPastTheEnd_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("expectedCount");
    // The file has 250 bytes and each read asks for 100: at offset 200 only 50 are left. Reaching
    // the end is no error, only a smaller count.
    QTest::newRow("short block at the end") << qint64(200) << qint64(50);
    QTest::newRow("at the end") << qint64(250) << qint64(0);
    // Seeking far past the end is allowed; the read then delivers nothing and the position stays
    // at 100000.
    QTest::newRow("past the end") << qint64(100000) << qint64(0);
}

void FileRecordTest::readsAtAndPastTheEnd()
{
    QFETCH(qint64, offset);
    QFETCH(qint64, expectedCount);
    QTemporaryDir dir;
    const QByteArray bytes = patternBytes(250);
    QVERIFY(writeFile(dir.filePath("source"), bytes));
    FileRecord record;
    record.bind(dir.filePath("source").toStdString());
    record.openRead();
    record.seek(offset);
    // Filled with 'x' so that bytes the read leaves untouched would show up in the last check,
    // which wants zeros after the delivered part.
    std::vector<char> buffer(100, 'x');
    const BlockRead read = record.blockRead(buffer.data(), 100);
    QCOMPARE(read.error, 0);
    QCOMPARE(read.count, expectedCount);
    QCOMPARE(record.position(), offset + expectedCount);
    QCOMPARE(QByteArray(buffer.data(), read.count), bytes.mid(offset, read.count));
    // Nothing stale stays behind what was read.
    QCOMPARE(QByteArray(buffer.data() + read.count, 100 - read.count),
        QByteArray(100 - read.count, '\0'));
}

void FileRecordTest::writesAndCreatesOrEmpties()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("copy");
    // The file already holds 5000 bytes, so a size of 0 after create() proves that it was emptied
    // and not just opened.
    QVERIFY(writeFile(path, patternBytes(5000)));
    FileRecord record;
    record.bind(path.toStdString());
    record.create();
    QCOMPARE(record.size(), 0);
    const QByteArray block = patternBytes(300, 7);
    QCOMPARE(record.blockWrite(block.constData(), 300), 300);
    QCOMPARE(record.position(), 300);
    record.seek(600); // past the end: the gap reads as zeros
    QCOMPARE(record.blockWrite(block.constData(), 300), 300);
    record.close();
    // 300 bytes, a gap of 300 zeros and 300 bytes again make 900; none of the earlier 5000 bytes
    // may show through the gap.
    QCOMPARE(readFile(path), block + QByteArray(300, '\0') + block);
    // The mask leaves only the owner's write bit, so the other permission bits, which depend on
    // the process's umask, do not matter.
    QCOMPARE(QFile(path).permissions() & QFile::WriteOwner, QFile::WriteOwner);
}

void FileRecordTest::raisesErrorsThatNameThePathAndReason_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("sentence"); // %1 is the full path

    QTest::newRow("open a missing file")
        << "openRead"
        << "missing" << ENOENT << "Cannot open \"%1\" for reading: No such file or directory";
    QTest::newRow("create in a missing folder")
        << "create"
        << "no/such/copy" << ENOENT << "Cannot create \"%1\": No such file or directory";
    QTest::newRow("create on a folder")
        << "create"
        << "folder" << EISDIR << "Cannot create \"%1\": Is a directory";
    // The file is opened for reading first, so the record holds a valid descriptor and the kernel
    // itself refuses the write with EBADF.
    QTest::newRow("write to a file open for reading")
        << "write"
        << "file" << EBADF << "Cannot write to \"%1\": Bad file descriptor";
    // The record is bound but never opened. The error must still name the path, which is known
    // from bind() alone.
    QTest::newRow("size of a closed record")
        << "size"
        << "file" << EBADF << "Cannot read the size of \"%1\": Bad file descriptor";
    QTest::newRow("seek before the start")
        << "seek"
        << "file" << EINVAL << "Cannot seek in \"%1\" to offset -1: Invalid argument";
    QTest::newRow("close a closed record")
        << "close"
        << "file" << EBADF << "Cannot close \"%1\": Bad file descriptor";
}

void FileRecordTest::raisesErrorsThatNameThePathAndReason()
{
    QFETCH(QString, operation);
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(writeFile(dir.filePath("file"), "content"));
    const QString path = dir.filePath(name);

    FileRecord record;
    record.bind(path.toStdString());
    try {
        if (operation == "openRead") {
            record.openRead();
        } else if (operation == "create") {
            record.create();
        } else if (operation == "write") {
            record.openRead();
            (void)record.blockWrite("x", 1);
        } else if (operation == "size") {
            record.size();
        } else if (operation == "seek") {
            // Opened first, so that the offset -1 is what fails and not a closed record.
            record.openRead();
            record.seek(-1);
        } else {
            // Reached for "close", and for any operation name not listed above; the record is
            // closed at this point.
            record.close();
        }
        // QFAIL returns from the test, so an operation that throws nothing is reported here and
        // never reaches the checks in the handler.
        QFAIL("no error was raised");
    } catch (const IoError& error) {
        QCOMPARE(error.code(), code);
        // Comparing the whole sentence pins the path and the system's reason text as well as the
        // wording around them.
        QCOMPARE(QString::fromLocal8Bit(error.what()), sentence.arg(path));
    }
}

void FileRecordTest::leavesAReadFailurePending()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(64 * 1024);
    QVERIFY(writeFile(dir.filePath("image"), image));
    // Bytes 8192 to 12287 cannot be read, and the first read below asks for exactly that range.
    DamagedMedia media(dir.path(), dir.filePath("image"), {{8192, 4096}});
    REQUIRE_DAMAGED_MEDIA(media);

    FileRecord record;
    record.bind(media.path().toStdString());
    record.openRead();
    std::vector<char> buffer(4096);
    record.seek(8192);
    BlockRead read = record.blockRead(buffer.data(), 4096);
    // The failure comes back in the result, not as an exception. With nothing delivered the
    // position stays at 8192, so the caller can decide where to go on.
    QCOMPARE(read.error, EIO);
    QCOMPARE(read.count, 0); // nothing delivered before the failure
    QCOMPARE(record.position(), 8192);

    // The readable neighbours read as ever.
    record.seek(12288);
    // 12288 is the first byte after the bad range (8192 + 4096). The read must succeed on the same
    // open record: an earlier failure does not stick to it.
    read = record.blockRead(buffer.data(), 4096);
    QCOMPARE(read.error, 0);
    QCOMPARE(read.count, 4096);
    QCOMPARE(QByteArray(buffer.data(), 4096), image.mid(12288, 4096));
    record.close();
}

void FileRecordTest::failedReadKeepsDeliveredBytesThenZeros()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(64 * 1024);
    QVERIFY(writeFile(dir.filePath("image"), image));
    // Only 100 bytes are bad, but reads through the cache work in whole pages, so the page from
    // 16384 to 20479 fails as a unit.
    DamagedMedia media(dir.path(), dir.filePath("image"), {{16384, 100}});
    REQUIRE_DAMAGED_MEDIA(media);

    FileRecord record;
    record.bind(media.path().toStdString());
    record.openRead();
    // A block that starts 1000 bytes before the bad page and ends past it.
    std::vector<char> buffer(10000, 'x');
    // 15384 is 1000 bytes before the bad page, and a block of 10000 ends at 25384, well past it.
    record.seek(15384);
    const BlockRead read = record.blockRead(buffer.data(), 10000);
    QCOMPARE(read.error, EIO);
    // One result carries both the error and the 1000 good bytes before it. The position moves by
    // that count, to 16384, which is where the failure lies.
    QCOMPARE(read.count, 1000);
    QCOMPARE(record.position(), 16384);
    QCOMPARE(QByteArray(buffer.data(), 1000), image.mid(15384, 1000));
    // All that follows the delivered bytes is zeroed, even the part past the bad page that could
    // be read. A caller may use only the first count bytes as data.
    QCOMPARE(QByteArray(buffer.data() + 1000, 9000), QByteArray(9000, '\0'));
    record.close();
}

// Through the kernel's cache a read that meets a bad page fails at the source more than once
// (the whole request, then the page alone); once reads are direct, every read asked for is one
// read of the source, at the same position and with the same bytes.
void FileRecordTest::directReadsFromNowFailOnceAtTheSource()
{
    QTemporaryDir dir;
    const QByteArray image = patternBytes(256 * 1024);
    QVERIFY(writeFile(dir.filePath("image"), image));
    DamagedMedia media(dir.path(), dir.filePath("image"), {{61440, 4096}, {188416, 4096}});
    REQUIRE_DAMAGED_MEDIA(media);

    FileRecord record;
    record.bind(media.path().toStdString());
    record.openRead();
    QVERIFY(!record.isDirect());
    AlignedBuffer buffer(65536, 4096);
    // A block whose last page is bad, through the cache.
    record.seek(0);
    BlockRead read = record.blockRead(buffer.data(), 65536);
    QCOMPARE(read.error, EIO);
    QCOMPARE(read.count, 61440);
    const qsizetype failedThroughTheCache = media.failedReadsServed();
    QVERIFY2(failedThroughTheCache > 1, qPrintable(QString::number(failedThroughTheCache)));

    record.seek(65536);
    QVERIFY(record.readDirectFromNow());
    QVERIFY(record.isDirect());
    QCOMPARE(record.transferUnit(), 4096);
    QCOMPARE(record.position(), 65536);
    QVERIFY(record.readDirectFromNow()); // asked again, it stays direct
    read = record.blockRead(buffer.data(), 65536);
    QCOMPARE(read.error, 0);
    QCOMPARE(
        QByteArray(reinterpret_cast<const char*>(buffer.data()), 65536), image.mid(65536, 65536));
    // The next block, with a bad page, read directly: one failed read at the source.
    read = record.blockRead(buffer.data(), 65536);
    QCOMPARE(read.error, EIO);
    QCOMPARE(media.failedReadsServed(), failedThroughTheCache + 1);
    record.close();
    QVERIFY(!record.readDirectFromNow()); // a closed record reads nothing
}

void FileRecordTest::worksBeyondFourGibibytes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sparse");
    // This is 5368709243, more than 32 bits can hold; cut to 32 bits it would be 1073741947, and
    // the size check would fail. The 64-bit operand is needed because 5 << 30 overflows an int.
    // The extra 123 keeps the block off page boundaries.
    constexpr std::int64_t farOffset = (std::int64_t {5} << 30) + 123;
    const QByteArray block = patternBytes(4096, 3);
    FileRecord record;
    record.bind(path.toStdString());
    record.create();
    // Nothing is written before this offset, so where the file system supports sparse files the 5
    // GiB in front take up almost no disk space.
    record.seek(farOffset);
    QCOMPARE(record.blockWrite(block.constData(), block.size()), 4096);
    QCOMPARE(record.position(), farOffset + 4096);
    QCOMPARE(record.size(), farOffset + 4096);
    record.close();

    // The record is opened again without a new bind(): close() keeps the path.
    record.openRead();
    QCOMPARE(record.size(), farOffset + 4096);
    std::vector<char> buffer(8192);
    // The read starts 4096 bytes before the block, so the first half comes from the gap and must
    // be zeros, and the second half is the block itself.
    record.seek(farOffset - 4096);
    const BlockRead read = record.blockRead(buffer.data(), 8192);
    QCOMPARE(read.error, 0);
    QCOMPARE(read.count, 8192);
    QCOMPARE(QByteArray(buffer.data(), 4096), QByteArray(4096, '\0'));
    QCOMPARE(QByteArray(buffer.data() + 4096, 4096), block);
    record.close();
}

void FileRecordTest::opensReadOnlyFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("readonly");
    QVERIFY(writeFile(path, "abc"));
    // With write permission gone for everyone, openRead() must ask for reading only; a request to
    // write as well would be denied to a user without root rights.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    FileRecord record;
    record.bind(path.toStdString());
    record.openRead();
    QCOMPARE(record.size(), 3);
    record.close();
    QCOMPARE(readFile(path), QByteArray("abc"));
}

void FileRecordTest::tellsExistingFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    QTest::newRow("file") << "file" << true;
    // A folder exists on disk but does not count as an existing file, while a link is followed to
    // the file it names.
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("link to a file") << "link" << true;
    QTest::newRow("empty path") << "" << false;
}

void FileRecordTest::tellsExistingFiles()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("file"), "x"));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(QFile::link(dir.filePath("file"), dir.filePath("link")));
    // An empty name passed through filePath() would give the folder's own path, so the empty
    // string is handed over directly to test that case.
    QCOMPARE(fileExists(name.isEmpty() ? std::string() : dir.filePath(name).toStdString()), exists);
}

void FileRecordTest::knowsTheSameFileByAnySpelling()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    QVERIFY(writeFile(dir.filePath("file"), "x"));
    // The same content as "file", so a comparison by content would wrongly take the two for one
    // file.
    QVERIFY(writeFile(dir.filePath("other"), "x"));
    QVERIFY(QFile::link(dir.filePath("file"), dir.filePath("link")));
    FileRecord record;
    record.bind(dir.filePath("file").toStdString());
    record.openRead();
    QVERIFY(record.isSameFileAs(dir.filePath("file").toStdString()));
    QVERIFY(record.isSameFileAs((dir.path() + "/sub/../file").toStdString()));
    QVERIFY(record.isSameFileAs((dir.path() + "//./file").toStdString()));
    QVERIFY(record.isSameFileAs(dir.filePath("link").toStdString()));
    QVERIFY(!record.isSameFileAs(dir.filePath("other").toStdString()));
    // A path that does not exist gives the answer false, not an exception.
    QVERIFY(!record.isSameFileAs(dir.filePath("missing").toStdString()));
}

void FileRecordTest::bindingAnOpenRecordClosesIt()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("file"), "x"));
    // Counted before the record opens anything, so the checks below see only the descriptor that
    // the record adds or gives back.
    const auto before = openDescriptors();
    FileRecord record;
    record.bind(dir.filePath("file").toStdString());
    record.openRead();
    QCOMPARE(openDescriptors(), before + 1);
    // Binding closes the open descriptor even when the path is the same one; without that, each
    // new binding would leak a descriptor.
    record.bind(dir.filePath("file").toStdString());
    QVERIFY(!record.isOpen());
    QCOMPARE(openDescriptors(), before);
}

// NTFS through ntfs-3g (FUSE) has no unnamed files (O_TMPFILE): a file replaced there is written
// under a fresh name of its own, and the files beside it are left alone all the same.
void FileRecordTest::replacesAFileWhereTheFileSystemHasNoUnnamedFiles()
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("ntfs.img"));
    const QString folder = dir.filePath(QStringLiteral("ntfs"));
    QVERIFY(writeFile(image, QByteArray(8 << 20, '\0')));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ntfs")));
    // Quietly: mkntfs explains at length that an image file is no disk.
    const auto run = [](const QString& program, const QStringList& arguments) {
        // True only if the program ended within 30 seconds, did not crash and returned 0. A
        // program that is not installed gives false as well, because waitForFinished() fails when
        // nothing was started.
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    REQUIRE_OR_SKIP(
        run(QStringLiteral("mkntfs"), {QStringLiteral("-F"), QStringLiteral("-Q"), image}),
        QStringLiteral("mkntfs cannot make an NTFS image here"));
    REQUIRE_OR_SKIP(run(QStringLiteral("ntfs-3g"), {image, folder}),
        QStringLiteral("ntfs-3g cannot mount an NTFS image here"));
    // Declared after the temporary folder and so run before its removal: the mount must be gone by
    // then. If the plain unmount fails, for instance because the mount is busy, -l detaches it
    // lazily.
    const auto unmount = qScopeGuard([&] {
        if (QProcess::execute(QStringLiteral("umount"), {folder}) != 0)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
    });
    const int unnamed = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY, 0600);
    // errno is saved at once, because later calls such as close() may overwrite it.
    const int why = errno;
    if (unnamed >= 0)
        ::close(unnamed);
    // Makes sure of the condition that the test is about: if unnamed files worked here, the
    // replacement below would not have to manage without them.
    QVERIFY2(unnamed < 0 && why == EOPNOTSUPP, "ntfs-3g made an unnamed file");

    const QString path = folder + QStringLiteral("/rescue.map");
    // A user's file sits at the obvious name for a temporary copy, "rescue.map.new". The
    // replacement has to pick another name and leave this one alone.
    const QString users = path + QStringLiteral(".new");
    QVERIFY(writeFile(users, "a user's own file"));
    // The first round creates the file and the second replaces it. The second text is shorter, 8
    // bytes against 20, so a tail left over from the first would show.
    for (const QByteArray& text : {QByteArray("a first, longer text"), QByteArray("a second")}) {
        replaceFile(path.toStdString(), text.toStdString());
        QCOMPARE(readFile(path), text);
    }
    QCOMPARE(readFile(users), QByteArray("a user's own file"));
    // Exactly two names may remain: a temporary file that was not renamed or removed would appear
    // in this list.
    QCOMPARE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        QStringList({"rescue.map", "rescue.map.new"}));
}

QTEST_GUILESS_MAIN(FileRecordTest)
// The queue reads ahead along a run of blocks; a read takes what was read ahead only when it
// asks for that very piece, and any other read (elsewhere, of another length, of a run that
// changed) gets its own bytes, the reads ahead dropped.
void FileRecordTest::uringReadsTakeAReadAheadOnlyForItsOwnPiece()
{
    QTemporaryDir dir;
    const qint64 size = 256 * 1024 + 100;
    const QByteArray bytes = patternBytes(size, 5);
    QVERIFY(writeFile(dir.filePath("source"), bytes));
    FileRecord source;
    source.bind(dir.filePath("source").toStdString());
    source.openRead();
    std::string whyNot;
    auto reads = UringReads::create(whyNot, 8192, 5);
    if (!reads)
        QSKIP(qPrintable(QString::fromStdString("No io_uring here: " + whyNot)));
    const int fd = source.descriptor();
    // Each read asked: offset, count, then the run read ahead after it (begin, or -1 for none).
    struct Step
    {
        qint64 offset;
        qint64 count;
        qint64 aheadFrom;
    };
    const std::vector<Step> steps {
        {0, 4096, 4096},
        {4096, 4096, 8192}, // taken from the run
        {12288, 4096, -1}, // past a block of the run: the run is dropped
        {16384, 4096, 20480},
        {20480, 1000, -1}, // the run's next piece, but shorter
        {20480, 4096, 24576},
        {24576, 4096, 100000}, // the run moves elsewhere
        {100000, 8192, -1}, // another length than the run's blocks
        {256 * 1024, 4096, 256 * 1024}, // the run's last piece is cut at its end
        {256 * 1024, 100, -1},
    };
    for (const Step& step : steps) {
        const UringReads::Read read = reads->read(fd, step.count, step.offset, 1, {});
        QCOMPARE(read.outcome, UringReads::Outcome::read);
        QCOMPARE(read.error, 0);
        const qint64 expected = std::min(step.count, size - step.offset);
        QCOMPARE(qint64(read.bytes), expected);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.data), read.bytes),
            bytes.mid(step.offset, read.bytes));
        if (step.aheadFrom >= 0) {
            reads->readAhead(fd, step.aheadFrom, size, 4096);
            QVERIFY(reads->readsAheadFrom(fd, step.aheadFrom));
        }
    }
}

namespace {

// How often the calling thread has given up the processor of its own accord: each time it
// went to sleep in a wait.
long sleepsOfThisThread()
{
    std::ifstream status("/proc/thread-self/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    }
    return -1;
}

} // namespace

// A wait for a slow read sleeps until the read completes or a stop is asked for: it does not
// wake now and then to look for a stop (every 20 ms it would wake some 30 times during this
// read), and a stop ends it while the read is still in the kernel.
void FileRecordTest::uringReadsSleepUntilTheReadOrAStop()
{
    using namespace std::chrono_literals;
    QTemporaryDir dir;
    const qint64 size = 1024 * 1024;
    const QByteArray bytes = patternBytes(size, 7);
    QVERIFY(writeFile(dir.filePath("image"), bytes));
    DamagedMedia media(dir.path(), dir.filePath("image"), {}, 600);
    REQUIRE_DAMAGED_MEDIA(media);
    FileRecord source;
    source.bind(media.path().toStdString());
    source.openRead();
    std::string whyNot;
    auto reads = UringReads::create(whyNot, 4096, 1);
    if (!reads)
        QSKIP(qPrintable(QString::fromStdString("No io_uring here: " + whyNot)));
    QVERIFY(sleepsOfThisThread() >= 0);
    const int fd = source.descriptor();

    QElapsedTimer waited;
    waited.start();
    const long sleepsBefore = sleepsOfThisThread();
    UringReads::Read read = reads->read(fd, 4096, 0, 1, std::stop_token {});
    const long sleeps = sleepsOfThisThread() - sleepsBefore;
    QCOMPARE(read.outcome, UringReads::Outcome::read);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.data), read.bytes), bytes.left(4096));
    QVERIFY(waited.elapsed() >= 500); // the read was slow
    QVERIFY2(sleeps <= 5, qPrintable(QStringLiteral("%1 sleeps in one wait").arg(sleeps)));

    // Far from what the cache read ahead: a read of its own, which the stop leaves behind.
    std::stop_source stop;
    const std::jthread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    waited.restart();
    read = reads->read(fd, 4096, size / 2, 1, stop.get_token());
    QCOMPARE(read.outcome, UringReads::Outcome::leftBehind);
    QVERIFY(waited.elapsed() < 500);
    reads.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!UringReads::oldestLeftBehind(), 30000);
}

#include "tst_file_record.moc"
