// The listing of a copy's files with where their bytes lie, and the look's files read first,
// over real filesystem images made by their own tools: every sector of every file says which
// file and which of its sectors it is, so the truth comes from the image itself.

#include "child_process.h"
#include "child_walk.h"
#include "copy_listing.h"
#include "filesystem_images.h"
#include "probe_filesystems.h"
#include "report_lines.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace filesystem_images;

namespace {

using Ranges = std::vector<ByteRange>;

// Where each marked sector of file id lies in the image, in the file's order, as byte ranges
// (sectors that follow each other on the disk joined).
QMap<int, Ranges> markedRanges(const QString& imagePath)
{
    // The outer map goes from file id to that file's sectors, the inner one from a sector's number
    // within the file to its sector on the disk. QMap iterates by key, so the loops below meet the
    // sectors in the file's order without sorting.
    const QMap<int, QMap<int, qint64>> sectors = scanMarkedSectors(imagePath);
    QMap<int, Ranges> ranges;
    for (auto id = sectors.cbegin(); id != sectors.cend(); ++id) {
        Ranges& inOrder = ranges[id.key()];
        for (const qint64 sector : id.value()) {
            // Only a sector that starts exactly where the last range ends extends it. Disk sectors
            // 10, 11, 20 become a range of two sectors at 10 and one of a single sector at 20,
            // while 11 followed by 10 stays two ranges, because the file's order is kept rather
            // than the disk's.
            if (!inOrder.empty() && inOrder.back().end() == sector * sectorSize)
                inOrder.back().size += sectorSize;
            else
                inOrder.push_back({sector * sectorSize, sectorSize});
        }
    }
    return ranges;
}

// Takes its first list by value, so the caller's own stays as it was. The result is passed through
// mergedRanges, which lets callers compare two results with == to learn whether anything was
// added.
Ranges unite(Ranges a, const Ranges& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return mergedRanges(std::move(a));
}

// One range of outer must hold inner whole. With {0, 10} and {10, 10} as outer, the inner range
// {5, 10} is not covered although every byte of it is there, so a list whose ranges touch has to
// be merged before it is passed.
bool covers(const Ranges& outer, const ByteRange& inner)
{
    return std::any_of(outer.begin(), outer.end(),
        [&](const ByteRange& r) { return r.pos <= inner.pos && inner.end() <= r.end(); });
}

// Gives no bytes when the file cannot be opened or sought, and fewer than asked for when the range
// runs past the file's end, so callers check the size before they index into the result.
QByteArray bytesAt(const QString& path, const ByteRange& range)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(range.pos))
        return {};
    return file.read(range.size);
}

// Reads a little-endian number of up to four bytes, starting from its highest byte: for the bytes
// 34 12 and width 2 the value goes 0x12, then 0x1234. The caller makes sure that at + width lies
// within the bytes.
quint32 little(const QByteArray& bytes, qsizetype at, int width)
{
    quint32 value = 0;
    // The cast to quint8 matters: where char is signed, a byte of 0x80 or more would widen to a
    // negative number and set all the higher bits of the value.
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | quint8(bytes[at + i]);
    return value;
}

// Whether the records hold the file's own record, as its filesystem writes it: ext4's inode
// (its size, then the extent tree's magic), FAT's directory entry (its short name and size),
// NTFS's MFT record (its "FILE" signature).
bool recordsHoldTheRecord(Kind kind, const QString& image, const ListedEntry& entry)
{
    // The file's own name, after the last slash. For a path without a slash rfind gives npos,
    // which plus one wraps to 0, and the whole path is taken.
    const QByteArray name = QByteArray::fromStdString(entry.path.substr(entry.path.rfind('/') + 1));
    for (const ByteRange& range : entry.records) {
        // Each range is searched alone, so a record is recognised only if a single range holds it.
        const QByteArray bytes = bytesAt(image, range);
        switch (kind) {
        case Kind::ext4:
            // ext4 inodes are 128 bytes or a larger power of two, so steps of 128 reach the start
            // of each inode in a range that begins at one. The bound of a whole 128 bytes keeps
            // the reads at offsets 4 and 0x28 inside the buffer. Only the low 32 bits of the size
            // are compared.
            for (qsizetype at = 0; at + 128 <= bytes.size(); at += 128)
                if (little(bytes, at + 4, 4) == quint32(entry.size)
                    && little(bytes, at + 0x28, 2) == 0xF30A)
                    return true;
            break;
        case Kind::fat32: {
            const qsizetype dot = name.indexOf('.');
            // A FAT directory entry stores the short name as eleven bytes, padded with spaces and
            // without the dot: "A.BIN" becomes "A", seven spaces, then "BIN".
            const QByteArray shortName
                = name.left(dot).leftJustified(8, ' ') + name.mid(dot + 1).leftJustified(3, ' ');
            // Directory entries are 32 bytes each, with the size in the last four. Name and size
            // must match in the same entry, so a range that holds only a neighbour's entry does
            // not pass.
            for (qsizetype at = 0; at + 32 <= bytes.size(); at += 32)
                if (bytes.mid(at, 11) == shortName
                    && little(bytes, at + 28, 4) == quint32(entry.size))
                    return true;
            break;
        }
        case Kind::ntfs:
            if (bytes.startsWith("FILE")) {
                // Names in the record are UTF-16.
                QByteArray wide;
                // A zero byte after each character gives UTF-16LE for ASCII names, which are the
                // only ones looked up here: "A.B" becomes 41 00 2E 00 42 00.
                for (const char c : name)
                    wide += QByteArray(1, c) + '\0';
                if (bytes.contains(wide))
                    return true;
            }
            break;
        default:
            // For other kinds it is enough that the entry has a record at all. An entry without
            // records never enters the loop and gets false below.
            return !entry.records.empty();
        }
    }
    return false;
}

// The files makeTree put in a volume: path from its root → (id, sectors).
QMap<QString, QPair<int, int>> plannedFiles(const Volume& volume)
{
    // Sectors in a quarter of the volume. In a volume of 8192 sectors the quarter is 2048, so
    // BIG.BIN has 1024 sectors, MID.BIN 512 and SMALL.BIN 256. These numbers and the ids have to
    // agree with what makeTree writes, or the comparisons with the marked sectors fail.
    const int quarter = int(volume.length / 4 / sectorSize);
    QMap<QString, QPair<int, int>> files {
        {QStringLiteral("/BIG.BIN"), {volume.idBase + 1, quarter / 2}},
        {QStringLiteral("/MID.BIN"), {volume.idBase + 2, quarter / 4}},
        {QStringLiteral("/SMALL.BIN"), {volume.idBase + 3, quarter / 8}},
    };
    // An NTFS volume gets no folder: its A.BIN lies in the root and B, C and D are left out, so
    // four files are expected there and seven elsewhere.
    const QString sub = volume.kind == Kind::ntfs ? QString() : QStringLiteral("/SUB");
    files.insert(sub + QStringLiteral("/A.BIN"), {volume.idBase + 4, 2});
    if (volume.kind != Kind::ntfs) {
        files.insert(QStringLiteral("/SUB/B.BIN"), {volume.idBase + 5, 3});
        files.insert(QStringLiteral("/SUB/C.BIN"), {volume.idBase + 6, 8});
        files.insert(QStringLiteral("/SUB/D.BIN"), {volume.idBase + 7, 40});
    }
    return files;
}

// With a single volume the paths start at "/", as in "/BIG.BIN". With more, each is put under its
// partition, counted from one: index 1 gives "Partition 2/BIG.BIN".
QString prefixOf(const QList<Volume>& volumes, qsizetype index)
{
    return volumes.size() > 1 ? QStringLiteral("Partition %1").arg(index + 1) : QString();
}

// The folder that holds a path, or nothing for a top entry: "/SUB/A.BIN" gives "/SUB", "/SUB"
// gives "/", and both "/" and "Partition 1" give an empty string. "Partition 1/SUB" gives
// "Partition 1".
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/")
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Passes the file's present size as the copy's length. Tests whose copy is shorter than the disk
// it stands for call listCopyFiles directly, with the full length.
CopyListing listWhole(const QString& image, ListingOptions options = {})
{
    return listCopyFiles(image.toStdString(), QFileInfo(image).size(), options);
}

// The pointer leads into listing.entries and holds only while that listing lives and its entries
// are not changed. Callers also use it to compare positions, since a lower address in the vector
// means an earlier entry.
const ListedEntry* entryAt(const CopyListing& listing, const std::string& path)
{
    for (const ListedEntry& entry : listing.entries)
        if (entry.path == path)
            return &entry;
    return nullptr;
}

// Writes the bytes of ranges from the image into the copy at the same offsets.
bool copyRanges(const QString& image, const QString& copy, const Ranges& ranges)
{
    QFile from(image);
    QFile to(copy);
    // The copy is opened for reading and writing because QFile truncates a file opened with
    // WriteOnly alone, which would throw away what earlier calls had put there.
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::ReadWrite))
        return false;
    for (const ByteRange& range : ranges) {
        // A range may reach past the end of the image and is then cut to it: in an image of 1000
        // bytes, {900, 200} copies 100 bytes. A range that begins at or after the end is skipped.
        const qint64 end = std::min<qint64>(range.end(), from.size());
        if (range.pos >= end)
            continue;
        // Seeking past the copy's end and writing there makes it longer, and the gap reads as
        // zeros. That is how a partly rescued copy looks. Comparing the count written also catches
        // a short read from the image.
        if (!from.seek(range.pos) || !to.seek(range.pos)
            || to.write(from.read(end - range.pos)) != end - range.pos)
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and runs a slot once for each
// row its _data partner adds. The tests share no state but the time zone set at the start: those
// that need an image make it in a temporary directory of their own, and the tests of the line
// format feed a ListingReader directly without any image.
class CopyListingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsEveryFileWhereItLies_data();
    void listsEveryFileWhereItLies();
    void hostileNamesComeBackByteForByte();
    void unreadableListingIsUnlisted();
    void partitionWithoutFilesystemIsUnlisted();
    void copyThatCannotBeReadIsAFailure();
    void failingWalkKeepsWhatItFound_data();
    void failingWalkKeepsWhatItFound();
    void linesAreTakenWithinBounds_data();
    void linesAreTakenWithinBounds();
    void entriesRoundTripThroughLines();
    void garbledLinesNeverGiveBadRanges();
    void firstPathsAreFound_data();
    void firstPathsAreFound();
    void firstPathIsFoundByLookingAgain();
    void tooManyFirstPathsAreNotLookedFor();
    void aFloodOfLinesIsTakenWithinBounds_data();
    void aFloodOfLinesIsTakenWithinBounds();
    void pathsAreKeptWithinTheirBytesInAll();
};

// Called once before the first test. Processes started later inherit the environment, so setting
// the zone here reaches the filesystem tools as well as the library.
void CopyListingTest::initTestCase()
{
    // FAT keeps local times: the tools and the library take the same zone.
    qputenv("TZ", "UTC");
}

void CopyListingTest::listsEveryFileWhereItLies_data()
{
    addKindRows();
}

// Compares the listing with two independent sources: the plan of the files written, for paths,
// kinds and sizes, and the marked sectors found in the image, for where the data lies.
void CopyListingTest::listsEveryFileWhereItLies()
{
    QFETCH(Kind, kind);
    for (const QString& name : toolsFor(kind))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("disk.img"));
    // This and the time taken after makeImage bracket the moment at which any file in the image
    // was written.
    const qint64 madeFrom = QDateTime::currentSecsSinceEpoch();
    const QList<Volume> volumes = makeImage(kind, image, work.path());
    QVERIFY(!volumes.isEmpty());
    const qint64 madeUntil = QDateTime::currentSecsSinceEpoch();
    const QMap<int, Ranges> marked = markedRanges(image);

    // Collects what the callback is given, to check below that it is called once for each entry
    // and in the order in which the entries are stored.
    std::vector<std::string> handed;
    const CopyListing listing = listCopyFiles(image.toStdString(), QFileInfo(image).size(), {},
        [&](const ListedEntry& entry) { handed.push_back(entry.path); });
    QVERIFY2(listing.failure.empty(), listing.failure.c_str());
    QCOMPARE(qsizetype(listing.filesystems.size()), volumes.size());
    QCOMPARE(handed.size(), listing.entries.size());

    // Each folder before what it holds, and every path once.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const ListedEntry& entry = listing.entries[i];
        QCOMPARE(entry.path, handed[i]);
        // insert reports false in its second member when the path is already there, so a path
        // listed twice fails here.
        QVERIFY2(seen.insert(entry.path).second, entry.path.c_str());
        const std::string parent = parentOf(entry.path);
        if (!parent.empty()) {
            const ListedEntry* folder = entryAt(listing, parent);
            // Both pointers lead into the same vector, so the comparison means that the folder has
            // the smaller index. A reader that takes entries as they come may therefore rely on
            // the parent being known.
            QVERIFY2(folder && folder < &entry, entry.path.c_str());
            QCOMPARE(folder->kind, ListedEntry::Kind::folder);
        }
        for (const ByteRange& range : entry.records)
            QVERIFY2(range.pos >= 0 && range.end() <= QFileInfo(image).size(), entry.path.c_str());
    }

    for (qsizetype index = 0; index < volumes.size(); ++index) {
        const Volume& volume = volumes[index];
        const QString prefix = prefixOf(volumes, index);
        const QMap<QString, QPair<int, int>> files = plannedFiles(volume);
        for (auto file = files.cbegin(); file != files.cend(); ++file) {
            const std::string path = (prefix + file.key()).toStdString();
            const ListedEntry* entry = entryAt(listing, path);
            QVERIFY2(entry, path.c_str());
            QCOMPARE(entry->kind, ListedEntry::Kind::file);
            QCOMPARE(entry->size, file.value().second * sectorSize);
            // FAT keeps the time of writing in steps of two seconds, so a file written at second 7
            // reads back as 6. The allowance of two seconds on both sides takes in that rounding.
            QVERIFY2(
                entry->modified >= madeFrom - 2 && entry->modified <= madeUntil + 2, path.c_str());
            // The ranges must be equal as lists: in the file's order, with neighbours joined, and
            // no sector more or less. A listing that gave two touching ranges separately would
            // fail even though it named the right bytes.
            QCOMPARE(entry->data, marked.value(file.value().first));
            QVERIFY2(!entry->records.empty(), path.c_str());
            QVERIFY2(recordsHoldTheRecord(volume.kind, image, *entry), path.c_str());
            // A file's own bytes are no record of it.
            for (const ByteRange& range : entry->data)
                QVERIFY(!covers(entry->records, range));
        }
        // The root has no name of its own in a partitioned image: its entry is the bare prefix,
        // such as "Partition 1", and "/" only where there is one volume.
        const ListedEntry* root = entryAt(listing, prefix.isEmpty() ? "/" : prefix.toStdString());
        QVERIFY(root);
        QCOMPARE(root->kind, ListedEntry::Kind::folder);
        if (volume.kind != Kind::ntfs) {
            const ListedEntry* sub
                = entryAt(listing, (prefix + QStringLiteral("/SUB")).toStdString());
            QVERIFY(sub);
            QCOMPARE(sub->kind, ListedEntry::Kind::folder);
            // A folder's data is the place of its own listing on the disk, so even a folder that
            // was read without trouble must have some.
            QVERIFY(!sub->data.empty());
        }
    }
}

// Puts names that contain the line format's own separators through a real filesystem and the
// listing, and expects the same bytes back.
void CopyListingTest::hostileNamesComeBackByteForByte()
{
    REQUIRE_TOOLS(QStringLiteral("mke2fs"));
    QTemporaryDir work;
    const std::string tree = work.filePath(QStringLiteral("tree")).toStdString();
    QVERIFY(::mkdir(tree.c_str(), 0755) == 0);
    // QTemporaryDir cannot name what is not UTF-8 to remove it.
    struct Removing
    {
        // Both members are references, so the object must be declared after what they refer to.
        // Locals are destroyed in reverse order, hence the files are unlinked while tree and names
        // still live and before the temporary directory removes the rest.
        const std::string& tree;
        const std::vector<std::string>& names;
        ~Removing()
        {
            // Also runs when a check returns early. A name that was not created yet just fails to
            // unlink, and the result is ignored.
            for (const std::string& name : names)
                ::unlink((tree + "/" + name).c_str());
        }
    };
    // Each name aims at one part of the line format: a newline would end the line, a tab would
    // split a field, a literal backslash and n could be taken for an escaped newline, and the last
    // two look like lines of the format themselves. 255 bytes is the longest name ext4 takes.
    const std::vector<std::string> names {"line\nfeed", "tab\there", "back\\slash\\n",
        std::string("not utf-8 \xff\xfe\x80"), std::string(255, 'L'), "entry\tfile\t0\t-\t\t\tx",
        "done"};
    const Removing removing {tree, names};
    for (const std::string& name : names) {
        const std::string path = tree + "/" + name;
        // The plain system call takes the name's bytes as they are, where QFile would go through a
        // QString and could not carry the name that is not UTF-8. O_EXCL makes a name used twice
        // an error.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY2(fd >= 0, path.c_str());
        QCOMPARE(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    const QString image = work.filePath(QStringLiteral("names.img"));
    QFile file(image);
    // An empty file of 4 MiB, closed before the tool opens it by its path.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(4 << 20));
    file.close();
    bool ok = false;
    // The option -F lets mke2fs write into a regular file without asking, and -d fills the new
    // filesystem from the tree, so nothing has to be mounted.
    runTool(QStringLiteral("mke2fs"),
        {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), QStringLiteral("ext4"),
            QStringLiteral("-d"), QString::fromStdString(tree), image},
        &ok);
    QVERIFY(ok);

    const CopyListing listing = listWhole(image);
    QVERIFY2(listing.failure.empty(), listing.failure.c_str());
    std::set<std::string> listed;
    for (const ListedEntry& entry : listing.entries)
        listed.insert(entry.path);
    for (const std::string& name : names)
        QVERIFY2(listed.count("/" + name), report_lines::escaped(name).c_str());
    // The root, lost+found and the files: nothing more, nothing split.
    QCOMPARE(listed.size(), names.size() + 2);
}

void CopyListingTest::unreadableListingIsUnlisted()
{
    for (const QString& name : toolsFor(Kind::ext4))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("disk.img"));
    QVERIFY(!makeImage(Kind::ext4, image, work.path()).isEmpty());
    // The listing before the damage serves twice: it tells where the folder's record lies, and it
    // is the measure for the files that must not change.
    const CopyListing whole = listWhole(image);
    const ListedEntry* sub = entryAt(whole, "/SUB");
    QVERIFY(sub && !sub->records.empty());
    // A rescue that missed the folder's record (its inode) leaves zeros there: where its
    // listing lies is lost with it.
    for (const ByteRange& range : sub->records)
        QVERIFY(zeroRange(image, range.pos, range.size));

    const CopyListing damaged = listWhole(image);
    QVERIFY2(damaged.failure.empty(), damaged.failure.c_str());
    const ListedEntry* lost = entryAt(damaged, "/SUB");
    QVERIFY(lost);
    // The name still comes from the root's listing, so the folder keeps its entry. Only its kind
    // tells that what it holds is unknown, rather than that it is empty.
    QCOMPARE(lost->kind, ListedEntry::Kind::unlisted);
    QVERIFY(!damaged.notes.empty());
    // The slash at the end keeps the folder's own entry out of this check, which is about what
    // lies below it.
    for (const ListedEntry& entry : damaged.entries)
        QVERIFY2(!entry.path.starts_with("/SUB/"), entry.path.c_str());
    // The rest is listed as before.
    QVERIFY(entryAt(damaged, "/BIG.BIN"));
    QCOMPARE(entryAt(damaged, "/BIG.BIN")->data, entryAt(whole, "/BIG.BIN")->data);
}

void CopyListingTest::partitionWithoutFilesystemIsUnlisted()
{
    for (const QString& name : toolsFor(Kind::gpt))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("disk.img"));
    const QList<Volume> volumes = makeImage(Kind::gpt, image, work.path());
    QVERIFY(volumes.size() == 2);
    // The first partition lost whole, its superblock's backups with it.
    QVERIFY(zeroRange(image, volumes[0].offset, volumes[0].length));

    const CopyListing listing = listWhole(image);
    QVERIFY2(listing.failure.empty(), listing.failure.c_str());
    // Only the filesystem that was found is counted, while the lost partition still has an entry
    // of its own and so shows up in the listing.
    QCOMPARE(listing.filesystems.size(), std::size_t(1));
    const ListedEntry* lost = entryAt(listing, "Partition 1");
    QVERIFY(lost);
    QCOMPARE(lost->kind, ListedEntry::Kind::unlisted);
    QVERIFY(std::any_of(listing.notes.begin(), listing.notes.end(), [](const std::string& note) {
        return note.starts_with("Partition 1 holds no filesystem");
    }));
    for (const ListedEntry& entry : listing.entries)
        QVERIFY2(!entry.path.starts_with("Partition 1/"), entry.path.c_str());
    // The second partition keeps its number: numbers follow the partitions, not the filesystems
    // found in them.
    QVERIFY(entryAt(listing, "Partition 2/SUB/D.BIN"));
}

void CopyListingTest::copyThatCannotBeReadIsAFailure()
{
    QTemporaryDir work;
    const std::string missing = work.filePath(QStringLiteral("missing.img")).toStdString();
    // The length is a made-up 1 MiB because a file that is not there has no size to ask for. The
    // call must report the failure and return no entries.
    const CopyListing listing = listCopyFiles(missing, 1 << 20);
    QVERIFY(listing.entries.empty());
    QVERIFY2(
        listing.failure.starts_with("Cannot open \"" + missing + "\""), listing.failure.c_str());
    QVERIFY2(listing.failure.find("No such file") != std::string::npos, listing.failure.c_str());

    // Bytes that hold no filesystem: nothing listed, and nothing failed.
    const QString noise = work.filePath(QStringLiteral("noise.img"));
    QFile file(noise);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The fixed seed gives the same bytes in every run, so the outcome cannot differ from one run
    // to the next.
    std::mt19937 random(7);
    QByteArray bytes(1 << 20, '\0');
    for (char& byte : bytes)
        byte = char(random());
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    // An empty listing can mean two things, and the failure text tells them apart: it is set when
    // the copy could not be read, and empty when it was read but held nothing to list.
    const CopyListing none = listWhole(noise);
    QVERIFY2(none.failure.empty(), none.failure.c_str());
    QVERIFY(none.entries.empty());
    QVERIFY(none.filesystems.empty());
}

void CopyListingTest::failingWalkKeepsWhatItFound_data()
{
    // The fault column picks the branch in the test. An empty failure column means that the walk
    // is expected to end normally.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failure"); // after "The listing of the files in COPY "
    QTest::newRow("crashes at once") << QStringLiteral("crash") << QStringLiteral("stopped with");
    QTest::newRow("hangs") << QStringLiteral("hang") << QStringLiteral("took more than");
    QTest::newRow("crashes midway") << QStringLiteral("midway") << QStringLiteral("stopped with");
    QTest::newRow("truncated copy") << QStringLiteral("truncated") << QString();
}

void CopyListingTest::failingWalkKeepsWhatItFound()
{
    QFETCH(QString, fault);
    QFETCH(QString, failure);
    for (const QString& name : toolsFor(Kind::ext4))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("disk.img"));
    // The files late: /SUB's listing lies far past the root's.
    QVERIFY(!makeImage(Kind::ext4, image, work.path(), Placement::late).isEmpty());
    // The undisturbed listing is the reference for whatever comes back under a fault, and it also
    // gives the offset at which the midway crash is set.
    const CopyListing whole = listWhole(image);
    QVERIFY(whole.failure.empty());

    ListingOptions options;
    QString copy = image;
    if (fault == QLatin1String("crash"))
        options.faults.crashAtStart = true;
    else if (fault == QLatin1String("hang")) {
        // The child would not end by itself, so a short limit of half a second takes the place of
        // the default and the test stays quick.
        options.faults.hangAtStart = true;
        options.timeLimit = std::chrono::milliseconds(500);
    } else if (fault == QLatin1String("midway")) {
        // Past the root's listing, before /SUB's.
        options.faults.crashAfterReadPast = entryAt(whole, "/SUB")->data.front().pos - 1;
    } else {
        // Only the first half of the copy was written: the rest reads as zeros.
        copy = work.filePath(QStringLiteral("half.img"));
        QVERIFY(QFile::copy(image, copy));
        QVERIFY(QFile::resize(copy, QFileInfo(image).size() / 2));
    }
    // The length given is that of the whole image even when the copy is half as long, as for a
    // rescue that has not yet written the rest.
    const CopyListing listing = listCopyFiles(copy.toStdString(), QFileInfo(image).size(), options);
    if (failure.isEmpty()) {
        QVERIFY2(listing.failure.empty(), listing.failure.c_str());
        QVERIFY(!listing.entries.empty());
    } else {
        const std::string start = "The listing of the files in \"" + copy.toStdString() + "\" ";
        QVERIFY2(
            listing.failure.starts_with(start + failure.toStdString()), listing.failure.c_str());
    }
    // What came is what the whole walk lists, in its order.
    std::size_t at = 0;
    // Checks that what was listed is a part of the whole in the same order. The index only moves
    // forward, so with "/", "/a", "/b" as the whole, "/" and "/b" pass, but "/b" followed by "/a"
    // runs off the end and fails.
    for (const ListedEntry& entry : listing.entries) {
        while (at < whole.entries.size() && whole.entries[at].path != entry.path)
            ++at;
        QVERIFY2(at < whole.entries.size(), entry.path.c_str());
        if (failure.isEmpty())
            continue; // a truncated copy lists the same names, its data may read otherwise
        QCOMPARE(entry.data, whole.entries[at].data);
        QCOMPARE(entry.records, whole.entries[at].records);
    }
    // The root's files came before the crash and must be kept. The folder itself must be absent
    // too, not only its files: its entry is not given before its own listing has been read.
    if (fault == QLatin1String("midway")) {
        QVERIFY(entryAt(listing, "/"));
        QVERIFY(entryAt(listing, "/BIG.BIN"));
        QVERIFY(!entryAt(listing, "/SUB"));
        QVERIFY(!entryAt(listing, "/SUB/D.BIN"));
    }
}

void CopyListingTest::linesAreTakenWithinBounds_data()
{
    // Each row is a set of lines as a child might write them, with how many entries must come of
    // them and whether the reader must leave a note.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("dataRanges"); // of the last entry
    QTest::addColumn<bool>("noted");

    // The fields are parted by tabs: the word entry, the kind, the size, the time, the data
    // ranges, the record ranges and last the path. The placeholder stands for the data ranges,
    // written as position+size and parted by commas.
    const QString entry = QStringLiteral("entry\tfile\t10\t5\t%1\t\t/a");
    QTest::newRow("plain") << QStringList {entry.arg(QStringLiteral("0+1,10+2"))} << 1 << 2
                           << false;
    // A dash stands for an unknown time, and an empty field for no ranges. Both are valid and must
    // leave no note.
    QTest::newRow("no ranges, no time")
        << QStringList {QStringLiteral("entry\tfolder\t0\t-\t\t\t/")} << 1 << 0 << false;
    QTest::newRow("unknown kind") << QStringList {QStringLiteral("entry\tpipe\t0\t-\t\t\t/p")} << 0
                                  << 0 << true;
    QTest::newRow("negative size")
        << QStringList {QStringLiteral("entry\tfile\t-1\t-\t\t\t/p")} << 0 << 0 << true;
    QTest::newRow("range of no bytes")
        << QStringList {entry.arg(QStringLiteral("0+0"))} << 0 << 0 << true;
    // The largest signed 64-bit number is 9223372036854775807, only 807 above this position, so
    // adding 1000 would overflow. Each number alone is valid, so the reader has to check the sum.
    QTest::newRow("range past the largest offset")
        << QStringList {entry.arg(QStringLiteral("9223372036854775000+1000"))} << 0 << 0 << true;
    QTest::newRow("range without its size")
        << QStringList {entry.arg(QStringLiteral("12"))} << 0 << 0 << true;
    // The comma promises another range, and the empty text after it is not one. The whole entry is
    // refused, not just its last range.
    QTest::newRow("trailing comma")
        << QStringList {entry.arg(QStringLiteral("0+1,"))} << 0 << 0 << true;
    QTest::newRow("no path") << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t")} << 0 << 0
                             << true;
    QTest::newRow("fields missing")
        << QStringList {QStringLiteral("entry\tfile\t0")} << 0 << 0 << true;
    QTest::newRow("unknown line") << QStringList {QStringLiteral("bogus")} << 0 << 0 << true;
    // Lines of ranges come before the entry they belong to. The garbled one is dropped with a note
    // and the entry still counts, with just its own range.
    QTest::newRow("garbled ranges are not the next entry's")
        << QStringList {QStringLiteral("ranges\tdata\t1+x"), entry.arg(QStringLiteral("7+1"))} << 1
        << 1 << true;
    // The good range 1+1 belongs to the entry /b, which is refused for its size x. If the reader
    // kept the range waiting, /a would come out with two data ranges and not one.
    QTest::newRow("ranges of a garbled entry are not the next one's") << QStringList {
        QStringLiteral("ranges\tdata\t1+1"), QStringLiteral("entry\tfile\tx\t-\t\t\t/b"),
        entry.arg(QStringLiteral("7+1"))} << 1 << 1 << true;

    // Paths no walk makes: each would cost the index its depth times its length.
    QString deep;
    // Builds 200,000 characters, two for each folder, so a cut at twice a number of folders gives
    // a path of exactly that depth.
    for (int k = 0; k < 100'000; ++k)
        deep += QStringLiteral("/d");
    QTest::newRow("a path 100,000 folders deep")
        << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t") + deep} << 0 << 0 << true;
    QTest::newRow("a path of 200,000 bytes")
        << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t/") + QString(200'000, 'n')} << 0
        << 0 << true;
    // Exactly at the limit the path is still taken, and the next row adds one folder, two
    // characters more, and is refused. Together they pin the bound to the exact depth.
    QTest::newRow("a path as deep as may be")
        << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t")
               + deep.left(2 * int(listing_limits::deepestPath))}
        << 1 << 0 << false;
    QTest::newRow("a folder deeper than may be")
        << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t")
               + deep.left(2 * int(listing_limits::deepestPath) + 2)}
        << 0 << 0 << true;
    // A run of slashes parts no names: 70,000 of them make a path one name deep.
    QTest::newRow("a long run of slashes") << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t")
        + QString(70'000, '/') + QStringLiteral("n")}
                                           << 1 << 0 << false;
    QTest::newRow("a NUL in the path") << QStringList {QStringLiteral("entry\tfile\t0\t-\t\t\t/a")
        + QChar(0) + QStringLiteral("b")}
                                       << 0 << 0 << true;
    // None of these lines is an entry, so no entries are expected. The test checks that the
    // filesystems kept stay within a thousand and that a note tells of the rest.
    QStringList filesystems;
    for (int k = 0; k < 100'000; ++k)
        filesystems << QStringLiteral("filesystem\tPartition %1: ext4").arg(k);
    QTest::newRow("a hundred thousand filesystems") << filesystems << 0 << 0 << true;

    // More ranges than one entry may have, in continuation lines as the child writes them.
    QStringList many;
    // The division rounds down, so one line more reaches the limit and a second goes past it. With
    // a limit of 10 and 4 ranges a line, 10 / 4 + 2 makes 4 lines and 16 ranges.
    const qint64 lines
        = listing_limits::maxRangesPerEntry / qint64(listing_lines::rangesPerLine) + 2;
    qint64 pos = 0;
    for (qint64 line = 0; line < lines; ++line) {
        QStringList ranges;
        // Each range has one byte and the position moves by two, so no two ranges touch and
        // joining neighbours cannot bring the number back under the limit.
        for (std::size_t i = 0; i < listing_lines::rangesPerLine; ++i, pos += 2)
            ranges << QStringLiteral("%1+1").arg(pos);
        many << QStringLiteral("ranges\tdata\t") + ranges.join(',');
    }
    // The entry that closes the run of range lines, with one more range of its own. It must be
    // kept with the largest number of ranges allowed, and not be refused.
    many << entry.arg(QStringLiteral("%1+1").arg(pos));
    QTest::newRow("more ranges than an entry may have")
        << many << 1 << int(listing_limits::maxRangesPerEntry) << true;
}

void CopyListingTest::linesAreTakenWithinBounds()
{
    QFETCH(QStringList, lines);
    QFETCH(int, entries);
    QFETCH(int, dataRanges);
    QFETCH(bool, noted);
    CopyListing listing;
    int handed = 0;
    // The callback counts the entries handed on. It must agree with those stored, so a refused
    // line may not reach the callback either.
    ListingReader reader(listing, [&](const ListedEntry&) { ++handed; });
    for (const QString& line : lines)
        reader.take(line.toStdString());
    // The closing line must be recognised after any of the garbled ones: what went before may cost
    // entries, but not the reader's state.
    reader.take("done");
    QVERIFY(reader.done());
    QCOMPARE(int(listing.entries.size()), entries);
    QCOMPARE(handed, entries);
    // The guard is needed because back() on an empty vector is undefined.
    if (entries > 0)
        QCOMPARE(int(listing.entries.back().data.size()), dataRanges);
    QCOMPARE(!listing.notes.empty(), noted);
    // Lines that make no sense are noted and passed over. They are no failure of the listing as a
    // whole.
    QVERIFY(listing.failure.empty());
    QVERIFY(listing.filesystems.size() <= 1000);
    QVERIFY(listing.notes.size() <= 1000);
}

void CopyListingTest::entriesRoundTripThroughLines()
{
    // The values are chosen to show losses: a path with characters that need escaping and
    // thousands of bytes, a size beyond 32 bits, and a negative time, which stands for a moment
    // before 1970 and must not be confused with an unknown one.
    ListedEntry entry;
    entry.kind = ListedEntry::Kind::unlisted;
    entry.path = std::string("Partition 2/a\nb\tc\\d\xff/") + std::string(4000, 'x');
    entry.size = 123456789012;
    entry.modified = -5;
    // The positions run down from 81,920,000 to 4096 with gaps between them. A reader that sorted
    // or joined the data ranges would change the list, and with it the order of the file's
    // content.
    for (std::int64_t i = 0; i < 20000; ++i)
        entry.data.push_back({(20000 - i) * 4096, 512});
    entry.records = {{0, 32}, {4096, 256}};

    CopyListing listing;
    ListingReader reader(listing);
    const std::string lines = listing_lines::entryLines(entry);
    std::size_t start = 0;
    int count = 0;
    // The end is set in the loop's condition and start moves past the newline, so every line is
    // passed without it. Text behind the last newline would not be passed, which is why the ranges
    // at the end must match in full.
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        // A line as long as the child's limit or longer could not cross from the child in one
        // piece, so the writer has to split long lists of ranges before that.
        QVERIFY(end - start < child_process::maxLine);
        reader.take(std::string_view(lines).substr(start, end - start));
        ++count;
    }
    QVERIFY(count > 1); // the ranges take lines of their own
    QCOMPARE(listing.entries.size(), std::size_t(1));
    const ListedEntry& back = listing.entries.front();
    QCOMPARE(back.kind, entry.kind);
    QCOMPARE(back.path, entry.path);
    QCOMPARE(back.size, entry.size);
    QCOMPARE(back.modified, entry.modified);
    QCOMPARE(back.data, entry.data);
    QCOMPARE(back.records, entry.records);
    QVERIFY(listing.notes.empty());
}

void CopyListingTest::garbledLinesNeverGiveBadRanges()
{
    ListedEntry entry;
    entry.path = "/photos/a\tb.jpg";
    entry.size = 40960;
    entry.modified = 1700000000;
    entry.data = {{1048576, 4096}, {4096, 36864}};
    entry.records = {{512, 32}, {2048, 1024}};
    std::string valid = listing_lines::entryLines(entry);
    // Drops the newline at the end, because the reader takes lines without it.
    valid.pop_back();

    // Each line the valid one with bytes changed, left out or cut short, as a child the
    // library made misbehave might write them.
    std::mt19937 random(20270104);
    // The characters that carry meaning in the format, so that many of the changed lines stay
    // close to valid ones and reach the deeper checks instead of failing at the first field.
    const std::string alphabet = "0123456789+,-\t\\x";
    CopyListing listing;
    ListingReader reader(listing);
    int lines = 0;
    for (; lines < 20000; ++lines) {
        std::string line = valid;
        // Between one and four changes. The loop also ends when the line has become empty, since
        // the remainder by a size of zero is undefined.
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes && !line.empty(); ++i) {
            const std::size_t at = random() % line.size();
            switch (random() % 3) {
            case 0:
                line[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                line.erase(at, 1);
                break;
            default:
                // Cuts the line at the chosen place, which can be 0 and leave nothing. An empty
                // line is given to the reader like any other.
                line.resize(at);
                break;
            }
        }
        reader.take(line);
    }
    // Some lines must have been refused, and noted. Otherwise the checks below would have met
    // nothing but good input.
    QVERIFY(listing.entries.size() < std::size_t(lines));
    QVERIFY(!listing.notes.empty());
    for (const ListedEntry& taken : listing.entries) {
        QVERIFY(taken.size >= 0);
        QVERIFY(!taken.path.empty());
        // The sum of position and size is not formed, since it could overflow in the check itself.
        // Subtracting from the maximum cannot, because the position has been found not negative by
        // then.
        for (const Ranges* ranges : {&taken.data, &taken.records})
            for (const ByteRange& range : *ranges)
                QVERIFY(range.pos >= 0 && range.size > 0
                    && range.size <= std::numeric_limits<std::int64_t>::max() - range.pos);
        // Records must come back in merged form even if the change made them overlap or fall out
        // of order. The data ranges are not held to that, as their order is the file's.
        QCOMPARE(taken.records, mergedRanges(taken.records));
    }
}

// An empty path asks for the file whose data ends last in the image, which is known only once the
// image has been made and listed.
void CopyListingTest::firstPathsAreFound_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("found");
    QTest::newRow("ext4: the file at the end") << Kind::ext4 << QString() << true;
    QTest::newRow("FAT32: the file at the end") << Kind::fat32 << QString() << true;
    QTest::newRow("NTFS: the file at the end") << Kind::ntfs << QString() << true;
    // With a slash at its end here and without one in the next row: both must mean the folder and
    // all it holds.
    QTest::newRow("ext4: a folder") << Kind::ext4 << QStringLiteral("/SUB/") << true;
    QTest::newRow("FAT32: a folder") << Kind::fat32 << QStringLiteral("/SUB") << true;
    QTest::newRow("ext4: no such file") << Kind::ext4 << QStringLiteral("/SUB/NOPE.BIN") << false;
    // The way leads through a file and not a folder. That must be reported as not found, and the
    // look must still complete.
    QTest::newRow("ext4: below a file") << Kind::ext4 << QStringLiteral("/BIG.BIN/X") << false;
    QTest::newRow("GPT: a partition's file")
        << Kind::gpt << QStringLiteral("Partition 2/SUB/D.BIN") << true;
    QTest::newRow("GPT: no such partition")
        << Kind::gpt << QStringLiteral("Partition 3/SUB/D.BIN") << false;
}

void CopyListingTest::firstPathsAreFound()
{
    QFETCH(Kind, kind);
    QFETCH(QString, path);
    QFETCH(bool, found);
    for (const QString& name : toolsFor(kind, Placement::late))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("disk.img"));
    QVERIFY(!makeImage(kind, image, work.path(), Placement::late).isEmpty());
    const QMap<int, Ranges> marked = markedRanges(image);
    const CopyListing listing = listWhole(image);
    QVERIFY(listing.failure.empty());

    std::string asked = path.toStdString();
    if (asked.empty()) {
        // The file whose data lies last in the image.
        std::int64_t last = -1;
        for (const ListedEntry& entry : listing.entries)
            if (entry.kind == ListedEntry::Kind::file && !entry.data.empty()
                && entry.data.back().end() > last) {
                last = entry.data.back().end();
                asked = entry.path;
            }
    }

    UsedSpaceOptions options;
    options.firstPaths = {asked};
    const FilesystemProbe probe = probeFilesystems(image.toStdString(), options);
    QVERIFY2(probe.complete(), probe.failure.c_str());
    if (!found) {
        // The path comes back exactly as it was asked for, so the caller can match it with its
        // own.
        QCOMPARE(probe.firstNotFound, std::vector<std::string> {asked});
        QVERIFY(probe.first.empty());
        return;
    }
    QVERIFY(probe.firstNotFound.empty());

    // What the listing says of the path, all it holds and the folders on its way.
    std::string key = asked;
    // The listing writes folders without a slash at the end, so "/SUB/" has to become "/SUB" to
    // match. A lone "/" stays, as it is the root's own path.
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    Ranges expected;
    std::vector<int> markedIds;
    for (const ListedEntry& entry : listing.entries) {
        // The added slash keeps names with a common beginning apart: the key "/SUB" takes in
        // "/SUB/A.BIN" but not "/SUBWAY".
        const bool itself = entry.path == key || entry.path.starts_with(key + "/");
        // For "/SUB/D.BIN" this accepts "/SUB" and "/". The root needs its own test because "/"
        // with another slash added gives "//", which no path starts with.
        const bool onTheWay = entry.kind == ListedEntry::Kind::folder
            && (key.starts_with(entry.path + "/") || (entry.path == "/" && key.starts_with("/")));
        if (!itself && !onTheWay)
            continue;
        expected = unite(expected, entry.data);
        expected = unite(expected, entry.records);
        // Finds the marked file by where its data lies, not by its name, so the ids come from the
        // image's own sectors.
        if (itself && entry.kind == ListedEntry::Kind::file)
            for (auto file = marked.cbegin(); file != marked.cend(); ++file)
                if (file.value() == entry.data)
                    markedIds.push_back(file.key());
    }
    // Equality and not mere cover: the look must not put bytes first that neither the path nor its
    // way needs.
    QCOMPARE(probe.first, expected);
    // Every marked sector of the files asked for, the truth from the image.
    QVERIFY(!markedIds.empty());
    for (const int id : markedIds)
        for (const ByteRange& range : marked.value(id))
            QVERIFY(covers(probe.first, range));
    // The rest of the look as without paths.
    const FilesystemProbe plain = probeFilesystems(image.toStdString());
    QCOMPARE(probe.used, plain.used);
    QCOMPARE(probe.metadata, plain.metadata);
}

void CopyListingTest::firstPathIsFoundByLookingAgain()
{
    for (const QString& name : toolsFor(Kind::ext4, Placement::late))
        REQUIRE_TOOLS(name);
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("disk.img"));
    QVERIFY(!makeImage(Kind::ext4, image, work.path(), Placement::late).isEmpty());
    const qint64 length = QFileInfo(image).size();
    const std::string path = "/SUB/D.BIN";

    // A copy under way, which holds only what the looks read: as the rescue reads what a look
    // read and looks again until it reads nothing new.
    const QString copy = work.filePath(QStringLiteral("copy.img"));
    QFile made(copy);
    // Opening for writing creates the file and closing leaves it empty, so the first look finds
    // nothing at all in the copy.
    QVERIFY(made.open(QIODevice::WriteOnly));
    made.close();
    const ProbeFilesystems look = lookThroughTheWalk({path});
    Ranges rescued;
    FilesystemProbe probe;
    bool notFoundAtFirst = false;
    // Normally the loop is left at the break, when a look has read nothing new. The fixed number
    // of rounds ends it even if the looks never settled.
    for (int round = 0; round < 40; ++round) {
        probe = look(copy.toStdString(), length, {});
        QVERIFY2(probe.complete(), probe.failure.c_str());
        // In the first round the copy is empty, so the path must be missing. This shows that it is
        // found later thanks to what was rescued between the looks.
        if (round == 0)
            notFoundAtFirst = probe.firstNotFound == std::vector<std::string> {path};
        // Once the union adds nothing, the last look ran over a copy that already held all it
        // read, and its answer is final. Otherwise the new parts are copied and the next look can
        // follow them further.
        const Ranges more = unite(rescued, probe.read);
        if (more == rescued)
            break;
        QVERIFY(copyRanges(image, copy, probe.read));
        rescued = more;
    }
    QVERIFY(notFoundAtFirst);
    QVERIFY(probe.firstNotFound.empty());
    // The listing of the full image is the truth against which the ranges from the partial copy
    // are checked.
    const CopyListing listing = listWhole(image);
    const ListedEntry* file = entryAt(listing, path);
    QVERIFY(file);
    for (const ByteRange& range : unite(file->data, file->records))
        QVERIFY(covers(probe.first, range));
    // With what the look said to read first rescued too, the file is whole in the copy.
    QVERIFY(copyRanges(image, copy, probe.first));
    const CopyListing fromCopy = listCopyFiles(copy.toStdString(), length);
    const ListedEntry* again = entryAt(fromCopy, path);
    QVERIFY(again);
    QCOMPARE(again->data, file->data);
    // The listing proves only where the data should lie. Comparing the bytes proves that they were
    // really brought into the copy.
    for (const ByteRange& range : file->data)
        QCOMPARE(bytesAt(copy, range), bytesAt(image, range));
}

void CopyListingTest::tooManyFirstPathsAreNotLookedFor()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("small.img"));
    QVERIFY(makeSmallFatImage(image, work.filePath(QStringLiteral("tree"))));
    UsedSpaceOptions options;
    // Paths as many as a look takes, of the longest it takes: they go to the walk whole.
    for (std::size_t i = 0; i + 1 < first_limits::maxPaths; ++i)
        options.firstPaths.push_back("/" + std::string(first_limits::maxPathBytes - 1, 'x'));
    // The loop adds one path fewer than the limit, each of exactly the longest size with its
    // slash, so this is the last path that is still accepted.
    options.firstPaths.push_back("/SUB/C.BIN");
    options.firstPaths.push_back("/A.BIN"); // one too many
    // One byte longer than a path may be, so it is refused by its length as well.
    options.firstPaths.push_back(std::string(first_limits::maxPathBytes + 1, 'y'));
    const FilesystemProbe probe = probeFilesystems(image.toStdString(), options);
    QVERIFY2(probe.complete(), probe.failure.c_str());
    // The paths of x are one fewer than the limit and name no file. A.BIN and the path of y come
    // on top, which makes the limit plus one. Only C.BIN is found.
    QCOMPARE(probe.firstNotFound.size(), first_limits::maxPaths + 1);
    QVERIFY(std::find(probe.firstNotFound.begin(), probe.firstNotFound.end(), "/SUB/C.BIN")
        == probe.firstNotFound.end());
    QVERIFY(std::find(probe.firstNotFound.begin(), probe.firstNotFound.end(), "/A.BIN")
        != probe.firstNotFound.end());
    const CopyListing listing = listWhole(image);
    for (const ByteRange& range : entryAt(listing, "/SUB/C.BIN")->data)
        QVERIFY(covers(probe.first, range));
    // A.BIN does exist in the image, so it is reported as not found because it was not looked for,
    // and its bytes must not be among those to read first.
    QVERIFY(!covers(probe.first, entryAt(listing, "/A.BIN")->data.front()));
}

void CopyListingTest::aFloodOfLinesIsTakenWithinBounds_data()
{
    QTest::addColumn<bool>("look"); // the look at the copy, or the listing
    QTest::newRow("the listing") << false;
    QTest::newRow("the look") << true;
}

// A child that writes a hundred thousand notes, filesystems and lines of no kind before it
// walks: the program keeps a bounded few of them, and what the walk finds after.
void CopyListingTest::aFloodOfLinesIsTakenWithinBounds()
{
    QFETCH(bool, look);
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    QTemporaryDir work;
    const QString image = work.filePath(QStringLiteral("small.img"));
    QVERIFY(makeSmallFatImage(image, work.filePath(QStringLiteral("tree"))));
    if (look) {
        UsedSpaceOptions options;
        options.faults.floodAtStart = true;
        // The path must still be found after the flood, which shows that the lines past the bound
        // are dropped without losing what comes later.
        options.firstPaths = {"/SUB/C.BIN"};
        const FilesystemProbe probe = probeFilesystems(image.toStdString(), options);
        QVERIFY2(probe.complete(), probe.failure.c_str());
        QVERIFY2(probe.notes.size() <= 1100, std::to_string(probe.notes.size()).c_str());
        // The number of notes and the size of each are both bounded, so the memory they take stays
        // limited whatever the child writes.
        for (const std::string& note : probe.notes)
            QVERIFY(note.size() <= report_lines::longestSentence + 3);
        QVERIFY(probe.firstNotFound.empty());
        QVERIFY(!probe.first.empty());
    } else {
        ListingOptions options;
        options.faults.floodAtStart = true;
        const CopyListing listing
            = listCopyFiles(image.toStdString(), QFileInfo(image).size(), options);
        QVERIFY2(listing.failure.empty(), listing.failure.c_str());
        QVERIFY2(listing.notes.size() <= 1100, std::to_string(listing.notes.size()).c_str());
        QVERIFY(listing.filesystems.size() <= 1100);
        // Goes over pointers to the two lists, so neither is copied.
        for (const auto* said : {&listing.notes, &listing.filesystems})
            for (const std::string& sentence : *said)
                QVERIFY(sentence.size() <= report_lines::longestSentence + 3);
        QVERIFY(entryAt(listing, "/SUB/C.BIN"));
    }
}

// Entries of the longest paths, as a folder of many links below 256 folders of long names would
// give them: the paths kept stay within their bound in all, the entries past it left out.
void CopyListingTest::pathsAreKeptWithinTheirBytesInAll()
{
    CopyListing listing;
    ListingReader reader(listing);
    // Sixteen bytes are left for the two slashes and the number, so no single path is too long.
    // Only the sum of all of them can go past a bound.
    const std::string folders = std::string(listing_limits::longestPath - 16, 'n');
    // The first term is the number of names that would fill the bound if the slashes and numbers
    // took nothing, so the 64 more are sure to go past it.
    const std::size_t lines = listing_limits::maxPathBytes / folders.size() + 64;
    for (std::size_t k = 0; k < lines; ++k)
        reader.take("entry\tfile\t1\t-\t\t\t/" + folders + "/" + std::to_string(k));
    reader.take("done");
    std::size_t bytes = 0;
    for (const ListedEntry& entry : listing.entries)
        bytes += entry.path.size();
    QVERIFY(bytes <= listing_limits::maxPathBytes);
    // At most 64 entries may be missing, so the reader has to use nearly all of the bound. The
    // next check demands that at least one was left out.
    QVERIFY(listing.entries.size() + 64 >= lines);
    QVERIFY(listing.entries.size() < lines);
    // A single note stands for all the entries left out, since a note for each would itself grow
    // with the flood.
    QCOMPARE(listing.notes.size(), std::size_t(1));
}

// Runs the tests with a QCoreApplication, as nothing here needs a display. The moc output is
// included after it because a class with Q_OBJECT declared in a source file has its meta-object
// code compiled in that same file.
QTEST_GUILESS_MAIN(CopyListingTest)
#include "tst_copy_listing.moc"
