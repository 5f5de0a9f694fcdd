// "ombrix --save-files COPY FOLDER [PATH...]": what it writes into FOLDER, and nowhere else.

#include "command_line.h"
#include "damaged_media.h"
#include "filesystem_images.h"
#include "installed_program.h"
#include "rescue_map.h"
#include "save_files.h"
#include "save_files_command.h"
#include "temporary_files.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace marked_images;
using filesystem_images::Kind;

namespace {

// What one run of the command leaves behind: its exit status and the whole text of its two
// streams, so a test can compare them after the run is over.
struct Outcome
{
    // No exit status is negative, so a command line that the reader neither settles itself nor
    // turns into a save leaves -1 here, and any comparison with an expected status fails.
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the command as the program does, its command line read by the program's reader, with
// its output and errors caught in memory.
Outcome run(const QList<QByteArray>& arguments)
{
    // open_memstream allocates these buffers and makes them grow; pointer and size are only up to
    // date after a flush or a close, and the memory belongs to the caller. Hence the order below:
    // close both streams, copy the bytes, then free.
    char* outBuffer = nullptr;
    size_t outSize = 0;
    char* errBuffer = nullptr;
    size_t errSize = 0;
    std::FILE* out = open_memstream(&outBuffer, &outSize);
    std::FILE* err = open_memstream(&errBuffer, &errSize);
    Outcome outcome;
    // The reader expects the program's own name first, as in argv, so it is put before the
    // arguments under test.
    const ProgramCommand command = readCommandLine(QList<QByteArray> {"ombrix"} + arguments);
    // An exit status set by the reader means that the command line is already answered, for
    // instance by a usage error: its texts go to the same streams that a save would write to, and
    // nothing is saved.
    if (command.exitStatus) {
        std::fputs(command.output.toLocal8Bit().constData(), out);
        std::fputs(command.errors.toLocal8Bit().constData(), err);
        outcome.status = *command.exitStatus;
    } else if (command.saveFiles) {
        outcome.status = runSaveFiles(*command.saveFiles, out, err);
    }
    std::fclose(out);
    std::fclose(err);
    // The size is given explicitly, so a zero byte in the output would not cut the text short.
    // QByteArray copies the buffer, which is why it can be freed right after.
    outcome.out = QByteArray(outBuffer, qsizetype(outSize));
    outcome.err = QByteArray(errBuffer, qsizetype(errSize));
    std::free(outBuffer);
    std::free(errBuffer);
    return outcome;
}

// A file that cannot be opened gives the same empty array as an empty file. A test that compares
// two results of this function must first know that one of them is not empty, or two missing files
// would count as equal.
QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry under folder, as paths relative to it (folders end in '/'), links not followed.
QStringList entriesUnder(const QString& folder)
{
    QStringList found;
    // Hidden and System bring in dot files, links that lead nowhere and special files, so that
    // nothing unexpected written into a folder escapes the comparison. Without FollowSymlinks the
    // iterator does not descend into a linked folder.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isDir() follows a link, so the second condition is what tells a link to a folder from a
        // folder: a link named sub is listed as "sub", a real folder as "sub/".
        found << QDir(folder).relativeFilePath(info.filePath())
                + (info.isDir() && !info.isSymLink() ? "/" : "");
    }
    // The iterator promises no order. Tests compare whole lists, so they sort what they expect in
    // the same way or write it down already sorted.
    found.sort();
    return found;
}

// The list's lines (damaged-files.txt) without its head.
QList<QByteArray> listLines(const QString& folder)
{
    // A list that is missing gives no lines, just like a list with nothing to report; where the
    // difference matters, entriesUnder shows whether damaged-files.txt is there.
    QList<QByteArray> lines;
    for (const QByteArray& line :
        bytesOf(folder + QStringLiteral("/damaged-files.txt")).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            lines << line;
    return lines;
}

// The time of last change in whole seconds, of a link itself and not of what it points to, or -1
// when there is nothing at the path. No time used in these tests is negative, so -1 cannot pass
// for one of them.
qint64 modified(const QString& path)
{
    struct stat status
    { };
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mtim.tv_sec : -1;
}

// A copy of the small FAT16 image (marked_images.h), its map calling everything rescued.
QString smallFatCopy(const QTemporaryDir& work)
{
    // The copy holds A.BIN, B.BIN and SUB/C.BIN. An empty path is returned when the image or its
    // map could not be made, and callers check for it before going on. The files live in work, so
    // the copy lasts only as long as the caller's temporary folder.
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    if (!makeSmallFatImage(copy, work.filePath(QStringLiteral("tree")))
        || !DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(), {}))
        return {};
    return copy;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with _data adds, and once
// if there is none. Each run makes a temporary folder of its own, so no run sees the files of
// another and the slots can be run singly or in any order.
class SaveFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void savedFilesHoldRescuedBytesAndZeros_data();
    void savedFilesHoldRescuedBytesAndZeros();
    void residentDataIsSaved_data();
    void residentDataIsSaved();
    void timesAreKept_data();
    void timesAreKept();
    void hostileNamesStayInsideTheFolder();
    void damagedRecordsMakeDamagedFiles_data();
    void damagedRecordsMakeDamagedFiles();
    void pathsChooseWhatIsSaved_data();
    void pathsChooseWhatIsSaved();
    void withoutAMapEveryByteCounts();
    void walkThatEndsBadlySaysSoAndKeepsWhatItSaved_data();
    void walkThatEndsBadlySaysSoAndKeepsWhatItSaved();
    void folderOnTheCopyItselfIsRefused();
    void requestsToEndEndTheWalk_data();
    void requestsToEndEndTheWalk();
    void usageErrors_data();
    void usageErrors();
};

void SaveFilesTest::savedFilesHoldRescuedBytesAndZeros_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("skipDamaged");
    QTest::newRow("FAT32") << int(Kind::fat32) << false;
    QTest::newRow("FAT32, damaged files left out") << int(Kind::fat32) << true;
    QTest::newRow("exFAT") << int(Kind::exfat) << false;
    QTest::newRow("ext4") << int(Kind::ext4) << false;
    QTest::newRow("ext4, damaged files left out") << int(Kind::ext4) << true;
    QTest::newRow("NTFS") << int(Kind::ntfs) << false;
    // The row with more than one volume: here the saved files go into folders named after their
    // partitions, which the other rows do not have.
    QTest::newRow("GPT: ext4 and FAT32") << int(Kind::gpt) << false;
}

// Every file of the copy is saved, with the bytes the copy holds where its map calls them
// rescued and zeros where it does not, though the copy holds the file's own bytes there (as a
// rescue into an earlier copy leaves them); the list names the damaged file and its range.
void SaveFilesTest::savedFilesHoldRescuedBytesAndZeros()
{
    QFETCH(int, kind);
    QFETCH(bool, skipDamaged);
    REQUIRE_TOOLS(filesystem_images::toolsFor(Kind(kind)));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    const QList<filesystem_images::Volume> volumes
        = filesystem_images::makeImage(Kind(kind), copy, work.path());
    // makeImage reports a failure as an empty list, and volumes.back() below needs at least one
    // entry.
    QVERIFY(!volumes.isEmpty());
    // The third sector of MID.BIN in the last volume is not rescued.
    const int damagedId = volumes.back().idBase + 2;
    // The markers count sectors from 0, so marker 2 is the third sector. sectorHolding gives a
    // sector's number, not a byte offset, which is why the map's range multiplies it by the sector
    // size. The image itself is left as it is: only the map says that these bytes are not rescued.
    const qint64 hole = sectorHolding(copy, marker(damagedId, 2));
    QVERIFY(hole > 0);
    QVERIFY(DamagedMedia::writeMapfile(
        copy + QStringLiteral(".map"), QFileInfo(copy).size(), {{hole * sectorSize, sectorSize}}));
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));

    QList<QByteArray> arguments {
        "--save-files", QFile::encodeName(copy), QFile::encodeName(folder)};
    // The option comes after the copy and the folder, so this also holds the reader to accepting
    // options behind them.
    if (skipDamaged)
        arguments << "--skip-damaged";
    const Outcome outcome = run(arguments);

    // One damaged file is enough for status 1, whether it was saved with zeros or left out.
    QVERIFY2(outcome.status == 1, outcome.err.constData());
    QStringList expected {QStringLiteral("damaged-files.txt")};
    // Builds the full list of entries the folder must hold, volume by volume, and checks each
    // file's bytes on the way. Partitions count from 1: the volume at index 1 is saved under
    // "Partition 2".
    for (int v = 0; v < volumes.size(); ++v) {
        const filesystem_images::Volume& volume = volumes.at(v);
        const QString prefix
            = volumes.size() > 1 ? QStringLiteral("Partition %1").arg(v + 1) : QString();
        const QString tree = work.filePath(QStringLiteral("tree%1").arg(volume.idBase));
        QStringList files;
        for (const QString& name : filesystem_images::topFiles)
            files << name;
        if (volume.kind == Kind::ntfs)
            files << QStringLiteral("A.BIN"); // all in the root (filesystem_images.h)
        else
            for (const QString& name : filesystem_images::subFiles)
                files << QStringLiteral("SUB/") + name;
        // mke2fs makes lost+found in each ext4 filesystem, and it is saved like any other folder
        // although the source tree has none.
        if (volume.kind == Kind::ext4)
            expected << (prefix.isEmpty() ? QString() : prefix + '/')
                    + QStringLiteral("lost+found/");
        if (!prefix.isEmpty())
            expected << prefix + '/';
        if (volume.kind != Kind::ntfs)
            expected << (prefix.isEmpty() ? QString() : prefix + '/') + QStringLiteral("SUB/");
        for (const QString& file : files) {
            // The command's output and list name a file by its path in the copy. With an empty
            // prefix that is "/MID.BIN", with partitions "Partition 2/MID.BIN". The path on disk
            // is built separately so that a copy without partitions gets no doubled slash.
            const QString inCopy = prefix + '/' + file;
            const QString saved = folder + '/' + (prefix.isEmpty() ? file : inCopy);
            // The bytes to compare with come from the tree the image was made from. There A.BIN is
            // in SUB even for NTFS, whose image has it in the root.
            QByteArray original = bytesOf(
                tree + '/' + (volume.kind == Kind::ntfs && file == "A.BIN" ? "SUB/" : "") + file);
            // Guards the comparison at the end of the loop: bytesOf gives an empty array for a
            // missing file, so a wrong source path and an unsaved file would otherwise agree.
            QVERIFY(!original.isEmpty());
            // MID.BIN is in each volume, but the hole lies in the last one only. Comparing the
            // volume's id keeps the same name in another partition among the whole files.
            const bool damaged = volume.idBase + 2 == damagedId && file == QLatin1String("MID.BIN");
            if (damaged) {
                const QByteArray line = "\t" + inCopy.toUtf8() + "\t";
                QVERIFY2(
                    outcome.out.contains((skipDamaged ? "left out" : "damaged") + line + "512\n"),
                    outcome.out.constData());
                // The output gives just the number of missing bytes, the list their range. The
                // third sector starts at 2 * 512 = 1024 and ends at 1535, which makes "missing
                // bytes 1024-1535 (512 bytes)"; for a file left out, the reason begins with
                // "damaged: ".
                const QByteArray listed = (skipDamaged ? "left out" : "damaged") + line
                    + (skipDamaged ? "damaged: " : "") + "missing bytes 1024-1535 (512 bytes)";
                QVERIFY2(
                    listLines(folder).contains(listed), bytesOf(folder + "/damaged-files.txt"));
                // The file is not added to the expected entries either, so the comparison of the
                // whole folder would also show an unfinished file left behind under another name.
                if (skipDamaged) {
                    QVERIFY(!QFileInfo::exists(saved));
                    continue;
                }
                // Exactly as many zeros as bytes taken out, so the file keeps its size and what
                // follows the hole stays at its offset.
                original.replace(1024, 512, QByteArray(512, '\0'));
            } else {
                QVERIFY2(outcome.out.contains("saved\t" + inCopy.toUtf8() + "\n"),
                    outcome.out.constData());
            }
            expected << (prefix.isEmpty() ? file : inCopy);
            QVERIFY2(bytesOf(saved) == original, qPrintable(saved));
        }
    }
    expected.sort();
    QCOMPARE(entriesUnder(folder), expected);
    // One line in all: neither a whole file nor a folder may be reported beside the damaged one.
    QCOMPARE(listLines(folder).size(), 1);
}

void SaveFilesTest::residentDataIsSaved_data()
{
    QTest::addColumn<bool>("recordLost");
    QTest::newRow("rescued") << false;
    QTest::newRow("its MFT record not rescued") << true;
}

// NTFS keeps a small file's data in its MFT record: saved from there, and saved as zeros when
// the record was not rescued.
void SaveFilesTest::residentDataIsSaved()
{
    QFETCH(bool, recordLost);
    REQUIRE_TOOLS(QStringLiteral("mkntfs"), QStringLiteral("ntfscp"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray()));
    // Growing an empty file gives 16 MiB of zeros for mkntfs to format, without writing them.
    QVERIFY(QFile::resize(copy, 16 << 20));
    bool ok = false;
    runTool(QStringLiteral("mkntfs"),
        {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"), copy}, &ok);
    QVERIFY(ok);
    const QByteArray content = "OMBRIX resident bytes: small enough to live in the record.\n";
    const QString small = work.filePath(QStringLiteral("small.txt"));
    QVERIFY(writeFile(small, content));
    runTool(QStringLiteral("ntfscp"),
        {QStringLiteral("-f"), copy, small, QStringLiteral("small.txt")}, &ok);
    QVERIFY(ok);
    // The file's content is found in the image by its first 30 bytes. Since the data are kept
    // inside the MFT record, the sector found is a part of that record.
    const qint64 record = sectorHolding(copy, content.left(30));
    QVERIFY(record > 0);
    QList<DamagedMedia::Range> holes;
    // Only the sector with the data is called not rescued, and its bytes stay in the copy. The
    // file is therefore still found under its name and with its size, but none of its content may
    // be taken from there.
    if (recordLost)
        holes << DamagedMedia::Range {record * sectorSize, sectorSize};
    QVERIFY(
        DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(), holes));
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));

    const Outcome outcome
        = run({"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)});

    QCOMPARE(outcome.status, recordLost ? 1 : 0);
    // A file from a lost record keeps its length and holds nothing but zeros, so the stale text in
    // the copy must not show up.
    QCOMPARE(bytesOf(folder + QStringLiteral("/small.txt")),
        recordLost ? QByteArray(content.size(), '\0') : content);
    // The content is 59 bytes long, so the expected line says "missing bytes 0-58 (59 bytes)". For
    // the rescued record the list must have no lines at all.
    const QList<QByteArray> expected = recordLost
        ? QList<QByteArray> {"damaged\t/small.txt\tmissing bytes 0-"
            + QByteArray::number(content.size() - 1) + " (" + QByteArray::number(content.size())
            + " bytes); its record (where the filesystem keeps its size and place) was not "
              "wholly rescued"}
        : QList<QByteArray> {};
    QCOMPARE(listLines(folder), expected);
}

void SaveFilesTest::timesAreKept_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("grain"); // seconds: FAT keeps even seconds
    // The kind only chooses between ext4 and FAT in this test: any kind but ext4 is formatted with
    // "-F 16" below, hence the row's name.
    QTest::newRow("FAT16") << int(Kind::fat32) << 2;
    QTest::newRow("ext4") << int(Kind::ext4) << 1;
}

// The saved files and folders have the times the filesystem keeps.
void SaveFilesTest::timesAreKept()
{
    QFETCH(int, kind);
    QFETCH(int, grain);
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"), QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const QString tree = work.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/SUB")));
    QVERIFY(writeMarked(tree + QStringLiteral("/SUB/A.BIN"), 1, 4));
    // An odd second on purpose: FAT can only keep 1614834366, one second earlier, which its grain
    // of 2 allows. On ext4, with a grain of 1, the time must match exactly.
    const qint64 fileTime = 1614834367; // 2021-03-04 05:06:07 UTC
    const qint64 folderTime = 1546398245; // 2019-01-02 03:04:05 UTC
    const utimbuf fileTimes {fileTime, fileTime};
    const utimbuf folderTimes {folderTime, folderTime};
    QCOMPARE(::utime(QFile::encodeName(tree + "/SUB/A.BIN").constData(), &fileTimes), 0);
    // The folder's time is set after A.BIN was written, because making a file in a folder changes
    // the folder's time. The same holds for the save under test: the time of SUB only survives if
    // it is set once the files inside are there.
    QCOMPARE(::utime(QFile::encodeName(tree + "/SUB").constData(), &folderTimes), 0);
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray()));
    QVERIFY(QFile::resize(copy, 16 << 20));
    bool ok = false;
    // mke2fs takes the size from the existing file of 16 MiB and fills the filesystem from the
    // tree, with its times. For FAT, formatting and filling are two steps with two tools.
    if (Kind(kind) == Kind::ext4) {
        runTool(QStringLiteral("mke2fs"),
            {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"),
                QStringLiteral("ext4"), QStringLiteral("-d"), tree, copy},
            &ok);
    } else {
        runTool(
            QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("16"), copy}, &ok);
        // Checked here because the next tool overwrites ok, and a failed format would be hidden by
        // it.
        QVERIFY(ok);
        // Makes mtools skip its checks of the image's geometry. The variable stays set for the
        // rest of this process.
        qputenv("MTOOLS_SKIP_CHECK", "1");
        // -m keeps the files' times.
        runTool(QStringLiteral("mcopy"),
            {QStringLiteral("-s"), QStringLiteral("-m"), QStringLiteral("-i"), copy,
                tree + QStringLiteral("/SUB"), QStringLiteral("::/")},
            &ok);
    }
    QVERIFY(ok);
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));

    const Outcome outcome
        = run({"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)});

    QVERIFY2(outcome.status == 0, outcome.err.constData());
    const qint64 savedFile = modified(folder + QStringLiteral("/SUB/A.BIN"));
    // The saved time may be earlier than the original by less than the grain, never later. If the
    // file is missing, modified gives -1, and the difference is far beyond either grain.
    QVERIFY2(savedFile <= fileTime && fileTime - savedFile < grain,
        qPrintable(QString::number(savedFile)));
    // mke2fs keeps a folder's time too.
    if (Kind(kind) == Kind::ext4)
        QCOMPARE(modified(folder + QStringLiteral("/SUB")), folderTime);
}

// Names a damaged or forged filesystem may hold, written into an ext4 image's folder entries
// byte for byte: each is saved as a safe name inside the folder and listed as renamed; a name
// taken in the folder (by a file, or by a link to the folder beside it) is numbered, and what is
// there is left alone.
void SaveFilesTest::hostileNamesStayInsideTheFolder()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"), QStringLiteral("debugfs"));
    QTemporaryDir work;
    const QString tree = work.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
    QVERIFY(writeMarked(tree + QStringLiteral("/victim.txt"), 1, 2));
    QVERIFY(writeMarked(tree + QStringLiteral("/sub/inner.bin"), 2, 1));
    // The copy's own link points outside the folder. It must be neither followed, which would save
    // the other file's content, nor made anew in the folder.
    QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), tree + QStringLiteral("/link")));
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    bool ok = false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            QStringLiteral("-d"), tree, copy, QStringLiteral("8M")},
        &ok);
    QVERIFY(ok);

    // Each hostile name first as a placeholder of its length, then its bytes in its place.
    const QByteArray longName = QByteArray(100, '\x01') + QByteArray(150, 'n');
    // No host filesystem could hold the names with a slash, so they cannot come from the tree. The
    // last name has 250 bytes, within the 255 that ext4 allows; only its escaped form is too long.
    const QList<QByteArray> hostile {
        "../../escape", "/etc/evil", "a/b", "line\nbreak", "caf\xe9.txt", "tab\there", longName};
    QStringList commands;
    QList<QByteArray> placeholders;
    for (int i = 0; i < hostile.size(); ++i) {
        // A folder entry stores the length of its name, so the placeholder must have exactly as
        // many bytes as the name that replaces it. The second letter differs for each: "a/b", the
        // third name, gets "QCQ". A name needs at least two bytes for this to work.
        const QByteArray placeholder
            = "Q" + QByteArray(1, char('A' + i)) + QByteArray(hostile[i].size() - 2, 'Q');
        placeholders << placeholder;
        // Each placeholder is a hard link to victim.txt, so whatever name a file ends up with, its
        // content must be the victim's.
        commands << QStringLiteral("ln /victim.txt /%1").arg(QString::fromLatin1(placeholder));
    }
    QVERIFY(filesystem_images::runDebugfs(copy, commands, work.filePath(QStringLiteral("ln.txt"))));
    QByteArray image = bytesOf(copy);
    for (int i = 0; i < hostile.size(); ++i) {
        const qsizetype at = image.indexOf(placeholders[i]);
        // A placeholder that is missing, or that occurs a second time somewhere in the image,
        // would leave it unclear which bytes are the folder entry, so it must be found exactly
        // once.
        QVERIFY2(at > 0 && image.indexOf(placeholders[i], at + 1) < 0, placeholders[i]);
        // Old and new bytes are equally many, so nothing after them in the image moves.
        image.replace(at, hostile[i].size(), hostile[i]);
    }
    QVERIFY(writeFile(copy, image));
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), image.size(), {}));

    // The folder holds a file and a link of the copy's names; a canary folder lies beside it.
    const QString folder = work.filePath(QStringLiteral("out/saved"));
    const QString canary = work.filePath(QStringLiteral("out/canary"));
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(canary));
    // Content that differs from the copy's victim.txt, so that an overwritten file would show.
    QVERIFY(writeFile(folder + QStringLiteral("/victim.txt"), "mine"));
    // The copy has a folder named sub too. Writing through this link would put inner.bin into the
    // canary folder, which has to stay empty.
    QVERIFY(QFile::link(canary, folder + QStringLiteral("/sub")));

    const Outcome outcome
        = run({"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)});

    QVERIFY2(outcome.status == 1, outcome.err.constData()); // a link in the copy is not saved
    QCOMPARE(entriesUnder(canary), QStringList());
    QCOMPARE(entriesUnder(work.filePath(QStringLiteral("out"))).filter(QStringLiteral("canary")),
        QStringList {QStringLiteral("canary/")});
    QCOMPARE(bytesOf(folder + QStringLiteral("/victim.txt")), QByteArray("mine"));
    // The link must still be there and lead to the same place: replacing it by a real folder would
    // keep the canary empty as well, but would destroy something of the user's.
    QCOMPARE(QFileInfo(folder + QStringLiteral("/sub")).symLinkTarget(), canary);
    const QByteArray victim = markedContent(1, 2);
    // The number goes before the extension of a file, and at the end of a folder's name. What the
    // folder holds is saved below the new name.
    QCOMPARE(bytesOf(folder + QStringLiteral("/victim (2).txt")), victim);
    QCOMPARE(bytesOf(folder + QStringLiteral("/sub (2)/inner.bin")), markedContent(2, 1));
    // 100 escaped control characters and 150 letters, cut to 255 bytes before an escape.
    const QString shortened = QStringLiteral("%01").repeated(85);
    // A byte that cannot stay becomes % and two hexadecimal digits: a slash %2F, a line break %0A,
    // a tab %09. The dots of "../../escape" may stay, since without a slash they are plain
    // characters of a single name.
    const QStringList safeNames {QStringLiteral("..%2F..%2Fescape"),
        QStringLiteral("%2Fetc%2Fevil"), QStringLiteral("a%2Fb"), QStringLiteral("line%0Abreak"),
        QStringLiteral("caf%E9.txt"), QStringLiteral("tab%09here"), shortened};
    for (const QString& name : safeNames)
        QVERIFY2(bytesOf(folder + '/' + name) == victim, qPrintable(name));
    // "sub" without a slash is the link that was there before, "sub (2)/" the saved folder. The
    // copy's own link does not appear.
    QStringList expected {QStringLiteral("damaged-files.txt"), QStringLiteral("lost+found/"),
        QStringLiteral("sub"), QStringLiteral("sub (2)/"), QStringLiteral("sub (2)/inner.bin"),
        QStringLiteral("victim (2).txt"), QStringLiteral("victim.txt")};
    expected << safeNames;
    expected.sort();
    QCOMPARE(entriesUnder(folder), expected);
    // The list writes the path in the copy with backslash escapes and the saved name with percent
    // escapes, so each entry stays on one line even when the name holds a line break or a tab.
    const QList<QByteArray> lines = listLines(folder);
    for (const QByteArray& line :
        {QByteArray("renamed\t/../../escape\tsaved as ..%2F..%2Fescape: its name holds a slash"),
            QByteArray("renamed\t/line\\nbreak\tsaved as line%0Abreak: its name holds a control "
                       "character"),
            QByteArray("renamed\t/caf\\xE9.txt\tsaved as caf%E9.txt: its name holds bytes that "
                       "are no UTF-8 text"),
            QByteArray("renamed\t/victim.txt\tsaved as victim (2).txt: a file or folder of that "
                       "name was there already"),
            QByteArray("renamed\t/sub\tsaved as sub (2): a file or folder of that name was there "
                       "already"),
            QByteArray("not saved\t/link\tit is a symbolic link, which is never made")})
        QVERIFY2(lines.contains(line), line + "\n" + bytesOf(folder + "/damaged-files.txt"));
    // Two reasons apply to this name at once, and both are given in one line. The path is shown in
    // full, with \x01 a hundred times, and only the saved name is cut.
    const QByteArray longLine = "renamed\t/" + QByteArray("\\x01").repeated(100)
        + QByteArray(150, 'n') + "\tsaved as " + shortened.toUtf8()
        + ": its name holds a control character, and is longer than 255 bytes";
    QVERIFY2(lines.contains(longLine), bytesOf(folder + "/damaged-files.txt"));

    // A path asked for as --damaged-files writes it.
    const QString chosen = work.filePath(QStringLiteral("out/chosen"));
    QVERIFY(QDir().mkpath(chosen));
    // The argument holds a backslash and an n, not a line break: the command has to undo the
    // list's escapes to find the file.
    const Outcome one = run(
        {"--save-files", QFile::encodeName(copy), QFile::encodeName(chosen), "/line\\nbreak"});
    // A new name alone is no failure. The status is 0 here, while the run over the whole copy gave
    // 1 because of the link it could not save.
    QVERIFY2(one.status == 0, one.err.constData());
    QCOMPARE(entriesUnder(chosen),
        (QStringList {QStringLiteral("damaged-files.txt"), QStringLiteral("line%0Abreak")}));
}

void SaveFilesTest::damagedRecordsMakeDamagedFiles_data()
{
    QTest::addColumn<QByteArray>("hole"); // the sector not rescued: the one that holds these bytes
    QTest::addColumn<QList<QByteArray>>("listed"); // lines of the list, among others

    // These texts begin with the tab that separates them from the path, so each can be put
    // directly behind one.
    const QByteArray record = "\tits record (where the filesystem keeps its size and place) was "
                              "not wholly rescued";
    const QByteArray listing
        = "\tits listing was not wholly rescued: files in it may be missing or wrong";
    const QByteArray place = "\twhere the filesystem keeps the places of its data (the FAT's "
                             "chain, ext4's extent tree) was not wholly rescued, so some of them "
                             "may be wrong";
    // FAT stores a short name as eight characters filled up with spaces and three for the
    // extension, without a dot. This text therefore finds the sector of SUB's listing that holds
    // the entry of C.BIN, and both the folder and the file are reported.
    QTest::newRow("a folder's listing")
        << QByteArray("C       BIN")
        << QList<QByteArray> {"damaged\t/SUB/" + listing, "damaged\t/SUB/C.BIN" + record};
    // The entries of A.BIN, B.BIN and SUB share one sector with each other, so losing it damages
    // them all. C.BIN is not listed: its entry is in SUB's own listing, which was rescued.
    QTest::newRow("the entries of the root folder")
        << QByteArray("B       BIN")
        << QList<QByteArray> {"damaged\t/" + listing, "damaged\t/A.BIN" + record,
               "damaged\t/B.BIN" + record, "damaged\t/SUB/" + listing};
    // The chains of the files and of SUB lie in the lost sector. The root folder is not listed,
    // because on FAT16 it has a fixed place and needs no chain.
    QTest::newRow("the FAT") << QByteArray("\xf8\xff\xff\xff", 4)
                             << QList<QByteArray> {"damaged\t/A.BIN" + place,
                                    "damaged\t/B.BIN" + place, "damaged\t/SUB/" + listing,
                                    "damaged\t/SUB/C.BIN" + place};
}

// A file whose own record, or what says where its data lie, was not rescued is damaged though
// its data were, and so is a folder whose listing was not: the copy's bytes there may be stale.
void SaveFilesTest::damagedRecordsMakeDamagedFiles()
{
    QFETCH(QByteArray, hole);
    QFETCH(QList<QByteArray>, listed);
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = smallFatCopy(work);
    QVERIFY(!copy.isEmpty());
    const qint64 sector = sectorHolding(copy, hole);
    QVERIFY(sector > 0);
    // Replaces the map that smallFatCopy wrote, which called everything rescued, by one with a
    // single sector missing.
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(),
        {{sector * sectorSize, sectorSize}}));
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));

    const Outcome outcome
        = run({"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)});

    QCOMPARE(outcome.status, 1);
    const QList<QByteArray> lines = listLines(folder);
    for (const QByteArray& line : listed)
        QVERIFY2(lines.contains(line), line + "\n" + bytesOf(folder + "/damaged-files.txt"));
    // Together with the loop above this makes the list exact: the expected lines are all there,
    // and no others.
    QCOMPARE(lines.size(), listed.size());
    // The copy holds the bytes the files had: they are saved as they are.
    QCOMPARE(bytesOf(folder + QStringLiteral("/SUB/C.BIN")), markedContent(3, 2));
}

void SaveFilesTest::pathsChooseWhatIsSaved_data()
{
    QTest::addColumn<QList<QByteArray>>("paths");
    QTest::addColumn<QStringList>("saved");
    // The entries expected beside damaged-files.txt, which the test adds itself since the list is
    // written in each of these rows.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("complaint"); // in the errors

    // The folder that leads to the file is made as well, but nothing else in it or beside it is
    // saved.
    QTest::newRow("a file in a folder") << QList<QByteArray> {"/SUB/C.BIN"}
                                        << QStringList {"SUB/", "SUB/C.BIN"} << 0 << QByteArray();
    QTest::newRow("a folder, as --damaged-files writes it")
        << QList<QByteArray> {"/SUB/"} << QStringList {"SUB/", "SUB/C.BIN"} << 0 << QByteArray();
    QTest::newRow("two files") << QList<QByteArray> {"/B.BIN", "/A.BIN"}
                               << QStringList {"A.BIN", "B.BIN"} << 0 << QByteArray();
    QTest::newRow("the root") << QList<QByteArray> {"/"}
                              << QStringList {"A.BIN", "B.BIN", "SUB/", "SUB/C.BIN"} << 0
                              << QByteArray();
    // One path that is not found gives status 1, though the other file is saved all the same.
    QTest::newRow("a path the copy does not hold") << QList<QByteArray> {"/A.BIN",
        "/NOPE.BIN"} << QStringList {"A.BIN"} << 1 << QByteArray("1 path asked for is not in");
    // A path into a partition has no slash in front. This copy has no partitions, so the path is
    // not found, even though an A.BIN exists in it.
    QTest::newRow("a partition in a copy without partitions") << QList<QByteArray> {
        "Partition 1/A.BIN"} << QStringList {} << 1 << QByteArray("1 path asked for is not in");
}

void SaveFilesTest::pathsChooseWhatIsSaved()
{
    QFETCH(QList<QByteArray>, paths);
    QFETCH(QStringList, saved);
    QFETCH(int, status);
    QFETCH(QByteArray, complaint);
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = smallFatCopy(work);
    QVERIFY(!copy.isEmpty());
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));

    const Outcome outcome
        = run(QList<QByteArray> {"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)}
            + paths);

    QCOMPARE(outcome.status, status);
    // A row without a complaint asks for more than a missing phrase: nothing at all may be written
    // to standard error.
    QVERIFY2(complaint.isEmpty() ? outcome.err.isEmpty() : outcome.err.contains(complaint),
        outcome.err.constData());
    saved << QStringLiteral("damaged-files.txt");
    saved.sort();
    QCOMPARE(entriesUnder(folder), saved);
    for (const QByteArray& path : paths) {
        // Fits the rows above: where the status is 1, the one path that the copy does hold begins
        // with "/A". So "/NOPE.BIN" and "Partition 1/A.BIN" must be reported, "/A.BIN" must not. A
        // new row with status 1 and another path that exists would need a different condition.
        const bool notFound = status == 1 && !path.startsWith("/A");
        QCOMPARE(outcome.out.contains("not found\t" + path + "\t"), notFound);
        QCOMPARE(listLines(folder).contains(
                     "not found\t" + path + "\tno such file or folder in the copy"),
            notFound);
    }
    if (saved.contains(QStringLiteral("SUB/C.BIN")))
        QCOMPARE(bytesOf(folder + QStringLiteral("/SUB/C.BIN")), markedContent(3, 2));
}

// Without a map every byte counts as rescued, which the command says once.
void SaveFilesTest::withoutAMapEveryByteCounts()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString copy = smallFatCopy(work);
    // The removal has to succeed, or the run would read the map that smallFatCopy wrote and test
    // nothing new.
    QVERIFY(!copy.isEmpty() && QFile::remove(copy + QStringLiteral(".map")));
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));

    const Outcome outcome
        = run({"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)});

    // A missing map is no error, only something to mention.
    QCOMPARE(outcome.status, 0);
    // Compares all of standard error, so a notice given twice, or anything besides it, fails the
    // test.
    QCOMPARE(outcome.err,
        "No map \"" + QFile::encodeName(copy)
            + ".map\" beside the copy: every byte of it counts as rescued.\n");
    QCOMPARE(bytesOf(folder + QStringLiteral("/B.BIN")), markedContent(2, 6));
    // The totals come last in the output. The three files are A.BIN, B.BIN and SUB/C.BIN; the
    // folder SUB is not counted.
    QVERIFY2(outcome.out.endsWith("3 files into \"" + QFile::encodeName(folder)
                 + "\", 0 of them damaged (0 bytes missing, saved as zeros); 0 left out, 0 not "
                   "saved, 0 renamed. The list: \""
                 + QFile::encodeName(folder) + "/damaged-files.txt\".\n"),
        outcome.out.constData());
}

void SaveFilesTest::walkThatEndsBadlySaysSoAndKeepsWhatItSaved_data()
{
    QTest::addColumn<bool>("hangs");
    QTest::newRow("crashes after the first file") << false;
    QTest::newRow("hangs") << true;
}

// A walk that crashes or runs out of time is said to have, in the outcome and in the list, and
// what it saved before stays saved.
void SaveFilesTest::walkThatEndsBadlySaysSoAndKeepsWhatItSaved()
{
    QFETCH(bool, hangs);
    REQUIRE_TOOLS(filesystem_images::toolsFor(Kind::fat32));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(!filesystem_images::makeImage(Kind::fat32, copy, work.path()).isEmpty());
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    // saveFiles takes the folder as an open descriptor, which stays the caller's to close. The
    // test calls it directly rather than through run, because the faults are set in its options.
    const int fd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    SaveFilesOptions options;
    // BIG.BIN's clusters come before MID.BIN's: the walk dies on its first read of MID.BIN.
    const qint64 midStart = sectorHolding(copy, marker(2, 0));
    // Confirms the order on which the crash depends: if MID.BIN came first in the image, the walk
    // would die before BIG.BIN was saved.
    QVERIFY(midStart > sectorHolding(copy, marker(1, 0)));
    if (hangs) {
        options.faults.hangAtStart = true;
        // Short enough for a quick test, and the source of the "0.5 s" in the expected sentence.
        options.timeLimit = std::chrono::milliseconds(500);
    } else {
        // The fault is set off by a position in the copy: 64 KiB beyond the first sector of
        // MID.BIN, so the reads of BIG.BIN, which lies before it, do not reach it.
        options.faults.crashAfterReadPast = midStart * sectorSize + 65536;
    }
    QList<SavedEntry> entries;

    // Everything is marked as rescued, so no file can be damaged, and the failed walk is the only
    // reason for allWhole() to be false.
    RescueMap rescued(QFileInfo(copy).size());
    rescued.mark(0, rescued.size(), BlockState::finished);

    const SaveOutcome outcome = saveFiles(copy.toStdString(), rescued, fd, options,
        [&](const SavedEntry& entry) { entries << entry; });

    ::close(fd);
    QVERIFY(!outcome.allWhole());
    if (hangs) {
        QCOMPARE(QString::fromStdString(outcome.failure),
            "The save of the files in \"" + copy
                + "\" took more than 0.5 s and was stopped; the files saved until then are kept.");
        // The walk hung before it did anything, so not even the list is in the folder, and there
        // is nothing more to check in this row.
        QCOMPARE(entriesUnder(folder), QStringList());
        return;
    }
    QCOMPARE(QString::fromStdString(outcome.failure),
        "The save of the files in \"" + copy
            + "\" stopped with signal 9 (Killed); the files saved until then are kept. "
              "\"/MID.BIN\" was being saved, and is incomplete.");
    // An entry is reported once its file is finished. MID.BIN, which was being written when the
    // walk died, appears only in the failure's sentence.
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.front().path, std::string("/BIG.BIN"));
    QCOMPARE(bytesOf(folder + QStringLiteral("/BIG.BIN")),
        bytesOf(work.filePath(QStringLiteral("tree0/BIG.BIN"))));
    // The second field, where other lines have a path, is empty: the failure concerns the whole
    // walk and not one file.
    QVERIFY(listLines(folder).contains("failed\t\t" + QByteArray::fromStdString(outcome.failure)));
}

// A folder in the copy's own filesystem, mounted through a loop device, would change the copy.
void SaveFilesTest::folderOnTheCopyItselfIsRefused()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"), QStringLiteral("mount"), QStringLiteral("umount"));
    REQUIRE_OR_SKIP(::geteuid() == 0, QStringLiteral("Mounting the copy needs root"));
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    bool ok = false;
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            copy, QStringLiteral("8M")},
        &ok);
    QVERIFY(ok);
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(), {}));
    const QString mounted = work.filePath(QStringLiteral("mnt"));
    QVERIFY(QDir().mkpath(mounted));
    runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), copy, mounted},
        &ok);
    // Even root may lack loop devices, in a container for instance, so a failed mount does not
    // count against the command.
    REQUIRE_OR_SKIP(ok, QStringLiteral("The copy could not be mounted through a loop device"));
    // Set up only once the mount has worked, and declared after work, so it is destroyed first:
    // the copy is unmounted before the temporary folder is deleted, also when a check below
    // returns early. The other way round, the deletion would run into the mounted filesystem.
    const auto unmount = qScopeGuard([&] {
        bool unmounted = false;
        runTool(QStringLiteral("umount"), {mounted}, &unmounted);
    });
    const QString folder = mounted + QStringLiteral("/saved");
    QVERIFY(QDir().mkpath(folder));

    const Outcome outcome
        = run({"--save-files", QFile::encodeName(copy), QFile::encodeName(folder)});

    // Status 2 stands for a folder that is refused before anything is saved, as opposed to 1 for a
    // save with something missing or damaged.
    QCOMPARE(outcome.status, 2);
    QCOMPARE(outcome.err,
        "Cannot save into \"" + QFile::encodeName(folder)
            + "\": it lies on a filesystem that a loop device reads from the copy \""
            + QFile::encodeName(copy) + "\", which saving would change.\n");
    // The guard has not run yet, so the copy is still mounted and this looks into the folder on
    // it.
    QCOMPARE(entriesUnder(folder), QStringList());
}

void SaveFilesTest::requestsToEndEndTheWalk_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The real program, its walk told to hang: a request to end ends the walk at once, and the
// program with 128 and the signal's number.
void SaveFilesTest::requestsToEndEndTheWalk()
{
    QFETCH(int, signalNumber);
    QTemporaryDir work;
    const InstalledProgram installed(
        work.filePath(QStringLiteral("installed")), {QStringLiteral("--hang")});
    QVERIFY2(installed.isValid(), qPrintable(installed.whyNot()));
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    // Zeros without any filesystem are enough, since the walk hangs and never gets to save a file.
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), 1 << 20, {}));
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    QProcess program;
    program.start(installed.program(), {QStringLiteral("--save-files"), copy, folder});
    QVERIFY(program.waitForStarted());
    const auto pid = static_cast<pid_t>(program.processId());
    // The walk is the program's child process. It is looked up again every 20 ms, for at most 10
    // s, until there is exactly one child and its processor time is limited; the size is tested
    // first because front() needs an entry. A signal sent earlier could arrive before the walk is
    // really under way.
    QList<pid_t> walk;
    QElapsedTimer waited;
    waited.start();
    // The walk, once it has bounded itself (its processor time is a limit it sets).
    while (waited.elapsed() < 10'000
        && (walk.size() != 1
            || limitOf(walk.front(), QStringLiteral("Max cpu time")).startsWith("unlimited"))) {
        QTest::qWait(20);
        walk = childrenOf(pid);
    }
    // Tells a loop that ran out of time without finding the walk from one that found it, and
    // protects the uses of front() below.
    QCOMPARE(walk.size(), 1);

    ::kill(pid, signalNumber);
    QVERIFY(program.waitForFinished(5000));

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // The program catches the signal and exits by itself, hence the normal exit above. SIGTERM is
    // 15 and gives 143, SIGINT is 2 and gives 130.
    QCOMPARE(program.exitCode(), 128 + signalNumber);
    const QByteArray errors = program.readAllStandardError();
    QVERIFY2(errors.contains("was stopped by signal " + QByteArray::number(signalNumber) + " ("),
        errors.constData());
    // The walk is not a child of this test, so it cannot be waited for directly. It is polled for
    // up to one second after the program has ended.
    waited.restart();
    while (!hasEnded(walk.front()) && waited.elapsed() < 1000)
        QTest::qWait(10);
    QVERIFY(hasEnded(walk.front()));
    QCOMPARE(entriesUnder(folder), QStringList());
}

void SaveFilesTest::usageErrors_data()
{
    // The temporary folder does not exist yet when the rows are made, so they name its paths by
    // placeholders, which the test fills in.
    QTest::addColumn<QList<QByteArray>>("arguments"); // after --save-files; <copy>, <folder>
    QTest::addColumn<QByteArray>("sentence"); // the start of standard error

    // Mistakes in the command line itself begin with "ombrix: " and are followed by the usage. The
    // rows further down, where the folder is at fault, get one plain sentence without it.
    QTest::newRow("nothing") << QList<QByteArray> {}
                             << QByteArray("ombrix: A copy and a folder are needed.\nUsage:");
    QTest::newRow("no folder") << QList<QByteArray> {"<copy>"}
                               << QByteArray("ombrix: A copy and a folder are needed.\nUsage:");
    QTest::newRow("an unknown option") << QList<QByteArray> {"--skip", "<copy>", "<folder>"}
                                       << QByteArray("ombrix: Unknown option \"--skip\".\nUsage:");
    QTest::newRow("an empty path") << QList<QByteArray> {"<copy>", "<folder>",
        ""} << QByteArray("ombrix: An empty name cannot be a copy, a folder or a path.\nUsage:");
    QTest::newRow("a folder that is not there")
        << QList<QByteArray> {"<copy>", "<folder>/none"}
        << QByteArray("Cannot save into \"<folder>/none\": No such file or directory.\n");
    // The map beside the copy serves as a file that surely exists. Nothing may be written to it,
    // as to the copy in the next row.
    QTest::newRow("a file for a folder")
        << QList<QByteArray> {"<copy>", "<copy>.map"}
        << QByteArray("Cannot save into \"<copy>.map\": it is a regular file, not a folder.\n");
    QTest::newRow("the copy for a folder")
        << QList<QByteArray> {"<copy>", "<copy>"}
        << QByteArray("Cannot save into \"<copy>\": it is a regular file, not a folder.\n");
    QTest::newRow("a folder through the copy") << QList<QByteArray> {"<copy>",
        "<copy>/inside"} << QByteArray("Cannot save into \"<copy>/inside\": Not a directory.\n");
}

// A wrong command line or FOLDER ends with status 2 and a sentence, and nothing is written.
void SaveFilesTest::usageErrors()
{
    QFETCH(QList<QByteArray>, arguments);
    QFETCH(QByteArray, sentence);
    QTemporaryDir work;
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QVERIFY(writeFile(copy, QByteArray(1 << 20, '\0')));
    QVERIFY(DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), 1 << 20, {}));
    const QString folder = work.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    // Takes the text by value because replace changes it in place, and the rows must stay as they
    // are. "<copy>.map" becomes the path of copy.img with .map behind it.
    const auto filled = [&](QByteArray text) {
        return text.replace("<copy>", QFile::encodeName(copy))
            .replace("<folder>", QFile::encodeName(folder));
    };
    QList<QByteArray> given {"--save-files"};
    for (const QByteArray& argument : arguments)
        given << filled(argument);

    const Outcome outcome = run(given);

    QCOMPARE(outcome.status, 2);
    QCOMPARE(outcome.out, QByteArray());
    // Only the start is compared, since the text of the usage goes on after the expected sentence.
    QVERIFY2(outcome.err.startsWith(filled(sentence)), outcome.err.constData());
    // Looks at the whole temporary folder and not just at saved: only what the test itself made
    // may be there, so not even an empty list. These names are already in sorted order, as
    // entriesUnder returns them.
    QCOMPARE(entriesUnder(work.path()),
        (QStringList {
            QStringLiteral("copy.img"), QStringLiteral("copy.img.map"), QStringLiteral("saved/")}));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SaveFilesTest)
#include "tst_save_files.moc"
