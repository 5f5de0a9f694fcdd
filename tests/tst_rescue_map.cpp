/*
 * Checks RescueMap, and the MapCells summary it can keep, against a much simpler model: a
 * QByteArray with one letter per byte. The helpers in the first unnamed namespace apply marks to
 * that picture, cut it into runs and search it byte by byte, and agrees() then compares a map's
 * ranges and totals with it. Fixed rows cover the named edge cases, while the seeded random tests
 * give the same marks to the map and to the model and compare the two as they go. Maps too large
 * to be drawn, such as a 2 TB disk, are checked by their totals or by a summary made anew. A mark
 * has to go to both the map and the picture before agrees() is called, or the two drift apart.
 */
#include "map_cells.h"
#include "rescue_map.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

// The maps of these tests are small enough to be drawn: one letter per byte, the letters being
// ddrescue's ('?' non-tried, '*' non-trimmed, '/' non-scraped, '-' bad sector, '+' finished).
// Each test compares the map with such a picture, in which every byte is plainly marked.

namespace {

// The random tests index this array with bounded(5), so that number has to change together with
// the number of states here.
constexpr BlockState allStates[] = {BlockState::nonTried, BlockState::nonTrimmed,
    BlockState::nonScraped, BlockState::badSector, BlockState::finished};

// The state's numeric value is the index into the string, so the letters must stand in the order
// of the enumerators' values. stateOf() reads the same string the other way, and the two have to
// be changed together.
char letter(BlockState state)
{
    return "?*/-+"[static_cast<int>(state)];
}

BlockState stateOf(char letter)
{
    const char* letters = "?*/-+";
    const char* found = std::strchr(letters, letter);
    // strchr also finds the zero that ends the string, so a letter of '\0' would give a non-null
    // pointer to position 5, which is no state. Testing *found excludes that case. Q_ASSERT does
    // nothing in a build without assertions.
    Q_ASSERT(found && *found);
    return static_cast<BlockState>(found - letters);
}

// One mark, or one expected range, as the data tables write it. The state is a letter, so that a
// row reads like the picture beside it; stateOf() turns it into a BlockState when the test runs.
struct Mark
{
    // May be negative or past the end of the map: some rows test the clipping with such values.
    qint64 pos;
    qint64 size;
    char state;
};

constexpr qint64 maxOffset = std::numeric_limits<qint64>::max();
constexpr qint64 minOffset = std::numeric_limits<qint64>::min();

// What mark() must do, byte by byte: the range [pos, pos + size) clipped to the picture.
void markPicture(QByteArray& picture, qint64 pos, qint64 size, char state)
{
    // Needed before the next line too: with a negative size, maxOffset - size would itself
    // overflow.
    if (size <= 0)
        return;
    // Compares before adding, because pos + size may not fit in a qint64. With pos 4 and size
    // maxOffset, maxOffset - size is 0 and 4 is greater, so end becomes maxOffset and the loop
    // stops at the end of the picture. With pos minOffset and size maxOffset the sum is -1, and no
    // byte is marked.
    const qint64 end = pos > maxOffset - size ? maxOffset : pos + size;
    for (qint64 at = std::max<qint64>(pos, 0); at < std::min<qint64>(end, picture.size()); ++at)
        picture[at] = state;
}

// The runs of equal letters of a picture: the ranges the map must hold.
std::vector<MapRange> runsOf(const QByteArray& picture)
{
    std::vector<MapRange> runs;
    for (qint64 at = 0; at < picture.size(); ++at) {
        // A new run is pushed with size 0 and then counts its own first byte just below, like any
        // later one. "++-" gives {0, 2, finished} and {2, 1, badSector}. An empty picture gives no
        // runs, which is also what an empty map must hold.
        if (runs.empty() || letter(runs.back().state) != picture[at])
            runs.push_back({at, 0, stateOf(picture[at])});
        ++runs.back().size;
    }
    return runs;
}

// Drawn from the sizes alone, one after the other, so a wrong pos in a range does not show here.
// It takes a byte of memory per byte of the map and so suits small maps only; agrees() uses it for
// its messages.
QByteArray pictureOf(const RescueMap& map)
{
    QByteArray picture;
    for (const MapRange& range : map.ranges())
        picture += QByteArray(range.size, letter(range.state));
    return picture;
}

// Builds the map by marking run after run from the left on a map that starts non-tried. The runs
// of '?' are marked as well, which must change nothing.
RescueMap mapOf(const QByteArray& picture)
{
    RescueMap map(picture.size());
    for (const MapRange& run : runsOf(picture))
        map.mark(run.pos, run.size, run.state);
    return map;
}

// Turns a search result into text, so that a failing QCOMPARE prints both ranges in words. A bare
// MapRange passed as the argument converts to the optional, which lets rangeAt() results go
// through here as well.
QString describe(const std::optional<MapRange>& range)
{
    if (!range)
        return QStringLiteral("nothing");
    return QStringLiteral("%1 bytes at %2 (%3)")
        .arg(range->size)
        .arg(range->pos)
        .arg(QLatin1Char(letter(range->state)));
}

// Everything the map tells must agree with the picture, including the totals it keeps.
bool agrees(const RescueMap& map, const QByteArray& picture)
{
    const std::vector<MapRange> runs = runsOf(picture);
    // Comparing the list of ranges also checks that the map merges neighbours of the same state,
    // since runsOf() never gives two runs of one letter in a row.
    bool same
        = map.size() == picture.size() && map.ranges() == runs && map.rangeCount() == runs.size();
    // The totals are compared state by state even when the ranges already differ, so that the
    // warnings tell which of them went wrong. A state that is absent must give 0 bytes in 0 areas.
    for (BlockState state : allStates) {
        const auto areas = std::count_if(
            runs.begin(), runs.end(), [&](const MapRange& run) { return run.state == state; });
        if (map.bytes(state) != picture.count(letter(state)) || map.areas(state) != areas) {
            qWarning("Totals of '%c': %lld bytes in %lld areas, the picture has %lld in %lld",
                letter(state), static_cast<long long>(map.bytes(state)),
                static_cast<long long>(map.areas(state)),
                static_cast<long long>(picture.count(letter(state))),
                static_cast<long long>(areas));
            same = false;
        }
    }
    if (!same) {
        qWarning("The map is  %s", pictureOf(map).constData());
        qWarning("the picture %s", picture.constData());
    }
    return same;
}

std::optional<MapRange> findForwardIn(const QByteArray& picture, char state, qint64 from)
{
    qint64 at = std::max<qint64>(from, 0);
    while (at < picture.size() && picture[at] != state)
        ++at;
    if (at >= picture.size())
        return std::nullopt;
    qint64 end = at;
    while (end < picture.size() && picture[end] == state)
        ++end;
    return MapRange {at, end - at, stateOf(state)};
}

std::optional<MapRange> findBackwardIn(const QByteArray& picture, char state, qint64 before)
{
    qint64 end = std::min<qint64>(before, picture.size());
    while (end > 0 && picture[end - 1] != state)
        --end;
    if (end <= 0)
        return std::nullopt;
    qint64 at = end - 1;
    while (at > 0 && picture[at - 1] == state)
        --at;
    return MapRange {at, end - at, stateOf(state)};
}

// The model of rangeAt(): the whole run around pos, cut on neither side. pos must lie inside the
// picture, as picture[pos] is read without a check; the callers see to that.
MapRange rangeIn(const QByteArray& picture, qint64 pos)
{
    qint64 begin = pos;
    while (begin > 0 && picture[begin - 1] == picture[pos])
        --begin;
    qint64 end = pos + 1;
    while (end < picture.size() && picture[end] == picture[pos])
        ++end;
    return {begin, end - begin, stateOf(picture[pos])};
}

} // namespace

// Lets Qt Test keep these types in the columns of its data tables. The macro has to stand outside
// any namespace, so it comes after the unnamed one is closed.
Q_DECLARE_METATYPE(Mark)
Q_DECLARE_METATYPE(std::optional<MapRange>)

class RescueMapTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots in the order of their declaration. A slot whose name ends in
    // _data is not a test: it fills the table for the slot of the same name without the ending,
    // which then runs once per row.
    void startsNonTried_data();
    void startsNonTried();
    void refusesANegativeSize();
    void buildsFromRanges_data();
    void buildsFromRanges();
    void refusesRangesThatDoNotFollowEachOther_data();
    void refusesRangesThatDoNotFollowEachOther();
    void marks_data();
    void marks();
    void agreesWithEveryByteOnRandomMarks_data();
    void agreesWithEveryByteOnRandomMarks();
    void findsForward_data();
    void findsForward();
    void findsBackward_data();
    void findsBackward();
    void tellsTheRangeAtAnOffset_data();
    void tellsTheRangeAtAnOffset();
    void visitsTheRangesInAnInterval_data();
    void visitsTheRangesInAnInterval();
    void visitsTheRangesFromAnOffset_data();
    void visitsTheRangesFromAnOffset();
    void comparesMaps();
    void keepsItsCellsInStepWithTheMap_data();
    void keepsItsCellsInStepWithTheMap();
    void keepsManyRangesInStepWithEveryByte_data();
    void keepsManyRangesInStepWithEveryByte();
    void appendsRanges();
    void leavesAMapMovedFromEmpty();
};

void RescueMapTest::startsNonTried_data()
{
    QTest::addColumn<qint64>("size");
    // The casts matter: << takes its type from the value, and Qt Test insists that it is the type
    // of the column. A plain 0 would be an int.
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("a disk") << qint64(2000398934016);
    QTest::newRow("largest") << maxOffset;
}

// Sizes up to the largest offset are made here, so a new map must cost the same whatever its size:
// a single range, or none when the size is 0, as a map holds no empty range.
void RescueMapTest::startsNonTried()
{
    QFETCH(qint64, size);
    const RescueMap map(size);
    QCOMPARE(map.size(), size);
    QCOMPARE(map.bytes(BlockState::nonTried), size);
    QCOMPARE(map.areas(BlockState::nonTried), size > 0 ? 1 : 0);
    QCOMPARE(map.rangeCount(), size > 0 ? 1u : 0u);
    for (BlockState state : allStates) {
        if (state != BlockState::nonTried) {
            QCOMPARE(map.bytes(state), 0);
            QCOMPARE(map.areas(state), 0);
        }
    }
    QCOMPARE(map.findForward(BlockState::nonTried, 0).has_value(), size > 0);
    // A search backward from the size itself must reach the last byte, because the offset given is
    // excluded.
    QCOMPARE(map.findBackward(BlockState::nonTried, size).has_value(), size > 0);
}

// The type of the exception is checked first, then its text, which must name the size that was
// refused.
void RescueMapTest::refusesANegativeSize()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, RescueMap(-1));
    try {
        RescueMap map(-512);
        // Reached only if the constructor did not throw. QFAIL records the failure and returns
        // from the test.
        QFAIL("A map of -512 bytes was made");
    } catch (const std::invalid_argument& error) {
        QVERIFY2(QByteArray(error.what()).contains("-512"), error.what());
    }
}

void RescueMapTest::buildsFromRanges_data()
{
    QTest::addColumn<QList<Mark>>("ranges");
    QTest::addColumn<QByteArray>("picture");
    QTest::newRow("none") << QList<Mark> {} << QByteArray();
    QTest::newRow("one") << QList<Mark> {{0, 3, '-'}} << QByteArray("---");
    QTest::newRow("every state") << QList<Mark> {{0, 1, '?'}, {1, 2, '*'}, {3, 1, '/'}, {4, 2, '-'},
        {6, 1, '+'}} << QByteArray("?**/--+");
    // The input has five ranges and the map must hold three: {0, 3, '+'}, {3, 1, '-'} and {4, 3,
    // '+'}.
    QTest::newRow("neighbours of the same state merge") << QList<Mark> {{0, 1, '+'}, {1, 2, '+'},
        {3, 1, '-'}, {4, 2, '+'}, {6, 1, '+'}} << QByteArray("+++-+++");
}

void RescueMapTest::buildsFromRanges()
{
    QFETCH(QList<Mark>, ranges);
    QFETCH(QByteArray, picture);
    std::vector<MapRange> list;
    for (const Mark& range : ranges)
        list.push_back({range.pos, range.size, stateOf(range.state)});
    RescueMap map = RescueMap::fromRanges(list);
    QVERIFY(agrees(map, picture));
    // It goes on as any other map.
    map.mark(0, 1, BlockState::badSector);
    // For the row "none" this mark lies outside the empty map and must be ignored; markPicture()
    // clips it to nothing in the same way. In the row "neighbours of the same state merge" it cuts
    // the first byte off a merged range and gives "-++-+++".
    markPicture(picture, 0, 1, '-');
    QVERIFY(agrees(map, picture));
}

void RescueMapTest::refusesRangesThatDoNotFollowEachOther_data()
{
    QTest::addColumn<QList<Mark>>("ranges");
    QTest::newRow("not from 0") << QList<Mark> {{1, 3, '+'}};
    QTest::newRow("a gap") << QList<Mark> {{0, 3, '+'}, {4, 1, '-'}};
    QTest::newRow("an overlap") << QList<Mark> {{0, 3, '+'}, {2, 1, '-'}};
    // The positions follow each other without a gap here, so the empty range is the only reason to
    // refuse the list.
    QTest::newRow("an empty range") << QList<Mark> {{0, 3, '+'}, {3, 0, '-'}, {3, 1, '?'}};
    QTest::newRow("a negative size") << QList<Mark> {{0, -3, '+'}};
    // 3 + maxOffset does not fit in a qint64, so the end of the second range has to be checked
    // without computing that sum.
    QTest::newRow("past the largest offset") << QList<Mark> {{0, 3, '+'}, {3, maxOffset, '-'}};
}

void RescueMapTest::refusesRangesThatDoNotFollowEachOther()
{
    QFETCH(QList<Mark>, ranges);
    std::vector<MapRange> list;
    for (const Mark& range : ranges)
        list.push_back({range.pos, range.size, stateOf(range.state)});
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, RescueMap::fromRanges(list));
}

void RescueMapTest::marks_data()
{
    QTest::addColumn<QList<Mark>>("marks");
    QTest::addColumn<QByteArray>("picture");

    // Every row starts from a map of 16 non-tried bytes.
    QTest::newRow("inside a range splits it in three")
        << QList<Mark> {{4, 4, '+'}} << QByteArray("????++++????????");
    QTest::newRow("at the start") << QList<Mark> {{0, 4, '+'}} << QByteArray("++++????????????");
    QTest::newRow("at the end") << QList<Mark> {{12, 4, '+'}} << QByteArray("????????????++++");
    QTest::newRow("the whole map") << QList<Mark> {{0, 16, '-'}} << QByteArray("----------------");
    QTest::newRow("merges with the left neighbour")
        << QList<Mark> {{0, 4, '+'}, {4, 4, '+'}} << QByteArray("++++++++????????");
    QTest::newRow("merges with the right neighbour")
        << QList<Mark> {{8, 4, '+'}, {4, 4, '+'}} << QByteArray("????++++++++????");
    QTest::newRow("merges with both neighbours")
        << QList<Mark> {{0, 4, '+'}, {8, 8, '+'}, {4, 4, '+'}} << QByteArray("++++++++++++++++");
    QTest::newRow("fills a gap between different states")
        << QList<Mark> {{0, 4, '+'}, {8, 8, '-'}, {4, 4, '*'}} << QByteArray("++++****--------");
    QTest::newRow("splits a range of another state")
        << QList<Mark> {{0, 16, '+'}, {6, 2, '-'}} << QByteArray("++++++--++++++++");
    QTest::newRow("over several ranges, cutting the outer ones") << QList<Mark> {
        {2, 2, '+'}, {6, 2, '-'}, {10, 2, '*'}, {3, 8, '/'}} << QByteArray("??+////////*????");
    // As in the row above, but the mark has the state of the range it cuts on the right, so bytes
    // 3 to 11 must become one range of 9 bytes instead of two neighbours.
    QTest::newRow("over several ranges, merging with an outer one") << QList<Mark> {
        {2, 2, '+'}, {6, 2, '-'}, {10, 2, '*'}, {3, 8, '*'}} << QByteArray("??+*********????");
    QTest::newRow("with the state it already has")
        << QList<Mark> {{0, 8, '+'}, {2, 4, '+'}} << QByteArray("++++++++????????");
    QTest::newRow("back to non-tried")
        << QList<Mark> {{0, 16, '+'}, {4, 8, '?'}} << QByteArray("++++????????++++");
    QTest::newRow("one byte") << QList<Mark> {{15, 1, '/'}} << QByteArray("??????????????\?/");
    QTest::newRow("the block pass: the left neighbour grows into the next range")
        << QList<Mark> {{0, 4, '+'}, {4, 2, '+'}, {6, 3, '+'}} << QByteArray("+++++++++???????");
    QTest::newRow("the left neighbour grows into a range of another state")
        << QList<Mark> {{0, 4, '+'}, {4, 12, '-'}, {4, 3, '+'}} << QByteArray("+++++++---------");
    // The last mark covers the '-' range exactly. It must vanish without leaving an empty range,
    // and its bytes go to the '+' range on its left.
    QTest::newRow("the left neighbour takes the whole next range") << QList<Mark> {
        {0, 4, '+'}, {4, 4, '-'}, {8, 8, '*'}, {4, 4, '+'}} << QByteArray("++++++++********");
    // As above, but the range after the vanished one is '+' too, so three ranges have to become
    // one.
    QTest::newRow("the left neighbour takes the whole next range and merges") << QList<Mark> {
        {0, 4, '+'}, {4, 4, '-'}, {8, 8, '+'}, {4, 4, '+'}} << QByteArray("++++++++++++++++");
    QTest::newRow("clipped before the start")
        << QList<Mark> {{-4, 8, '+'}} << QByteArray("++++????????????");
    QTest::newRow("clipped past the end")
        << QList<Mark> {{12, 10, '+'}} << QByteArray("????????????++++");
    QTest::newRow("clipped at both ends")
        << QList<Mark> {{-10, 40, '*'}} << QByteArray("****************");
    // 4 + maxOffset overflows, and a map that added the two first would get a negative end and
    // mark nothing.
    QTest::newRow("a size that overflows is clipped to the end")
        << QList<Mark> {{4, maxOffset, '+'}} << QByteArray("????++++++++++++");
    // The end is minOffset + maxOffset, which is -1, so this huge range still stops before byte 0.
    QTest::newRow("the largest range from the first offset")
        << QList<Mark> {{minOffset, maxOffset, '+'}} << QByteArray("????????????????");
    QTest::newRow("wholly past the end is ignored")
        << QList<Mark> {{16, 4, '+'}, {1000, 1, '-'}} << QByteArray("????????????????");
    QTest::newRow("wholly before the start is ignored")
        << QList<Mark> {{-8, 8, '+'}} << QByteArray("????????????????");
    QTest::newRow("an empty range is ignored")
        << QList<Mark> {{4, 0, '+'}} << QByteArray("????????????????");
    QTest::newRow("a negative size is ignored")
        << QList<Mark> {{8, -4, '+'}, {8, minOffset, '-'}} << QByteArray("????????????????");
}

// The marks are applied in the order of the row, and only the final map is compared. The size of
// 16 is the length of the pictures in the table.
void RescueMapTest::marks()
{
    QFETCH(QList<Mark>, marks);
    QFETCH(QByteArray, picture);
    RescueMap map(16);
    for (const Mark& mark : marks)
        map.mark(mark.pos, mark.size, stateOf(mark.state));
    QVERIFY(agrees(map, picture));
}

void RescueMapTest::agreesWithEveryByteOnRandomMarks_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("blockPass");
    QTest::addColumn<int>("longest"); // the longest mark anywhere; 0: a quarter of the map
    // Random ranges anywhere, some of them past the ends or empty.
    QTest::newRow("anywhere, seed 1") << 1u << qint64(3000) << false << 0;
    QTest::newRow("anywhere, seed 2") << 2u << qint64(777) << false << 0;
    QTest::newRow("anywhere, seed 3") << 3u << qint64(64) << false << 0;
    // Blocks marked one after the other, mostly rescued, as the block pass does, then ranges
    // anywhere as the later passes do.
    QTest::newRow("block pass, seed 4") << 4u << qint64(3000) << true << 0;
    QTest::newRow("block pass, seed 5") << 5u << qint64(1001) << true << 0;
    // Short marks over a map of several chunks of ranges, which fill, split and empty.
    QTest::newRow("many ranges, seed 6")
        << 6u << qint64(3 * RescueMap::rangesPerChunk + 100) << false << 3;
    QTest::newRow("many ranges, block pass, seed 7")
        << 7u << qint64(4 * RescueMap::rangesPerChunk) << true << 8;
}

void RescueMapTest::agreesWithEveryByteOnRandomMarks()
{
    QFETCH(quint32, seed);
    QFETCH(qint64, size);
    QFETCH(bool, blockPass);
    QFETCH(int, longest);
    // The default depends on the size of the row: 3000 bytes give marks of up to 751 bytes, 64
    // bytes give marks of up to 17.
    if (longest == 0)
        longest = int(size) / 4 + 1;
    // A fixed seed gives the same marks in each run, so a failure can be repeated from the seed
    // and the round in the message.
    QRandomGenerator random(seed);
    const auto randomState = [&] { return letter(allStates[random.bounded(5)]); };

    RescueMap map(size);
    QByteArray picture(size, '?');
    qint64 next = 0;
    for (int round = 0; round < 3000; ++round) {
        qint64 pos;
        qint64 length;
        char state;
        if (blockPass && next < size) {
            pos = next;
            // Rows with the default longest get blocks of 1 to 40 bytes. The row that sets its own
            // gets blocks of 1 or 2 bytes, which leave many more ranges in the map.
            length = 1 + random.bounded(longest == int(size) / 4 + 1 ? 40 : 2);
            // About eight blocks in ten are finished, so the last range often grows instead of a
            // new one being added.
            state = random.bounded(10) < 8 ? '+' : '*';
            next += length;
        } else {
            pos = random.bounded(-20, int(size) + 20);
            // One length in ten is 0 to -4 and must change nothing; the others run from 1 to
            // longest. The position above starts up to 20 bytes before the map or up to 19 past
            // its end, so marks are clipped at both ends.
            length = random.bounded(10) == 0 ? -random.bounded(5) : random.bounded(1, longest + 1);
            state = randomState();
        }
        map.mark(pos, length, stateOf(state));
        markPicture(picture, pos, length, state);
        QVERIFY2(agrees(map, picture),
            qPrintable(QStringLiteral("after marking %1 bytes at %2 '%3' in round %4")
                           .arg(length)
                           .arg(pos)
                           .arg(state)
                           .arg(round)));

        const char wanted = randomState();
        // Runs from -2 to size + 1, so the searches also start outside the map, on both sides.
        const qint64 from = random.bounded(-2, int(size) + 2);
        QCOMPARE(describe(map.findForward(stateOf(wanted), from)),
            describe(findForwardIn(picture, wanted, from)));
        QCOMPARE(describe(map.findBackward(stateOf(wanted), from)),
            describe(findBackwardIn(picture, wanted, from)));
        // rangeAt() throws for an offset outside the map, so this one is drawn from 0 to size - 1.
        // That needs a size above 0, which the rows all have.
        const qint64 inside = random.bounded(size);
        QCOMPARE(describe(map.rangeAt(inside)), describe(rangeIn(picture, inside)));
    }
}

void RescueMapTest::findsForward_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<char>("state");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<std::optional<MapRange>>("found");
    const QByteArray picture("??++??++--");
    // Spells out the optional, because a bare MapRange in the row would not have the type of the
    // column.
    const auto rescued = [](qint64 pos, qint64 size) {
        return std::optional<MapRange>(MapRange {pos, size, BlockState::finished});
    };
    QTest::newRow("from the start") << picture << '+' << qint64(0) << rescued(2, 2);
    QTest::newRow("from before the start") << picture << '+' << qint64(-5) << rescued(2, 2);
    QTest::newRow("from the first byte of a range") << picture << '+' << qint64(2) << rescued(2, 2);
    // Bytes 2 and 3 are '+'. The search starts at 3, so the result is the single byte at 3 and not
    // the whole range.
    QTest::newRow("from inside a range: its rest") << picture << '+' << qint64(3) << rescued(3, 1);
    QTest::newRow("from just after a range") << picture << '+' << qint64(4) << rescued(6, 2);
    QTest::newRow("from just after the last range")
        << picture << '+' << qint64(8) << std::optional<MapRange>();
    QTest::newRow("from past the end") << picture << '+' << qint64(20) << std::optional<MapRange>();
    QTest::newRow("a state that is not there")
        << picture << '/' << qint64(0) << std::optional<MapRange>();
    QTest::newRow("the last range")
        << picture << '-' << qint64(0)
        << std::optional<MapRange>(MapRange {8, 2, BlockState::badSector});
    QTest::newRow("in an empty map")
        << QByteArray() << '?' << qint64(0) << std::optional<MapRange>();
}

void RescueMapTest::findsForward()
{
    QFETCH(QByteArray, picture);
    QFETCH(char, state);
    QFETCH(qint64, from);
    QFETCH(std::optional<MapRange>, found);
    // The map is built by mapOf(), hence by marks, and both sides are compared as text; two empty
    // results are both "nothing".
    QCOMPARE(describe(mapOf(picture).findForward(stateOf(state), from)), describe(found));
}

void RescueMapTest::findsBackward_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<char>("state");
    QTest::addColumn<qint64>("before");
    QTest::addColumn<std::optional<MapRange>>("found");
    const QByteArray picture("??++??++--");
    const auto rescued = [](qint64 pos, qint64 size) {
        return std::optional<MapRange>(MapRange {pos, size, BlockState::finished});
    };
    QTest::newRow("before the end") << picture << '+' << qint64(10) << rescued(6, 2);
    QTest::newRow("before past the end") << picture << '+' << qint64(100) << rescued(6, 2);
    QTest::newRow("before the end of a range") << picture << '+' << qint64(8) << rescued(6, 2);
    // Byte 7 is '+' but is excluded, so what is left of the range {6, 2} is its first byte.
    QTest::newRow("before inside a range: its first part")
        << picture << '+' << qint64(7) << rescued(6, 1);
    // The range at 6 has no byte below 6, so the search goes on past it to the '+' range at 2.
    QTest::newRow("before the start of a range: the one before")
        << picture << '+' << qint64(6) << rescued(2, 2);
    QTest::newRow("before the first range")
        << picture << '+' << qint64(2) << std::optional<MapRange>();
    QTest::newRow("before the start") << picture << '?' << qint64(0) << std::optional<MapRange>();
    QTest::newRow("before a negative offset")
        << picture << '?' << qint64(-3) << std::optional<MapRange>();
    QTest::newRow("the first range")
        << picture << '?' << qint64(3)
        << std::optional<MapRange>(MapRange {0, 2, BlockState::nonTried});
    QTest::newRow("a state that is not there")
        << picture << '*' << qint64(10) << std::optional<MapRange>();
    QTest::newRow("in an empty map")
        << QByteArray() << '?' << qint64(10) << std::optional<MapRange>();
}

void RescueMapTest::findsBackward()
{
    QFETCH(QByteArray, picture);
    QFETCH(char, state);
    QFETCH(qint64, before);
    QFETCH(std::optional<MapRange>, found);
    QCOMPARE(describe(mapOf(picture).findBackward(stateOf(state), before)), describe(found));
}

void RescueMapTest::tellsTheRangeAtAnOffset_data()
{
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<std::optional<MapRange>>("range");
    // In the map ??++++-- of these rows.
    QTest::newRow("first byte") << qint64(0)
                                << std::optional<MapRange>(MapRange {0, 2, BlockState::nonTried});
    QTest::newRow("first byte of a range")
        << qint64(2) << std::optional<MapRange>(MapRange {2, 4, BlockState::finished});
    QTest::newRow("inside a range: the whole range")
        << qint64(4) << std::optional<MapRange>(MapRange {2, 4, BlockState::finished});
    QTest::newRow("last byte") << qint64(7)
                               << std::optional<MapRange>(MapRange {6, 2, BlockState::badSector});
    QTest::newRow("the end is outside") << qint64(8) << std::optional<MapRange>();
    QTest::newRow("a negative offset is outside") << qint64(-1) << std::optional<MapRange>();
}

// An empty optional in the row means that rangeAt() must throw std::out_of_range; any other value
// is the range it must return.
void RescueMapTest::tellsTheRangeAtAnOffset()
{
    QFETCH(qint64, pos);
    QFETCH(std::optional<MapRange>, range);
    const RescueMap map = mapOf("??++++--");
    if (range) {
        QCOMPARE(describe(map.rangeAt(pos)), describe(range));
        return;
    }
    try {
        map.rangeAt(pos);
        QFAIL("rangeAt took an offset outside the map");
    } catch (const std::out_of_range& error) {
        // The message must contain the refused offset, for example "8" or "-1".
        QVERIFY2(QByteArray(error.what()).contains(QByteArray::number(pos)), error.what());
    }
}

void RescueMapTest::visitsTheRangesInAnInterval_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<QList<qint64>>("positions");
    // In the map ??++++--?? of these rows.
    QTest::newRow("everything") << qint64(0) << qint64(10) << QList<qint64> {0, 2, 6, 8};
    // The interval [3, 4) holds one byte, yet the range visited is the whole {2, 4}: it is handed
    // over as the map holds it, not cut to the interval.
    QTest::newRow("a part of one range, unclipped") << qint64(3) << qint64(4) << QList<qint64> {2};
    QTest::newRow("parts of two ranges") << qint64(5) << qint64(7) << QList<qint64> {2, 6};
    // The end of the interval is excluded, so the range that starts at 6 is not visited.
    QTest::newRow("up to the start of a range") << qint64(0) << qint64(6) << QList<qint64> {0, 2};
    QTest::newRow("from before the start") << qint64(-5) << qint64(1) << QList<qint64> {0};
    QTest::newRow("nothing") << qint64(4) << qint64(4) << QList<qint64> {};
    QTest::newRow("past the end") << qint64(10) << qint64(20) << QList<qint64> {};
}

void RescueMapTest::visitsTheRangesInAnInterval()
{
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(QList<qint64>, positions);
    const RescueMap map = mapOf("??++++--??");
    QList<qint64> visited;
    // QCOMPARE returns from the lambda only, so a mismatch does not end the walk. It leaves that
    // position out of visited, and the comparison after the walk then fails as well.
    map.forEachIn(from, to, [&](const MapRange& range) {
        QCOMPARE(range, map.rangeAt(range.pos));
        visited << range.pos;
    });
    QCOMPARE(visited, positions);
}

void RescueMapTest::visitsTheRangesFromAnOffset_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<int>("wanted"); // ranges visit asks for before it returns false
    QTest::addColumn<QList<qint64>>("positions");
    // In the map ??++++--?? of these rows.
    QTest::newRow("everything") << qint64(0) << 10 << QList<qint64> {0, 2, 6, 8};
    QTest::newRow("from inside a range, unclipped") << qint64(3) << 10 << QList<qint64> {2, 6, 8};
    QTest::newRow("stopped after two") << qint64(1) << 2 << QList<qint64> {0, 2};
    // Offset 7 lies in the range at 6. The first call returns 1 < 1, which is false, and the walk
    // must end there.
    QTest::newRow("stopped at the first") << qint64(7) << 1 << QList<qint64> {6};
    QTest::newRow("from before the start") << qint64(-5) << 1 << QList<qint64> {0};
    QTest::newRow("past the end") << qint64(10) << 10 << QList<qint64> {};
}

void RescueMapTest::visitsTheRangesFromAnOffset()
{
    QFETCH(qint64, from);
    QFETCH(int, wanted);
    QFETCH(QList<qint64>, positions);
    const RescueMap map = mapOf("??++++--??");
    QList<qint64> visited;
    map.visitFrom(from, [&](const MapRange& range) {
        // QCOMPARE contains a return without a value, which does not compile in a lambda that
        // returns bool. The inner lambda gives it a void function to return from.
        [&] { QCOMPARE(range, map.rangeAt(range.pos)); }();
        visited << range.pos;
        return visited.size() < wanted;
    });
    QCOMPARE(visited, positions);
}

void RescueMapTest::comparesMaps()
{
    // Equal maps built by different marks are equal; a difference of one byte shows.
    RescueMap byBlocks(12);
    // Four marks of 2 bytes cover bytes 0 to 7, the same as the single mark on the other map.
    // Equality must depend on the merged ranges and not on how they came about.
    for (qint64 pos = 0; pos < 8; pos += 2)
        byBlocks.mark(pos, 2, BlockState::finished);
    RescueMap atOnce(12);
    atOnce.mark(0, 8, BlockState::finished);
    QVERIFY(byBlocks == atOnce);
    atOnce.mark(8, 1, BlockState::badSector);
    QVERIFY(!(byBlocks == atOnce));
    // Both maps are wholly non-tried and differ in size alone.
    QVERIFY(!(RescueMap(12) == RescueMap(13)));
}

QTEST_APPLESS_MAIN(RescueMapTest)
void RescueMapTest::keepsItsCellsInStepWithTheMap_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<qint64>("size");
    QTest::newRow("cells of one byte") << 7u << qint64(1000);
    // One byte less than maxCount cells of 6 bytes, so that cells of 6 bytes still reach the end
    // and the last one is short.
    QTest::newRow("cells of 6 bytes, the last of 5") << 8u << qint64(MapCells::maxCount) * 6 - 1;
    QTest::newRow("a 2 TB disk") << 9u << qint64(2000398934016);
}

// The summary a map keeps as it is marked must be the one made from it anew, and the span of
// changed cells must hold every cell a mark changed.
void RescueMapTest::keepsItsCellsInStepWithTheMap()
{
    QFETCH(quint32, seed);
    QFETCH(qint64, size);
    QRandomGenerator random(seed);
    RescueMap map(size);
    // The summary is kept only from this call on; cells() is checked before it is used.
    map.keepCells();
    QVERIFY(map.cells());
    QCOMPARE(map.cells()->size(), size);
    QVERIFY(map.cells()->count() <= MapCells::maxCount);
    // Nothing has been cleared yet, so a fresh summary must report all its cells as changed.
    QCOMPARE(map.cells()->firstChanged(), 0);
    QCOMPARE(map.cells()->endChanged(), map.cells()->count());
    const qint64 cellBytes = map.cells()->cellBytes();
    // Compares size, layout and contents but not the span of changed cells, which may differ
    // between a summary kept through many marks and one just made.
    const auto sameCells = [](const MapCells& kept, const MapCells& made) {
        if (kept.size() != made.size() || kept.cellBytes() != made.cellBytes()
            || kept.count() != made.count())
            return false;
        for (int cell = 0; cell < kept.count(); ++cell) {
            if (kept.cell(cell) != made.cell(cell))
                return false;
        }
        return true;
    };
    qint64 next = 0;
    // The last round is 149, which is not a multiple of 4, so the check against a new summary
    // names it separately. Without that the final state would go unchecked.
    constexpr int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        qint64 pos;
        qint64 length;
        BlockState state;
        // Even rounds go on with the block pass until it reaches the end of the map; odd rounds,
        // and the even ones after that, mark anywhere.
        if (round % 2 == 0 && next < size) {
            // One block after another, as the block pass marks.
            pos = next;
            // From 1 byte to three cells long, so that a mark may stay inside a cell, cross a
            // border or cover whole cells.
            length = 1 + static_cast<qint64>(random.bounded(3 * cellBytes));
            state = random.bounded(10) < 8 ? BlockState::finished : BlockState::nonTrimmed;
            next += length;
        } else {
            pos = static_cast<qint64>(random.generateDouble() * static_cast<double>(size));
            // Up to an eighth of the map: 1 to 125 bytes for the map of 1000. A mark that starts
            // near the end may reach past it and is clipped by the map.
            length = 1 + static_cast<qint64>(random.generateDouble() * (size / 8));
            state = allStates[random.bounded(5)];
        }
        // Has to be a copy taken before the mark. The changed span is then cleared, so that after
        // mark() it tells of this one mark and not of earlier rounds.
        const MapCells before = *map.cells();
        map.clearChangedCells();
        map.mark(pos, length, state);
        // A reference to the map's own summary, so it shows the state after the mark just made.
        const MapCells& after = *map.cells();
        // Made anew every few rounds: a summary of 65,536 cells takes a while to make.
        QVERIFY2((round % 4 != 0 && round != rounds - 1) || sameCells(after, MapCells(map)),
            qPrintable(QStringLiteral("after marking %1 bytes at %2 in round %3")
                           .arg(length)
                           .arg(pos)
                           .arg(round)));
        // Only one direction is checked: a changed cell must lie in the span, but the span may
        // also hold cells that did not change.
        for (int cell = 0; cell < after.count(); ++cell) {
            if (before.cell(cell) != after.cell(cell))
                QVERIFY2(cell >= after.firstChanged() && cell < after.endChanged(),
                    qPrintable(QStringLiteral("cell %1 changed outside [%2, %3) in round %4")
                                   .arg(cell)
                                   .arg(after.firstChanged())
                                   .arg(after.endChanged())
                                   .arg(round)));
        }
        // Every cell's bytes add up to the cell's size, and the states to the map's totals.
        MapCells::Bytes totals {};
        // Adds up the bytes of each state over the cells. The index s is the numeric value of the
        // BlockState, as the comparison with map.bytes() below relies on.
        for (int cell = 0; cell < after.count(); ++cell) {
            for (std::size_t s = 0; s < blockStateCount; ++s)
                totals[s] += after.cell(cell)[s];
        }
        for (BlockState each : allStates)
            QCOMPARE(totals[static_cast<std::size_t>(each)], map.bytes(each));
    }

    // A copy keeps cells of its own: marking it leaves the original's as they were.
    RescueMap copy = map;
    copy.mark(0, size, BlockState::badSector);
    QVERIFY(sameCells(*map.cells(), MapCells(map)));
    QVERIFY(sameCells(*copy.cells(), MapCells(copy)));
    // The whole copy is bad, so its first cell must hold nothing else. The minimum allows for a
    // map smaller than one cell.
    QCOMPARE(copy.cells()->cell(0)[static_cast<std::size_t>(BlockState::badSector)],
        std::min(size, cellBytes));
}

namespace {

// A picture of count runs of two bytes, rescued and bad by turns.
QByteArray stripes(qint64 count)
{
    // stripes(3) is "++--++". Neighbours differ, so nothing merges, and a map of the picture has
    // exactly count ranges over 2 * count bytes.
    QByteArray picture;
    for (qint64 k = 0; k < count; ++k)
        picture += k % 2 == 0 ? "++" : "--";
    return picture;
}

} // namespace

void RescueMapTest::keepsManyRangesInStepWithEveryByte_data()
{
    // Every row starts from stripes of 2-byte ranges, several chunks of them: chunk is the bytes
    // of a chunk's worth of ranges (the chunks of a map read in order are full).
    const qint64 chunk = 2 * qint64(RescueMap::rangesPerChunk);
    // Three chunks' worth of ranges and 10 more, so a map read in order ends in a chunk that is
    // nearly empty.
    const qint64 count = 3 * qint64(RescueMap::rangesPerChunk) + 10;
    QTest::addColumn<qint64>("count");
    QTest::addColumn<bool>("read"); // built as a map is read, else by marks
    QTest::addColumn<QList<Mark>>("marks");
    // Adds each case twice, since reading and marking may spread the same ranges over the chunks
    // differently. The borders named in the rows are those of full chunks.
    const auto row = [&](const char* name, const QList<Mark>& marks) {
        QTest::addRow("%s, read", name) << count << true << marks;
        QTest::addRow("%s, marked", name) << count << false << marks;
    };
    // Takes the last byte of the first chunk's last range and the first byte of the range after
    // it, so one new range has to be made out of pieces from two chunks.
    row("a byte on each side of the first chunks' border", {{chunk - 1, 2, '?'}});
    row("two more ranges in a full chunk", {{101, 1, '?'}});
    row("the last range of a chunk", {{chunk - 2, 2, '*'}});
    row("the first range of a chunk", {{chunk, 2, '*'}});
    // Starts 5 bytes before the second chunk and ends 5 bytes after it. As 5 is odd and the
    // stripes are 2 bytes wide, a stripe is cut in half at either end.
    row("over a whole chunk and into its neighbours", {{chunk - 5, chunk + 10, '?'}});
    row("a chunk's ranges all merged into one", {{chunk, chunk, '+'}});
    row("a chunk's ranges merged with the neighbours'", {{chunk - 1, chunk + 2, '-'}});
    row("the whole map", {{0, 2 * count, '/'}});
    // Leaves one byte of the first stripe and one of the last, so three ranges must remain of all
    // of them.
    row("the whole map but its ends", {{1, 2 * count - 2, '/'}});
    QList<Mark> split;
    // Steps of 4 bytes meet the second byte of each '+' stripe: "++--" becomes "+?--", one range
    // more per mark, so the chunks keep growing.
    for (qint64 at = 1; at < 2 * count; at += 4)
        split.append({at, 1, '?'});
    row("a range more in every range, forwards", split);
    // The same marks from the end to the start, so the ranges are added in front of those already
    // split rather than after them.
    std::reverse(split.begin(), split.end());
    row("a range more in every range, backwards", split);
    QList<Mark> emptied;
    // Steps of 4 bytes take every second stripe, beginning with the chunk's second. A "--" between
    // two '+' stripes joins them when it is marked '+', which leaves two ranges fewer.
    for (qint64 at = chunk + 2; at < 2 * chunk; at += 4)
        emptied.append({at, 2, '+'});
    row("a chunk merged range by range until it is nearly empty", emptied);
    QList<Mark> blocks;
    // 2 * count leaves 2 over when divided by 3, so the last block reaches one byte past the end
    // and is clipped.
    for (qint64 at = 0; at < 2 * count; at += 3)
        blocks.append({at, 3, '?'});
    row("blocks of three bytes one after the other", blocks);
    QList<Mark> both;
    for (qint64 at = 1; at < 2 * count; at += 4)
        both.append({at, 1, '?'});
    // Marks 5 bytes and skips 2, over ranges that the marks above have already split, so the map
    // first grows and then shrinks.
    for (qint64 at = 0; at < 2 * count; at += 7)
        both.append({at, 5, '+'});
    row("split everywhere, then merged everywhere", both);
}

void RescueMapTest::keepsManyRangesInStepWithEveryByte()
{
    QFETCH(qint64, count);
    QFETCH(bool, read);
    QFETCH(QList<Mark>, marks);
    QByteArray picture = stripes(count);
    // fromRanges() takes the runs as a finished list, while mapOf() marks them one by one on a
    // non-tried map. Both must give the same map before the marks of the row begin.
    RescueMap map = read ? RescueMap::fromRanges(runsOf(picture)) : mapOf(picture);
    QVERIFY(agrees(map, picture));
    int done = 0;
    // The map and the picture are both marked before a check may be skipped, so they stay in step
    // and a later check still finds an earlier error.
    for (const Mark& mark : marks) {
        map.mark(mark.pos, mark.size, stateOf(mark.state));
        markPicture(picture, mark.pos, mark.size, mark.state);
        ++done;
        // Every mark of a short list, every tenth of a long one (each check walks the map).
        if (marks.size() > 20 && done % 10 != 0 && done != marks.size())
            continue;
        QVERIFY2(agrees(map, picture),
            qPrintable(QStringLiteral("after marking %1 bytes at %2 '%3'")
                           .arg(mark.size)
                           .arg(mark.pos)
                           .arg(QLatin1Char(mark.state))));
    }
    // Searches cross the chunks' borders both ways.
    for (qint64 from = 0; from <= picture.size(); from += 97) {
        // Each offset is tried with each state, including those the map does not hold, where a
        // search has to pass all the chunks and find nothing.
        for (const BlockState state : allStates) {
            QCOMPARE(describe(map.findForward(state, from)),
                describe(findForwardIn(picture, letter(state), from)));
            QCOMPARE(describe(map.findBackward(state, from)),
                describe(findBackwardIn(picture, letter(state), from)));
        }
        // from may equal the size, where a search is allowed but rangeAt() would throw.
        if (from < picture.size())
            QCOMPARE(describe(map.rangeAt(from)), describe(rangeIn(picture, from)));
    }
    // A copy is the same map, and goes its own way.
    RescueMap copy = map;
    QVERIFY(copy == map);
    copy.mark(picture.size() / 2, 1, BlockState::nonTrimmed);
    // From here on the picture describes the copy and no longer the map.
    markPicture(picture, picture.size() / 2, 1, '*');
    QVERIFY(agrees(copy, picture));
    // The copy equals the original only if the byte in the middle was already non-trimmed, in
    // which case marking it changed nothing.
    QCOMPARE(copy == map, map.rangeAt(picture.size() / 2).state == BlockState::nonTrimmed);
}

// append() adds ranges at the end of a map that starts empty, so here the size grows with the
// ranges instead of being fixed at the start.
void RescueMapTest::appendsRanges()
{
    RescueMap map;
    map.append(3, BlockState::finished);
    map.append(2, BlockState::finished); // merges
    map.append(1, BlockState::badSector);
    QVERIFY(agrees(map, "+++++-"));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, map.append(0, BlockState::nonTried));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, map.append(-1, BlockState::nonTried));
    // The map has 6 bytes by now, and 6 + maxOffset does not fit in a qint64.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, map.append(maxOffset, BlockState::nonTried));
    // A refused append must leave the ranges, the size and the totals as they were.
    QVERIFY(agrees(map, "+++++-"));

    // A summary kept while the map grows is cut anew for its size.
    map.keepCells();
    map.append(3, BlockState::nonTried);
    QCOMPARE(map.cells()->size(), qint64(9));
    QVERIFY(*map.cells() == MapCells(map));

    // Past a full chunk the ranges go on in the next one.
    RescueMap many;
    QByteArray picture;
    // Two chunks' worth of ranges and one more. The states alternate, so nothing merges, and the
    // sizes go 1, 2, 3 and round again, so a position mixed up between chunks would show.
    for (std::size_t k = 0; k < 2 * RescueMap::rangesPerChunk + 1; ++k) {
        const char state = "+-"[k % 2];
        many.append(1 + qint64(k % 3), stateOf(state));
        picture += QByteArray(1 + qint64(k % 3), state);
    }
    QVERIFY(agrees(many, picture));
}

void RescueMapTest::leavesAMapMovedFromEmpty()
{
    RescueMap map(100);
    map.mark(10, 10, BlockState::finished);
    RescueMap taken = std::move(map);
    // The ranges and the totals must arrive complete: 10 non-tried bytes, 10 finished and 80
    // non-tried.
    QVERIFY(agrees(taken, QByteArray(10, '?') + QByteArray(10, '+') + QByteArray(80, '?')));
    // The language alone does not promise what a moved-from object holds. RescueMap is held to
    // more: it must be a proper empty map, with size 0, no ranges and totals of 0.
    QVERIFY(agrees(map, QByteArray())); // NOLINT(bugprone-use-after-move): what it leaves
    // Moves back into the map that was emptied above, so a moved-from map must also be fit to be
    // assigned to.
    map = std::move(taken);
    QCOMPARE(map.size(), qint64(100));
    QCOMPARE(taken.size(), qint64(0)); // NOLINT(bugprone-use-after-move)
}

#include "tst_rescue_map.moc"
