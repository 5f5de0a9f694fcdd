/*
 * Checks the index of a copy's files (CopyFiles), the filtered views of it, and the class that
 * lists a copy in the background while its map goes on changing. Small helpers turn drawn maps and
 * lists of ranges into the values the index is made from, so no disk is needed. Most tests make an
 * index, hand it changes or ticks, and compare states, counts, ranges or paths with values worked
 * out by hand or with an index made afresh. The later ones feed it extreme and random listings and
 * check the rules that must hold whatever comes in.
 */
#include "copy_files.h"
#include "files_of_copy.h"
#include "files_view.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <set>

// The index of a copy's files over listings and maps these tests make as values. The maps are
// drawn one letter a unit of 512 bytes, the letters being ddrescue's ('?' not tried, '*' not
// trimmed, '/' not scraped, '-' bad sector, '+' rescued).

namespace {

constexpr std::int64_t unit = 512;

// The order of the letters has to be that of BlockState's values, because a letter's place in the
// string is cast to the state.
BlockState stateOf(char letter)
{
    const char* letters = "?*/-+";
    const char* found = std::strchr(letters, letter);
    // strchr() also finds the zero that ends the string, so the second half is needed: a zero byte
    // would otherwise give the place 5, which no letter has.
    Q_ASSERT(found && *found);
    return static_cast<BlockState>(found - letters);
}

// The map is as long as its picture: "+-?" gives 1,536 bytes with a bad sector at 512. Units are
// marked one at a time, so tests that compare whole maps count on equality not depending on how
// the marks were cut.
RescueMap mapOf(const QByteArray& picture)
{
    RescueMap map(picture.size() * unit);
    for (qsizetype at = 0; at < picture.size(); ++at)
        map.mark(at * unit, unit, stateOf(picture[at]));
    return map;
}

// Units [first, first + count) as a byte range.
ByteRange units(std::int64_t first, std::int64_t count)
{
    return {first * unit, count * unit};
}

// The size may be given apart from the data because the index counts the sizes a listing states,
// not the bytes of the ranges: a file of 100 bytes can fill a unit of 512. Only a negative size
// means that none was given, so 0 stays 0.
ListedEntry file(const std::string& path, std::vector<ByteRange> data,
    std::vector<ByteRange> records = {}, std::int64_t size = -1)
{
    ListedEntry entry;
    entry.kind = ListedEntry::Kind::file;
    entry.path = path;
    // Has to come before the next line, which moves the ranges out of data and would leave nothing
    // to add up.
    entry.size = size >= 0 ? size : bytesIn(data);
    entry.data = std::move(data);
    entry.records = std::move(records);
    return entry;
}

ListedEntry folder(const std::string& path, std::vector<ByteRange> data = {})
{
    ListedEntry entry;
    entry.kind = ListedEntry::Kind::folder;
    entry.path = path;
    entry.data = std::move(data);
    return entry;
}

ListedEntry unlisted(const std::string& path)
{
    ListedEntry entry;
    entry.kind = ListedEntry::Kind::unlisted;
    entry.path = path;
    return entry;
}

CopyListing listingOf(std::vector<ListedEntry> entries)
{
    CopyListing listing;
    listing.entries = std::move(entries);
    listing.filesystems = {"Partition 1: ext4"};
    return listing;
}

CopyFiles::Entry entryAt(const CopyFiles& files, const std::string& path)
{
    const auto found = findEntry(files, path);
    // Stops the whole run, because QVERIFY returns without a value and so cannot be used in a
    // function that returns an entry.
    if (!found)
        qFatal("No entry at %s", path.c_str());
    return *found;
}

// The changes that bring a mirror of before to after: after's ranges over every unit that
// differs, as the rescue's feed hands them over.
MapChanges changesBetween(const RescueMap& before, const RescueMap& after)
{
    MapChanges changes;
    // Goes in whole units, so the maps may differ only in whole units, and before must be no
    // shorter than after.
    for (std::int64_t at = 0; at < after.size(); at += unit) {
        const BlockState now = after.rangeAt(at).state;
        if (before.rangeAt(at).state == now)
            continue;
        if (!changes.pieces.empty() && changes.pieces.back().end() == at
            && changes.pieces.back().state == now)
            changes.pieces.back().size += unit;
        else
            changes.pieces.push_back({at, unit, now});
    }
    return changes;
}

// The names of the entries a view shows below folder, depth first, with their depth as
// indentation: "a/", " x".
QStringList shownTree(
    const CopyFiles& files, const FilesView& view, CopyFiles::Entry folder = 0, int depth = 0)
{
    QStringList lines;
    for (const CopyFiles::Entry entry : view.rows(files, folder)) {
        // Everything that is not a file gets the slash, an unlisted entry too.
        const bool isFolder = files.kind(entry) != ListedEntry::Kind::file;
        lines << QString(depth, ' ') + QString::fromStdString(std::string(files.name(entry)))
                + (isFolder ? "/" : "");
        // Goes down through the view's rows and not the index's children, so a folder the view
        // hides takes everything below it out of the result.
        lines += shownTree(files, view, entry, depth + 1);
    }
    return lines;
}

// Waits for the listing under way to be handed over (ten seconds at most).
bool listed(FilesOfCopy& following)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10'000) {
        // The listing runs in another thread, but its result is taken over here, in the caller's
        // thread. Asking again and again is enough, and no event loop is needed.
        if (following.takeListed())
            return true;
        QThread::msleep(2);
    }
    return false;
}

} // namespace

// Makes these types known to QVariant, so that test tables can have columns of them. The macro has
// to stand at global scope, hence the end of the unnamed namespace above and the second one
// further down.
Q_DECLARE_METATYPE(CopyFiles::State)
Q_DECLARE_METATYPE(std::vector<ListedEntry>)

class CopyFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void statesFollowTheMap_data();
    void statesFollowTheMap();
    void theTreeIsMadeFromThePaths();
    void foldersCountWhatIsBelowThem();
    void changesWorkOutOnlyTheEntriesTheyTouch();
    void aLongRangeIsFoundByAChangeInItsMiddle();
    void everythingChangedWorksOutEveryEntry();
    void changesFollowAMapMarkedAtRandom();
    void ticksOfAFolderTickWhatItHolds();
    void tickedRangesHoldTheFoldersOnTheWayUp();
    void tickedPathsNameWholeFoldersOnce();
    void viewsShowTheMatchesAndTheirFolders_data();
    void viewsShowTheMatchesAndTheirFolders();
    void aListingGetsTheChangesMadeWhileItRan();
    void aListingKeepsTheTicksOfTheOneBefore();
    void aHundredThousandFilesAreIndexedAndFiltered();
    void pathsAreTheListingsByteForByte_data();
    void pathsAreTheListingsByteForByte();
    void theSearchFoldsTheCaseOfEveryName_data();
    void theSearchFoldsTheCaseOfEveryName();
    void hostileListingsMakeABoundedConsistentIndex_data();
    void hostileListingsMakeABoundedConsistentIndex();
    void randomLinesMakeAConsistentIndex();
};

// The rule behind the rows: a file is damaged as soon as one unit of its data or records has
// failed in any way, not read yet when units are untried and none has failed, and whole when all
// are rescued. Units outside its ranges do not count.
void CopyFilesTest::statesFollowTheMap_data()
{
    QTest::addColumn<QByteArray>("map");
    QTest::addColumn<bool>("isUnlisted");
    QTest::addColumn<CopyFiles::State>("state");

    // The file's data are units 2 to 5, its record unit 8.
    QTest::newRow("all rescued") << QByteArray("++++++++++") << false << CopyFiles::State::whole;
    QTest::newRow("around it not tried")
        << QByteArray("??++++??+?") << false << CopyFiles::State::whole;
    QTest::newRow("a bad sector in the data")
        << QByteArray("++++-+++++") << false << CopyFiles::State::damaged;
    QTest::newRow("the record not trimmed")
        << QByteArray("++++++++*+") << false << CopyFiles::State::damaged;
    QTest::newRow("not scraped at the data's end")
        << QByteArray("+++++/++++") << false << CopyFiles::State::damaged;
    QTest::newRow("the record not tried")
        << QByteArray("++++++++?+") << false << CopyFiles::State::notReadYet;
    // Unit 2 of the data is untried and unit 8, the record, is bad: the failure wins.
    QTest::newRow("not tried and failed: damaged")
        << QByteArray("++?+++++-+") << false << CopyFiles::State::damaged;
    // Unit 6 lies between the data, which end with unit 5, and the record at unit 8, so it belongs
    // to no range of the file.
    QTest::newRow("a bad sector between its ranges")
        << QByteArray("++++++-+++") << false << CopyFiles::State::whole;
    QTest::newRow("unlisted, whatever the map")
        << QByteArray("++++++++++") << true << CopyFiles::State::unknown;
}

void CopyFilesTest::statesFollowTheMap()
{
    QFETCH(QByteArray, map);
    QFETCH(bool, isUnlisted);
    QFETCH(CopyFiles::State, state);
    ListedEntry entry = file("/a.jpg", {units(2, 2), units(4, 2)}, {units(8, 1)});
    // The ranges stay and are all rescued in this row, so only the kind can make the state
    // unknown.
    if (isUnlisted)
        entry.kind = ListedEntry::Kind::unlisted;
    const CopyFiles files(listingOf({entry}), mapOf(map));
    QCOMPARE(files.state(entryAt(files, "/a.jpg")), state);
}

void CopyFilesTest::theTreeIsMadeFromThePaths()
{
    // Out of order, a folder named only by what it holds, the root listed as "/", a partition
    // root: the tree is the same as the paths say, folders first, then by name.
    const CopyFiles files(listingOf({file("/b.txt", {units(1, 1)}), folder("/", {units(0, 1)}),
                              file("/photos/2024/x.jpg", {units(2, 1)}), file("/a.txt", {}),
                              folder("/photos", {units(3, 1)}), folder("Partition 2"),
                              file("Partition 2/c.txt", {units(4, 1)})}),
        mapOf("+++++"));
    // "2024" was never listed and stands here only because the path of x.jpg runs through it. The
    // entry for "/" becomes the root itself and gets no line of its own.
    QCOMPARE(shownTree(files, FilesView()),
        QStringList({"Partition 2/", " c.txt", "photos/", " 2024/", "  x.jpg", "a.txt", "b.txt"}));
    // The root takes the ranges of "/"; a folder made from the paths has none, and their path.
    QCOMPARE(
        std::vector(files.ranges(CopyFiles::root).begin(), files.ranges(CopyFiles::root).end()),
        std::vector<ByteRange>({units(0, 1)}));
    const CopyFiles::Entry made = entryAt(files, "/photos/2024");
    QCOMPARE(files.path(made), std::string("/photos/2024"));
    QVERIFY(files.ranges(made).empty());
    QCOMPARE(files.parent(made), entryAt(files, "/photos"));
    // A path that begins without a slash keeps that form, so the partition's file is not found as
    // "/Partition 2/c.txt".
    QCOMPARE(files.path(entryAt(files, "Partition 2/c.txt")), std::string("Partition 2/c.txt"));
    // Parent and row have to lead back to the same entry; whoever shows the tree by rows relies on
    // it. Entry 0 is the root, which stands in no parent's list, so the loop starts at 1.
    for (CopyFiles::Entry entry = 1; entry < files.count(); ++entry)
        QCOMPARE(files.children(files.parent(entry))[files.row(entry)], entry);
}

void CopyFilesTest::foldersCountWhatIsBelowThem()
{
    // x damaged (100 bytes), y not read yet (50), z whole (10) in a folder made from its path,
    // an unlisted folder, and a file whose record alone failed.
    const CopyFiles files(
        listingOf({folder("/a", {units(0, 1)}), file("/a/x", {units(1, 1)}, {}, 100),
            file("/a/y", {units(2, 1)}, {}, 50), file("/a/b/z", {units(3, 1)}, {}, 10),
            unlisted("/c"), file("/d", {units(4, 1)}, {units(5, 1)}, 7)}),
        mapOf("+-?++*"));
    // The files are x, y, z and d, with 100 + 50 + 10 + 7 = 167 bytes. Damaged are x, on the bad
    // unit 1, and d, whose record on unit 5 is not trimmed. The unlisted /c counts as unknown and
    // not as a file.
    const auto& all = files.counts(CopyFiles::root);
    QCOMPARE(all.files, 4);
    QCOMPARE(all.bytes, 167);
    QCOMPARE(all.damaged, 2);
    QCOMPARE(all.notReadYet, 1);
    QCOMPARE(all.unknown, 1);
    // Counts reach through all levels: z lies in /a/b and is still one of the three files of /a,
    // which makes 100 + 50 + 10 = 160 bytes.
    const auto& a = files.counts(entryAt(files, "/a"));
    QCOMPARE(a.files, 3);
    QCOMPARE(a.bytes, 160);
    QCOMPARE(a.damaged, 1);
    QCOMPARE(a.notReadYet, 1);
    QCOMPARE(a.unknown, 0);
    QCOMPARE(files.counts(entryAt(files, "/a/b")).files, 1);
    QCOMPARE(files.counts(entryAt(files, "/a/b")).damaged, 0);
    QCOMPARE(files.state(entryAt(files, "/c")), CopyFiles::State::unknown);
    QCOMPARE(files.state(entryAt(files, "/d")), CopyFiles::State::damaged);
}

void CopyFilesTest::changesWorkOutOnlyTheEntriesTheyTouch()
{
    // 1,000 files of two units each, their records in a table after them, not tried yet.
    std::vector<ListedEntry> entries;
    // File k has its data in units 2k and 2k + 1 and its record in unit 2000 + k, so a unit's
    // number tells which file it belongs to.
    for (int k = 0; k < 1000; ++k)
        entries.push_back(file("/f" + std::to_string(k), {units(2 * k, 2)}, {units(2000 + k, 1)}));
    RescueMap map(3000 * unit);
    CopyFiles files(listingOf(entries), map);
    QCOMPARE(files.counts(CopyFiles::root).notReadYet, 1000);

    // The record of file 500 alone fails: one entry worked out, and it is damaged.
    MapChanges record;
    record.pieces = {{units(2500, 1).pos, unit, BlockState::badSector}};
    // apply() returns the entries whose state became another, with the state before, while
    // lastWorkedOut() tells how many were looked at. The tests need both: the first for what is
    // shown, the second to prove that the work stays small.
    auto changed = files.apply(record);
    QCOMPARE(files.lastWorkedOut(), std::size_t(1));
    QCOMPARE(changed.size(), std::size_t(1));
    QCOMPARE(changed[0].entry, entryAt(files, "/f500"));
    QCOMPARE(changed[0].before, CopyFiles::State::notReadYet);
    QCOMPARE(files.state(entryAt(files, "/f500")), CopyFiles::State::damaged);
    QCOMPARE(files.counts(CopyFiles::root).damaged, 1);
    QCOMPARE(files.counts(CopyFiles::root).notReadYet, 999);

    // Units 21 to 24 rescued: files 10, 11 and 12 worked out, none of them whole yet (their
    // records are not read), and their neighbours left alone.
    MapChanges data;
    // File 10 has units 20 and 21, file 11 has 22 and 23, file 12 has 24 and 25. The four units
    // therefore touch all of file 11 and one half of each of its neighbours.
    data.pieces = {{units(21, 4).pos, units(21, 4).size, BlockState::finished}};
    changed = files.apply(data);
    QCOMPARE(files.lastWorkedOut(), std::size_t(3));
    QVERIFY(changed.empty());
    // Their records now: two of them whole.
    MapChanges records;
    records.pieces = {{units(2010, 2).pos, units(2010, 2).size, BlockState::finished},
        {units(2012, 1).pos, unit, BlockState::nonTrimmed}};
    // All three are looked at, but only two change: file 11 is now complete, and file 12 is
    // damaged by its record. File 10 has its record but still lacks unit 20.
    changed = files.apply(records);
    QCOMPARE(files.lastWorkedOut(), std::size_t(3));
    QCOMPARE(changed.size(), std::size_t(2));
    QCOMPARE(files.state(entryAt(files, "/f10")), CopyFiles::State::notReadYet); // unit 20
    QCOMPARE(files.state(entryAt(files, "/f11")), CopyFiles::State::whole);
    QCOMPARE(files.state(entryAt(files, "/f12")), CopyFiles::State::damaged);
    // Damaged are files 500 and 12. With file 11 whole, three of the thousand have left the
    // untried ones, which leaves 997.
    QCOMPARE(files.counts(CopyFiles::root).damaged, 2);
    QCOMPARE(files.counts(CopyFiles::root).notReadYet, 997);
}

void CopyFilesTest::aLongRangeIsFoundByAChangeInItsMiddle()
{
    // One file of 64 MiB in one range and one after it: a sector failing in the middle of the
    // first is found however long the range.
    const std::int64_t big = 64 << 20;
    RescueMap map(big + 2 * unit);
    map.mark(0, map.size(), BlockState::finished);
    CopyFiles files(listingOf({file("/big", {{0, big}}), file("/small", {{big, unit}})}), map);
    MapChanges change;
    // The failing sector lies 32 MiB and three units after the start of the range. A search that
    // looked only at ranges beginning near the change would miss the file.
    change.pieces = {{big / 2 + 3 * unit, unit, BlockState::badSector}};
    files.apply(change);
    // Only /big is looked at: /small begins where /big ends, and a range does not include its end.
    QCOMPARE(files.lastWorkedOut(), std::size_t(1));
    QCOMPARE(files.state(entryAt(files, "/big")), CopyFiles::State::damaged);
    QCOMPARE(files.state(entryAt(files, "/small")), CopyFiles::State::whole);
}

void CopyFilesTest::everythingChangedWorksOutEveryEntry()
{
    CopyFiles files(listingOf({file("/a", {units(0, 1)}), file("/b", {units(1, 1)}),
                        file("/c", {units(2, 1)})}),
        mapOf("???"));
    MapChanges whole;
    // A whole map takes the place of the pieces when everything may have changed. It is shared and
    // const, so it can be handed over without a copy and nobody can alter it on the way.
    whole.whole = std::make_shared<const RescueMap>(mapOf("+-?"));
    const auto changed = files.apply(whole);
    // All four entries are worked out, the root among them, yet only two are reported: /c was not
    // read yet before and still is.
    QCOMPARE(files.lastWorkedOut(), files.count());
    QCOMPARE(changed.size(), std::size_t(2));
    QCOMPARE(files.state(entryAt(files, "/a")), CopyFiles::State::whole);
    QCOMPARE(files.state(entryAt(files, "/b")), CopyFiles::State::damaged);
    QCOMPARE(files.state(entryAt(files, "/c")), CopyFiles::State::notReadYet);
    QCOMPARE(files.map(), *whole.whole);
}

void CopyFilesTest::changesFollowAMapMarkedAtRandom()
{
    // Files of one to three scattered units; the map marked at random many times, each time
    // handed over as its changes: the index's states are those of an index made afresh.
    std::vector<ListedEntry> entries;
    // 37 and 200 have no common factor, so the 60 files begin at different units, but their ranges
    // can overlap: file 28 covers units 36 and 37, and file 1 begins at 37. One change then has to
    // reach both.
    for (int k = 0; k < 60; ++k)
        entries.push_back(file("/d" + std::to_string(k % 5) + "/f" + std::to_string(k),
            {units((k * 37) % 200, 1 + k % 3)}, {units(200 + k, 1)}));
    const CopyListing listing = listingOf(entries);
    RescueMap map(300 * unit);
    CopyFiles files(listing, map);
    // A fixed seed, so that a round that fails will fail again at the next run.
    QRandomGenerator random(17);
    for (int round = 0; round < 200; ++round) {
        const RescueMap before = map;
        // One to three marks a round, since the upper bound is not included. A mark may run past
        // the end of the map: one that starts at unit 299 has a single unit to fall on, however
        // long it is.
        for (int marks = random.bounded(1, 4); marks > 0; --marks)
            map.mark(random.bounded(300) * unit, random.bounded(1, 20) * unit,
                static_cast<BlockState>(random.bounded(5)));
        files.apply(changesBetween(before, map));
        QCOMPARE(files.map(), map);
        // An index made from the changed map looks at every file, so an entry that apply()
        // overlooked differs from it. Both come from the same listing and number their entries
        // alike, so they can be compared number by number.
        const CopyFiles fresh(listing, map);
        for (CopyFiles::Entry entry = 0; entry < files.count(); ++entry)
            QCOMPARE(files.state(entry), fresh.state(entry));
        // Folders are included, and the root too: their counts are carried along with each change
        // and could drift although every file's state is right.
        for (CopyFiles::Entry entry = 0; entry < files.count(); ++entry) {
            QCOMPARE(files.counts(entry).damaged, fresh.counts(entry).damaged);
            QCOMPARE(files.counts(entry).notReadYet, fresh.counts(entry).notReadYet);
        }
    }
}

void CopyFilesTest::ticksOfAFolderTickWhatItHolds()
{
    CopyFiles files(listingOf({folder("/a"), file("/a/x", {}), file("/a/y", {}), folder("/a/b"),
                        file("/a/b/z", {}), file("/w", {})}),
        RescueMap());
    const auto a = entryAt(files, "/a");
    const auto b = entryAt(files, "/a/b");
    QVERIFY(!files.anyTicked());
    // Ticking a folder ticks everything below it, at any depth. The root is then partly ticked,
    // because /w is still left out.
    files.setTicked(a, true);
    QCOMPARE(files.tick(a), CopyFiles::Tick::all);
    QCOMPARE(files.tick(b), CopyFiles::Tick::all);
    QCOMPARE(files.tick(entryAt(files, "/a/b/z")), CopyFiles::Tick::all);
    QCOMPARE(files.tick(CopyFiles::root), CopyFiles::Tick::partial);
    files.setTicked(entryAt(files, "/a/b/z"), false);
    // z is the only file in /a/b, so without it the folder has no tick at all, while /a still has
    // x and y.
    QCOMPARE(files.tick(b), CopyFiles::Tick::none);
    QCOMPARE(files.tick(a), CopyFiles::Tick::partial);
    files.setTicked(entryAt(files, "/w"), true);
    files.setTicked(b, true);
    // Ticking /a/b again brought z back, so every file is ticked and the root follows without
    // having been ticked itself.
    QCOMPARE(files.tick(CopyFiles::root), CopyFiles::Tick::all);
    files.setTicked(CopyFiles::root, false);
    QVERIFY(!files.anyTicked());
    QCOMPARE(files.tick(entryAt(files, "/a/x")), CopyFiles::Tick::none);
}

void CopyFilesTest::tickedRangesHoldTheFoldersOnTheWayUp()
{
    // The root's listing at unit 0, /a's at 1, /a/b's at 2; files with data and records.
    CopyFiles files(
        listingOf({folder("/", {units(0, 1)}), folder("/a", {units(1, 1)}),
            folder("/a/b", {units(2, 1)}), file("/a/b/x", {units(10, 2)}, {units(30, 1)}),
            file("/a/b/y", {units(12, 1)}, {units(31, 1)}), file("/a/z", {units(20, 1)}),
            file("/w", {units(40, 4)})}),
        RescueMap(64 * unit));
    files.setTicked(entryAt(files, "/a/b"), true);
    // The listings of the root, /a and /a/b are units 0, 1 and 2 and join to one range. The data
    // of x and y join to units 10 to 12, and their records to 30 and 31. The file /a/z at unit 20
    // is not ticked and stays out, although the listing of its folder is taken.
    QCOMPARE(
        files.tickedRanges(), std::vector<ByteRange>({units(0, 3), units(10, 3), units(30, 2)}));
    files.setTicked(entryAt(files, "/w"), true);
    QCOMPARE(files.tickedRanges(),
        std::vector<ByteRange>({units(0, 3), units(10, 3), units(30, 2), units(40, 4)}));
    files.setTicked(CopyFiles::root, false);
    // With nothing ticked not even the root's own listing is asked for.
    QVERIFY(files.tickedRanges().empty());
}

void CopyFilesTest::tickedPathsNameWholeFoldersOnce()
{
    CopyFiles files(listingOf({folder("/a"), file("/a/x", {}), file("/a/y", {}), folder("/b"),
                        file("/b/z", {}), file("/b/v", {}), file("/w", {})}),
        RescueMap());
    QVERIFY(files.tickedPaths().empty());
    files.setTicked(entryAt(files, "/a"), true);
    files.setTicked(entryAt(files, "/b/z"), true);
    const auto paths = files.tickedPaths();
    // /a is ticked as a whole and stands for x and y, while /b is ticked in part and only its file
    // z is named. Compared as sets, so the order of the paths is left open.
    QCOMPARE(std::set(paths.begin(), paths.end()), std::set<std::string>({"/a", "/b/z"}));
    // Everything ticked is everything: no paths.
    files.setTicked(CopyFiles::root, true);
    // An empty answer therefore has two meanings, nothing ticked or everything ticked. A caller
    // has to tell them apart by anyTicked() or the root's tick.
    QVERIFY(files.tickedPaths().empty());
}

void CopyFilesTest::viewsShowTheMatchesAndTheirFolders_data()
{
    // The filter goes through the table as a number and is cast back in the test.
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("all") << int(FilesView::Filter::all) << QString()
                         << QStringList({"docs/", " old/", "  Letter.TXT", "  photo.jpg", " b.txt",
                                "photos/", " a.jpg", " c.jpg", "top.bin"});
    QTest::newRow("damaged") << int(FilesView::Filter::damaged) << QString()
                             << QStringList({"docs/", " old/", "  photo.jpg", "photos/", " c.jpg"});
    QTest::newRow("not read yet") << int(FilesView::Filter::notReadYet) << QString()
                                  << QStringList({"docs/", " b.txt", "top.bin"});
    QTest::newRow("a name, whatever its case") << int(FilesView::Filter::all) << QString("LETTER")
                                               << QStringList({"docs/", " old/", "  Letter.TXT"});
    // When a folder's own name matches, everything it holds is shown, although neither a.jpg nor
    // c.jpg has "photos" in its name.
    QTest::newRow("a folder's name shows what it holds")
        << int(FilesView::Filter::all) << QString("photos")
        << QStringList({"photos/", " a.jpg", " c.jpg"});
    // Both conditions have to hold for the same file: a.jpg matches the name but is whole, so it
    // is not shown.
    QTest::newRow("a name and a state")
        << int(FilesView::Filter::damaged) << QString("jpg")
        << QStringList({"docs/", " old/", "  photo.jpg", "photos/", " c.jpg"});
    QTest::newRow("nothing") << int(FilesView::Filter::all) << QString("zzz") << QStringList();
}

void CopyFilesTest::viewsShowTheMatchesAndTheirFolders()
{
    QFETCH(int, filter);
    QFETCH(QString, search);
    QFETCH(QStringList, shown);
    // a.jpg whole, c.jpg damaged, photo.jpg damaged, b.txt and top.bin not read yet.
    const CopyFiles files(
        listingOf({folder("/photos"), file("/photos/a.jpg", {units(0, 1)}),
            file("/photos/c.jpg", {units(1, 1)}), folder("/docs"), folder("/docs/old"),
            file("/docs/old/Letter.TXT", {units(0, 1)}), file("/docs/old/photo.jpg", {units(1, 1)}),
            file("/docs/b.txt", {units(2, 1)}), file("/top.bin", {units(3, 1)})}),
        mapOf("+-??"));
    const FilesView view(files, static_cast<FilesView::Filter>(filter), search);
    QCOMPARE(shownTree(files, view), shown);
    for (CopyFiles::Entry entry = 1; entry < files.count(); ++entry) {
        // The row of an entry is counted among the shown siblings only and so can be smaller than
        // its row in the index. rows() and rowOf() have to agree on it.
        if (view.shows(entry))
            QCOMPARE(view.rows(files, files.parent(entry))[view.rowOf(files, entry)], entry);
    }
}

void CopyFilesTest::aListingGetsTheChangesMadeWhileItRan()
{
    // The listing waits until the test has handed the index changes meanwhile.
    std::promise<void> go;
    // Shared, so that the function that captures it can be copied; a plain future could only be
    // moved.
    std::shared_future<void> gone = go.get_future().share();
    FilesOfCopy following([gone](const std::string&, std::int64_t mapEnd, std::stop_token) {
        gone.wait();
        return listingOf({file("/a", {units(0, 1)}), file("/b", {units(1, 1)}, {units(3, 1)})});
    });
    // Given before the listing starts: this is the map that the changes handed over meanwhile
    // build on.
    following.setMap(mapOf("????"));
    following.list("copy.img");
    QVERIFY(following.isListing());
    QVERIFY(!following.takeListed());
    MapChanges first;
    first.pieces = {{0, 2 * unit, BlockState::finished}};
    following.apply(first);
    MapChanges second;
    second.pieces = {{3 * unit, unit, BlockState::badSector}};
    following.apply(second);
    go.set_value();
    QVERIFY(listed(following));
    QVERIFY(!following.isListing());
    const CopyFiles& files = *following.files();
    // /a has unit 0, which is rescued. /b has its data in unit 1, also rescued, but its record is
    // the bad unit 3.
    QCOMPARE(files.state(entryAt(files, "/a")), CopyFiles::State::whole);
    QCOMPARE(files.state(entryAt(files, "/b")), CopyFiles::State::damaged);
    QCOMPARE(files.map(), mapOf("++?-"));
    // Later changes go to the index at once.
    MapChanges third;
    third.pieces = {{3 * unit, unit, BlockState::finished}};
    const auto changed = following.apply(third);
    QCOMPARE(changed.size(), std::size_t(1));
    QCOMPARE(files.state(entryAt(files, "/b")), CopyFiles::State::whole);
}

void CopyFilesTest::aListingKeepsTheTicksOfTheOneBefore()
{
    // Counted up in the thread of the listing, hence atomic. It is declared before the object that
    // runs the listing, so that it outlives it.
    std::atomic<int> listings = 0;
    FilesOfCopy following([&](const std::string&, std::int64_t, std::stop_token) {
        // The second listing finds one file more, and one less.
        if (listings++ == 0)
            return listingOf(
                {folder("/a"), file("/a/x", {}), file("/a/y", {}), file("/w", {}), file("/v", {})});
        return listingOf(
            {folder("/a"), file("/a/x", {}), file("/a/y", {}), file("/a/new", {}), file("/w", {})});
    });
    following.list("copy.img");
    QVERIFY(listed(following));
    following.files()->setTicked(entryAt(*following.files(), "/a/x"), true);
    following.files()->setTicked(entryAt(*following.files(), "/w"), true);
    // The second listing makes a new index, in which an entry may have another number. The ticks
    // therefore have to be carried over by path.
    following.list("copy.img");
    QVERIFY(listed(following));
    const CopyFiles& files = *following.files();
    QCOMPARE(files.tick(entryAt(files, "/a/x")), CopyFiles::Tick::all);
    QCOMPARE(files.tick(entryAt(files, "/w")), CopyFiles::Tick::all);
    // A file that was not there before starts without a tick, even in a folder that has ticked
    // files. The file /v, gone from the second listing, simply drops out.
    QCOMPARE(files.tick(entryAt(files, "/a/new")), CopyFiles::Tick::none);
    QCOMPARE(files.tick(entryAt(files, "/a")), CopyFiles::Tick::partial);
}

void CopyFilesTest::aHundredThousandFilesAreIndexedAndFiltered()
{
    // 100,000 files in 1,000 folders, one unit each; every seventh damaged, every third of the
    // rest not read yet.
    std::vector<ListedEntry> entries;
    const int count = 100'000;
    RescueMap map(count * unit);
    map.mark(0, map.size(), BlockState::finished);
    int damaged = 0;
    int notRead = 0;
    for (int k = 0; k < count; ++k) {
        if (k % 100 == 0)
            entries.push_back(folder("/folder" + std::to_string(k / 100)));
        entries.push_back(
            file("/folder" + std::to_string(k / 100) + "/file" + std::to_string(k), {units(k, 1)}));
        // The first test wins for numbers that both 3 and 7 divide: file 21 counts as damaged and
        // not as unread. File 0 is damaged too.
        if (k % 7 == 0) {
            map.mark(k * unit, unit, BlockState::badSector);
            ++damaged;
        } else if (k % 3 == 0) {
            map.mark(k * unit, unit, BlockState::nonTried);
            ++notRead;
        }
    }
    const CopyFiles files(listingOf(std::move(entries)), map);
    // The files, their 1,000 folders and the root.
    QCOMPARE(files.count(), std::size_t(count + 1000 + 1));
    QCOMPARE(files.counts(CopyFiles::root).damaged, damaged);
    QCOMPARE(files.counts(CopyFiles::root).notReadYet, notRead);
    const FilesView view(files, FilesView::Filter::damaged, {});
    std::int64_t shownFiles = 0;
    // Two levels are enough here, since every file lies in a folder directly below the root.
    for (const CopyFiles::Entry folder : view.rows(files, CopyFiles::root))
        shownFiles += static_cast<std::int64_t>(view.rows(files, folder).size());
    QCOMPARE(shownFiles, damaged);
    const FilesView search(files, FilesView::Filter::all, QStringLiteral("file9999"));
    // file9999 and file99990 to file99999.
    QCOMPARE(shownTree(files, search).size(), 1 + 1 + 1 + 10);
}

// Each listed entry a line: 'D' a folder, 'F' a file, then its path, whatever bytes it holds.
void CopyFilesTest::pathsAreTheListingsByteForByte_data()
{
    QTest::addColumn<QByteArrayList>("listed");
    QTest::addColumn<QByteArrayList>("made"); // the folders made from their entries' paths

    const QByteArray many(70'000, '/'); // more slashes in a row than an entry counts
    QTest::newRow("plain") << QByteArrayList({"D/photos", "F/photos/a.jpg", "F/b.txt"})
                           << QByteArrayList();
    QTest::newRow("slashes doubled and after")
        << QByteArrayList({"D/docs/", "D/docs//old///", "F/docs//old///x", "F//top"})
        << QByteArrayList();
    QTest::newRow("no slash before the first name")
        << QByteArrayList({"DPartition 1", "FPartition 1/a", "Fb", "F/b"}) << QByteArrayList();
    // The path of c.txt names /a and /a/b before either is listed. /a/b is listed later and takes
    // the path of its entry, with both slashes, while /a never is and keeps the plain path made
    // for it.
    QTest::newRow("a folder made, then listed with slashes after")
        << QByteArrayList({"F/a/b/c.txt", "D/a/b//", "F/a//d"}) << QByteArrayList({"/a"});
    // The name with a zero byte is given with its length, 12, because the constructor without one
    // would stop at the zero.
    QTest::newRow("bytes of no text") << QByteArrayList({QByteArray("D/\xff\xfe dir"),
        QByteArray("F/\xff\xfe dir/a\nb"), QByteArray("F/nul\0inside", 12),
        QByteArray("F/\x01\x7f \t"), QByteArray("F/caf\xc3\xa9/\xe2\x80\xae.txt")})
                                      << QByteArrayList({QByteArray("/caf\xc3\xa9")});
    // Each path within the bytes an entry may have: one run of them a path.
    QTest::newRow("long runs of slashes") << QByteArrayList({"D" + many + "odd",
        "F" + many + "odd/x", "F/odd" + many + "y", "D/tail" + many, "F/tail/z" + many})
                                          << QByteArrayList({"/odd"});
}

void CopyFilesTest::pathsAreTheListingsByteForByte()
{
    QFETCH(QByteArrayList, listed);
    QFETCH(QByteArrayList, made);
    std::vector<ListedEntry> entries;
    std::vector<std::string> wanted;
    for (const QByteArray& line : listed) {
        // The letter in front is cut off and the rest is taken as bytes, without decoding, so
        // zeros and invalid text come through unchanged.
        const std::string path = line.mid(1).toStdString();
        entries.push_back(line.startsWith('D') ? folder(path) : file(path, {units(0, 1)}));
        wanted.push_back(path);
    }
    for (const QByteArray& path : made)
        wanted.push_back(path.toStdString());
    const CopyFiles files(listingOf(std::move(entries)), mapOf("+"));
    std::vector<std::string> paths;
    // Every entry but the root is taken, so a folder made without need would fail the comparison
    // just like one that is missing.
    for (CopyFiles::Entry entry = 1; entry < files.count(); ++entry)
        paths.push_back(files.path(entry));
    // The index orders its entries as a tree and the listing had its own order; sorting both
    // leaves only the paths to compare.
    std::sort(paths.begin(), paths.end());
    std::sort(wanted.begin(), wanted.end());
    QCOMPARE(paths, wanted);
    QCOMPARE(files.path(CopyFiles::root), std::string());
}

void CopyFilesTest::theSearchFoldsTheCaseOfEveryName_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QByteArrayList>("shown"); // the files' names, in the order of the listing

    QTest::newRow("accents, as written") << QString("ÉTÉ") << QByteArrayList({"ÉTÉ.JPG"});
    QTest::newRow("accents, another case") << QString("été") << QByteArrayList({"ÉTÉ.JPG"});
    // One of the two names holds accented letters and the other is plain ASCII; the same search
    // has to find both.
    QTest::newRow("a name of text and one of ASCII")
        << QString("jpg") << QByteArrayList({"ÉTÉ.JPG", "photo.JPG"});
    QTest::newRow("ASCII, another case") << QString("PHOTO") << QByteArrayList({"photo.JPG"});
    // The search ends in a final sigma and the name in a capital one. Lower-casing letter by
    // letter would give two different small letters; only case folding makes them the same.
    QTest::newRow("Greek, a final sigma") << QString("σίσυφος") << QByteArrayList({"ΣΊΣΥΦΟΣ.doc"});
    QTest::newRow("Cyrillic") << QString("ПИСЬМО") << QByteArrayList({"письмо.txt"});
    // The name begins with bytes that are no valid UTF-8, yet the readable part after them must
    // still be found.
    QTest::newRow("a name of no text")
        << QString("BAD") << QByteArrayList({QByteArray("\xff\xfe bad.bin")});
    // Folding the case does not remove accents, so "Uber.txt" is no match.
    QTest::newRow("a letter in none") << QString("ü") << QByteArrayList();
}

void CopyFilesTest::theSearchFoldsTheCaseOfEveryName()
{
    QFETCH(QString, search);
    QFETCH(QByteArrayList, shown);
    const QByteArrayList names({"ÉTÉ.JPG", "photo.JPG", "ΣΊΣΥΦΟΣ.doc", "письмо.txt",
        QByteArray("\xff\xfe bad.bin"), "Uber.txt"});
    std::vector<ListedEntry> entries;
    for (const QByteArray& name : names)
        entries.push_back(file("/" + name.toStdString(), {units(0, 1)}));
    const CopyFiles files(listingOf(std::move(entries)), mapOf("+"));
    const FilesView view(files, FilesView::Filter::all, search);
    QByteArrayList found;
    for (const QByteArray& name : names) {
        const CopyFiles::Entry entry = entryAt(files, "/" + name.toStdString());
        if (view.shows(entry))
            found << name;
    }
    QCOMPARE(found, shown);
}

namespace {

// "/d/d/…/d" folders deep, then name.
std::string deepPath(int folders, const std::string& name, const std::string& folderName = "d")
{
    // Two folders and the name "f" give "/d/d/f".
    std::string path;
    for (int k = 0; k < folders; ++k)
        path += "/" + folderName;
    return path + "/" + name;
}

// Adds one ordinary file of 3 bytes on unit 0. It has to come through whatever else is listed: the
// test looks it up by its path, and its 3 bytes are part of the expected sums.
std::vector<ListedEntry> withSane(std::vector<ListedEntry> hostile)
{
    hostile.push_back(file("/sane.txt", {units(0, 1)}, {}, 3));
    return hostile;
}

} // namespace

void CopyFilesTest::hostileListingsMakeABoundedConsistentIndex_data()
{
    QTest::addColumn<std::vector<ListedEntry>>("entries");
    QTest::addColumn<qint64>("mostEntries"); // the index holds at most this many, the root too
    QTest::addColumn<qint64>("rootBytes"); // the files' sizes below the root, as it counts them

    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // The deep file is not taken at all, which leaves the root and sane.txt: two entries and 3
    // bytes.
    QTest::newRow("a file 100,000 folders deep")
        << withSane({file(deepPath(100'000, "f"), {units(1, 1)})}) << qint64(2) << qint64(3);
    // Folders are kept down to the deepest path allowed. The 2 added to the limit below are the
    // root and sane.txt.
    QTest::newRow("a folder 5,000 deep listed folder by folder") << [] {
        std::vector<ListedEntry> entries;
        for (int k = 1; k <= 5'000; ++k)
            entries.push_back(folder(deepPath(k - 1, "d")));
        return withSane(std::move(entries));
    }() << qint64(listing_limits::deepestPath + 2) << qint64(3);
    // Each of these names 400 folders the listing does not hold, each of them a path of up to
    // 40 KiB: unbounded, they would be 8 GB of paths.
    QTest::newRow("a thousand entries each below folders never listed") << [] {
        std::vector<ListedEntry> entries;
        const std::string longName(100, 'n');
        for (int k = 0; k < 1'000; ++k)
            entries.push_back(file(deepPath(400, std::to_string(k), longName + std::to_string(k)),
                {units(1, 1)}, {}, 1));
        return withSane(std::move(entries));
    }() << qint64(20'000) << qint64(-1);
    // Three sizes of the largest number would overflow when added, so the sum has to stop at the
    // largest. The six entries are the root, a, b, c, the file d in it, and sane.txt.
    QTest::newRow("sizes near the largest") << withSane(
        {file("/a", {}, {}, most), file("/b", {}, {}, most), file("/c/d", {}, {}, most)})
                                            << qint64(6) << qint64(most);
    // The ranges of /a, /b and the second of /c end exactly at the largest offset, while those of
    // /d start below zero, have a negative size or end beyond the largest. The files themselves
    // all count: four of 1 byte and sane.txt make 7.
    QTest::newRow("ranges near the largest offset")
        << withSane({file("/a", {{most - 10, 10}}, {}, 1), file("/b", {{0, most}}, {}, 1),
               file("/c", {{most / 2, most / 2}, {1, most - 1}}, {}, 1),
               file("/d", {{-5, 10}, {5, -1}, {most, 1}}, {}, 1)})
        << qint64(6) << qint64(7);
    // Any change of the map touches every one of these files. Their 4,096 bytes and the 3 of
    // sane.txt make 4,099.
    QTest::newRow("thousands of files each over every offset") << [] {
        std::vector<ListedEntry> entries;
        for (int k = 0; k < 4096; ++k)
            entries.push_back(file("/f" + std::to_string(k), {{0, most}}, {{k, most - k}}, 1));
        return withSane(std::move(entries));
    }() << qint64(4098) << qint64(4099);
    // The -1 leaves the sum unchecked, so the row fixes only the bound on entries and the general
    // rules, not which of these paths are taken.
    QTest::newRow("odd paths") << withSane({file("/a/../b", {units(1, 1)}, {}, 1),
        file("/./c", {}, {}, 1), file("//e//f//", {}, {}, 1), file("/", {}, {}, 1),
        file("", {}, {}, 1), file("/\x01\x1b[2J\x7f", {}, {}, 1), file("/\xff\xfe\xc3", {}, {}, 1),
        file("relative/x", {}, {}, 1), file("..", {}, {}, 1)})
                               << qint64(20) << qint64(-1);
    QTest::newRow("a path both a file and a folder, twice over")
        << withSane({file("/x", {}, {}, 1), folder("/x"), file("/x/y", {}, {}, 1), folder("/x"),
               file("/x", {}, {}, 1), file("/x/y/z", {}, {}, 1), unlisted("/x/y")})
        << qint64(12) << qint64(-1);
}

void CopyFilesTest::hostileListingsMakeABoundedConsistentIndex()
{
    QFETCH(std::vector<ListedEntry>, entries);
    QFETCH(qint64, mostEntries);
    QFETCH(qint64, rootBytes);
    // The map ends after 64 units, and only the first half is rescued, so many of the listed
    // ranges begin or end beyond the map.
    RescueMap map(64 * unit);
    map.mark(0, 32 * unit, BlockState::finished);
    CopyFiles files(listingOf(std::move(entries)), map);
    QVERIFY2(qint64(files.count()) <= mostEntries, std::to_string(files.count()).c_str());
    // Every entry is its parent's child at its row, and the files below the root are every
    // file the index holds.
    std::int64_t fileCount = 0;
    for (CopyFiles::Entry entry = 1; entry < files.count(); ++entry) {
        QVERIFY(files.parent(entry) < files.count());
        QCOMPARE(files.children(files.parent(entry))[files.row(entry)], entry);
        // The comparison gives 0 or 1, so this counts the files one by one. The sum must equal the
        // root's own count, which the index keeps separately.
        fileCount += files.kind(entry) == ListedEntry::Kind::file;
    }
    QCOMPARE(files.counts(CopyFiles::root).files, fileCount);
    if (rootBytes >= 0)
        QCOMPARE(files.counts(CopyFiles::root).bytes, rootBytes);
    QCOMPARE(files.state(entryAt(files, "/sane.txt")), CopyFiles::State::whole);
    // The whole map changed, then every byte but one: the states follow, whatever the ranges.
    map.mark(0, map.size(), BlockState::finished);
    MapChanges everything;
    // A copy of the map, because map itself is marked again below.
    everything.whole = std::make_shared<RescueMap>(map);
    files.apply(everything);
    // One byte, not a whole sector: changes need not lie on the borders of units. It is the first
    // byte after the range of sane.txt.
    map.mark(unit, 1, BlockState::badSector);
    MapChanges one;
    one.pieces = {{unit, 1, BlockState::badSector}};
    files.apply(one);
    files.setTicked(CopyFiles::root, true);
    QVERIFY(!files.tickedRanges().empty());
    // Takes the tick from one file, so that the paths have to be named one by one: with everything
    // ticked the answer would be empty and test nothing.
    files.setTicked(entryAt(files, "/sane.txt"), false);
    QVERIFY(files.tickedPaths().size() <= files.count());
    const FilesView view(files, FilesView::Filter::damaged, QStringLiteral("d"));
    QVERIFY(view.shownCount(files) <= files.count());
}

// Lines a broken child might write, made at random from the pieces of real ones (numbers near
// the bounds, names with dots, control bytes and invalid UTF-8): the listing takes what it can,
// and the index made of it is consistent and follows any change of the map.
void CopyFilesTest::randomLinesMakeAConsistentIndex()
{
    // The standard fixes the sequence of this generator for a given seed, so a failing round can
    // be repeated on any machine.
    std::mt19937_64 random(20270104);
    // Besides the largest number and its neighbours there is half of the range,
    // 4611686018427387904: as a position and a size at once it ends one past the largest number.
    // The last two are no numbers at all.
    const std::vector<std::string> numbers {"0", "1", "511", "512", "-1", "4096",
        "9223372036854775807", "9223372036854775806", "4611686018427387904", "x", ""};
    const std::vector<std::string> names {
        "a", "b", "..", ".", "", "\\t", "\x01", "\xff\xfe", "\xc3", "d\\", "Partition 1"};
    const auto pick
        = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const auto ranges = [&] {
        std::string text;
        // None to three ranges, joined by commas, as in "0+512,x+-1".
        for (int k = int(random() % 4); k > 0; --k)
            text += (text.empty() ? "" : ",") + pick(numbers) + "+" + pick(numbers);
        return text;
    };
    const std::vector<std::string> kinds {"file", "folder", "unlisted", "pipe"};
    for (int round = 0; round < 40; ++round) {
        CopyListing listing;
        // The reader fills the listing through a reference, so the listing may be moved away only
        // after the last line was taken.
        ListingReader reader(listing);
        for (int line = 0; line < 200; ++line) {
            std::string path;
            for (int k = int(random() % 6); k > 0; --k)
                path += (random() % 4 ? "/" : "//") + pick(names);
            // About one line in four holds more ranges, and such a line can come first, before
            // there is an entry to add them to.
            switch (random() % 4) {
            case 0:
                reader.take(
                    "ranges\t" + std::string(random() % 2 ? "data" : "records") + "\t" + ranges());
                break;
            default:
                reader.take("entry\t" + pick(kinds) + "\t" + pick(numbers) + "\t"
                    + (random() % 3 ? pick(numbers) : "-") + "\t" + ranges() + "\t" + ranges()
                    + "\t" + path);
            }
        }
        RescueMap map(8 * unit);
        map.mark(0, 4 * unit, BlockState::finished);
        CopyFiles files(std::move(listing), map);
        std::int64_t fileCount = 0;
        for (CopyFiles::Entry entry = 1; entry < files.count(); ++entry) {
            QCOMPARE(files.children(files.parent(entry))[files.row(entry)], entry);
            fileCount += files.kind(entry) == ListedEntry::Kind::file;
            // Whatever the lines held, a range in the index starts at 0 or later, is not empty and
            // ends within the largest offset. The comparison subtracts, because adding the
            // position and the size could itself overflow.
            for (const ByteRange& range : files.ranges(entry))
                QVERIFY(range.pos >= 0 && range.size > 0
                    && range.size <= std::numeric_limits<std::int64_t>::max() - range.pos);
        }
        QCOMPARE(files.counts(CopyFiles::root).files, fileCount);
        RescueMap after = map;
        // The second mark may fall on the first and undo it, so a round without any new damage is
        // possible too.
        after.mark(std::int64_t(random() % 8) * unit, unit, BlockState::badSector);
        after.mark(std::int64_t(random() % 8) * unit, unit, BlockState::finished);
        files.apply(changesBetween(map, after));
        // Counted afresh from the states of the files, to be compared with the count that apply()
        // carried along in the root.
        std::int64_t damaged = 0;
        for (CopyFiles::Entry entry = 1; entry < files.count(); ++entry)
            damaged += files.kind(entry) == ListedEntry::Kind::file
                && files.state(entry) == CopyFiles::State::damaged;
        QCOMPARE(files.counts(CopyFiles::root).damaged, damaged);
        // The three calls that follow have no expected result. They only have to come to an end
        // for whatever ranges and names this round produced.
        files.setTicked(CopyFiles::root, true);
        (void)files.tickedRanges();
        (void)files.tickedPaths();
        (void)FilesView(files, FilesView::Filter::notReadYet, QStringLiteral("a"));
    }
}

// Runs without an application object, since nothing here needs widgets or an event loop.
QTEST_APPLESS_MAIN(CopyFilesTest)
#include "tst_copy_files.moc"
