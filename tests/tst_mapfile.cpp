/*
 * Checks that rescue maps survive the trip between memory and ddrescue's text form, and that
 * saving one never costs the user an existing file. Maps are built from fixed marks, seeded random
 * marks or stripes, turned into text by mapfile::format and back by mapfile::parse, then compared
 * as objects or as short strings such as "+512 ?10". Bad input comes from data tables that also
 * hold the expected error sentence and line. The file tests work in a temporary folder of their
 * own and list it afterwards, so that a leftover file shows. They cover read, save and saveDomain,
 * with failures provoked through missing folders, folders in the way and a file size limit.
 */
#include "disk_identity_lines.h"
#include "io_error.h"
#include "mapfile.h"
#include "file_size_limit.h"
#include "temporary_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

// The letters below are ddrescue's, as its manual gives them; the tests keep their own copy so
// that a wrong letter in the reader or the writer shows.

namespace {

// The largest size and the largest position a map can have, 2^63 - 1. Rows built on it sit at the
// edge where one more byte no longer fits a signed 64-bit offset.
constexpr qint64 maxOffset = std::numeric_limits<qint64>::max();

// The enumerator's number is the index into the string, so this relies on the states being
// numbered 0 to 4 in just this order. If BlockState is reordered, the string has to follow, or the
// expected range strings below stop matching.
char stateLetter(BlockState state)
{
    return "?*/-+"[static_cast<int>(state)];
}

// Works like stateLetter(), but for the seven phases of the status line. F and G exist only here,
// and + is number 6 instead of 4, so the two strings are not interchangeable.
char phaseLetter(RescuePhase phase)
{
    return "?*/-FG+"[static_cast<int>(phase)];
}

// The inverse of phaseLetter(), and its string has to stay in the same order. indexOf() gives -1
// for a letter that is not there, which would be cast to a phase that does not exist, so callers
// must pass one of the seven.
RescuePhase phaseOf(char letter)
{
    return static_cast<RescuePhase>(QByteArray("?*/-FG+").indexOf(letter));
}

// The ranges of a map as "+1142784 -512 ?294912": each state's letter and size, in order.
QString rangesOf(const RescueMap& map)
{
    // Positions can be left out because the ranges lie end to end from 0: "+512 -16" can only mean
    // 0 to 512 and 512 to 528. An empty map gives an empty string.
    QStringList parts;
    for (const MapRange& range : map.ranges())
        parts << QLatin1Char(stateLetter(range.state)) + QString::number(range.size);
    return parts.join(QLatin1Char(' '));
}

// QCOMPARE can print a QStringList when two lists differ, which makes a failing comment list
// readable.
QStringList toQt(const std::vector<std::string>& lines)
{
    QStringList list;
    for (const std::string& line : lines)
        list << QString::fromStdString(line);
    return list;
}

// Line breaks inside an entry are kept, which the row with comments of several lines depends on:
// splitting them is left to the writer.
std::vector<std::string> fromQt(const QStringList& lines)
{
    std::vector<std::string> list;
    for (const QString& line : lines)
        list.push_back(line.toStdString());
    return list;
}

// A map marked at random, some of it in every state.
RescueMap randomMap(quint32 seed, qint64 size, int marks)
{
    // The seed is fixed by the caller, so a row builds the same map on each run and a failure can
    // be repeated.
    QRandomGenerator random(seed);
    RescueMap map(size);
    // With a size of 0 no mark is made at all, since an empty map has no position to mark.
    for (int i = 0; i < marks && size > 0; ++i) {
        // bounded(1.0) gives a value from 0 up to but not including 1, so pos stays below size.
        // Going through double also reaches positions far beyond 32 bits.
        const qint64 pos = static_cast<qint64>(random.bounded(1.0) * double(size));
        // The length runs from 1 to size / 50 + 1 and is never 0. For a size of 100 the factor is
        // 3, which gives lengths of 1, 2 or 3 bytes.
        const qint64 length = 1 + static_cast<qint64>(random.bounded(1.0) * double(size / 50 + 1));
        // 0 to 4 covers the five states, nonTried among them, so a later mark can also undo an
        // earlier one.
        map.mark(pos, length, static_cast<BlockState>(random.bounded(5)));
    }
    return map;
}

// Sets the map only. The position, status and pass keep the defaults of Mapfile, which the text of
// an empty Mapfile further down shows to be 0, ? and 1.
Mapfile mapfileOf(RescueMap map)
{
    Mapfile mapfile;
    mapfile.map = std::move(map);
    return mapfile;
}

// A map of count blocks of blockSize bytes, no two neighbours in the same state.
RescueMap stripedMap(qint64 count, qint64 blockSize)
{
    // Because i % 5 changes with each step, fromRanges() finds no neighbours to merge and the map
    // keeps count ranges. Three blocks of 512 bytes give "?512 *512 /512".
    std::vector<MapRange> ranges;
    for (qint64 i = 0; i < count; ++i)
        ranges.push_back({i * blockSize, blockSize, static_cast<BlockState>(i % 5)});
    return RescueMap::fromRanges(ranges);
}

Mapfile exampleMapfile()
{
    // The map of the example in ddrescue's manual.
    Mapfile mapfile = mapfileOf(RescueMap(0x168000));
    // The four marks join end to end up to 0x120000, where 0x118200 + 0x7E00 ends. The remaining
    // 0x48000 bytes are never marked and stay nonTried, so the map has five ranges.
    mapfile.map.mark(0, 0x117000, BlockState::finished);
    mapfile.map.mark(0x117000, 0x200, BlockState::badSector);
    mapfile.map.mark(0x117200, 0x1000, BlockState::nonScraped);
    mapfile.map.mark(0x118200, 0x7E00, BlockState::nonTrimmed);
    // The position is where the untried part begins, so it lies inside the map and format()
    // accepts it.
    mapfile.currentPos = 0x120000;
    return mapfile;
}

// Ranges given as pos, size, pos, size, ...
std::vector<ByteRange> rangesFrom(const QList<qint64>& posAndSize)
{
    // Nothing is checked or tidied here: empty, negative and overlapping pairs pass through
    // unchanged, because the domain tests need to hand exactly those to saveDomain().
    std::vector<ByteRange> ranges;
    // The bound i + 1 keeps the second access inside the list. A last value without a partner
    // would be dropped.
    for (qsizetype i = 0; i + 1 < posAndSize.size(); i += 2)
        ranges.push_back({posAndSize.at(i), posAndSize.at(i + 1)});
    return ranges;
}

QString sentenceOf(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}


} // namespace

// Lets the test table carry a RescuePhase. The macro specialises a template of Qt's in the global
// namespace, so it has to stand outside the unnamed namespace, and before the first addColumn or
// QFETCH with this type.
Q_DECLARE_METATYPE(RescuePhase)

class MapfileTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the private slots in the order they are declared. A slot whose name ends in
    // _data fills the table for the slot of the same name without the ending, which then runs once
    // for each row; rename both or the rows are lost.
    void writesDdrescueLayout();
    void readsGoodMaps_data();
    void readsGoodMaps();
    void readsEveryStatus_data();
    void readsEveryStatus();
    void refusesBadMaps_data();
    void refusesBadMaps();
    void readsWhatItWrites_data();
    void readsWhatItWrites();
    void refusesToWriteAnImpossibleStatus_data();
    void refusesToWriteAnImpossibleStatus();
    void handlesAMillionRanges();
    void readsAFile();
    void namesTheFileInReadErrors_data();
    void namesTheFileInReadErrors();
    void savesExactlyTheText();
    void savesAMapHeldElsewhereInPieces();
    void keepsTheDiskIdentity_data();
    void keepsTheDiskIdentity();
    void readsTheDiskIdentityAmongOtherLines();
    void leavesTheFilesBesideItAlone_data();
    void leavesTheFilesBesideItAlone();
    void keepsThePermissionsOfTheOldFile();
    void reportsAMissingFolder();
    void keepsTheOldFileWhenWritingFails();
    void leavesAFolderInTheWayAlone();
    void savesADomain_data();
    void savesADomain();
    void writesTheDomainInDdrescueLayout();
    void refusesABadDomain_data();
    void refusesABadDomain();
};

// Compares whole texts byte for byte, so that a change in spacing, letter case or order of the
// lines is caught even if parse() would still accept the result.
void MapfileTest::writesDdrescueLayout()
{
    Mapfile mapfile = exampleMapfile();
    // The comments are expected after the line that names the creator and before the column
    // headings, each with "# " put in front and its inner spaces kept.
    mapfile.comments = {"Command line: ombrix /dev/fd0", "Start time:   2015-07-21 09:37:44"};
    QCOMPARE(QByteArray::fromStdString(mapfile::format(mapfile)),
        QByteArray("# Mapfile. Created by Ombrix version 0.90\n"
                   "# Command line: ombrix /dev/fd0\n"
                   "# Start time:   2015-07-21 09:37:44\n"
                   "# current_pos  current_status  current_pass\n"
                   "0x00120000     ?               1\n"
                   "#      pos        size  status\n"
                   "0x00000000  0x00117000  +\n"
                   "0x00117000  0x00000200  -\n"
                   "0x00117200  0x00001000  /\n"
                   "0x00118200  0x00007E00  *\n"
                   "0x00120000  0x00048000  ?\n"));

    // Numbers wider than 8 digits keep all their digits; an empty map has no range line.
    Mapfile large = mapfileOf(RescueMap(maxOffset));
    // One marked byte splits the map in three: the mark ends at 0x123456789B, and the largest
    // offset less that leaves 0x7FFFFFEDCBA98764 bytes for the last range.
    large.map.mark(0x123456789A, 1, BlockState::finished);
    // A position equal to the size of the map is allowed: it means that the rescue stands just
    // behind the last byte.
    large.currentPos = maxOffset;
    large.currentStatus = RescuePhase::retrying;
    // Two digits show that the pass is written in decimal and without padding, unlike the position
    // beside it.
    large.currentPass = 12;
    QCOMPARE(QByteArray::fromStdString(mapfile::format(large)),
        QByteArray("# Mapfile. Created by Ombrix version 0.90\n"
                   "# current_pos  current_status  current_pass\n"
                   "0x7FFFFFFFFFFFFFFF     -               12\n"
                   "#      pos        size  status\n"
                   "0x00000000  0x123456789A  ?\n"
                   "0x123456789A  0x00000001  +\n"
                   "0x123456789B  0x7FFFFFEDCBA98764  ?\n"));
    QCOMPARE(QByteArray::fromStdString(mapfile::format(Mapfile())),
        QByteArray("# Mapfile. Created by Ombrix version 0.90\n"
                   "# current_pos  current_status  current_pass\n"
                   "0x00000000     ?               1\n"
                   "#      pos        size  status\n"));
}

void MapfileTest::readsGoodMaps_data()
{
    // Values are streamed in the order of these columns and must have exactly the column's type,
    // hence the qint64(...) and QByteArray(...) around literals. A plain string literal becomes a
    // QString.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<qint64>("currentPos");
    QTest::addColumn<char>("status");
    QTest::addColumn<int>("pass");
    QTest::addColumn<QStringList>("comments");

    // Sizes are hexadecimal in the text and decimal in the expected string: 0x117000 is 1142784
    // and 0x7E00 is 32256. Of the seven comment lines, the first line and the two headings are
    // dropped and the other four are kept.
    QTest::newRow("the example of ddrescue's manual")
        << QByteArray("# Mapfile. Created by GNU ddrescue version 1.27\n"
                      "# Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile\n"
                      "# Start time:   2015-07-21 09:37:44\n"
                      "# Current time: 2015-07-21 09:38:19\n"
                      "# Copying non-tried blocks... Pass 1 (forwards)\n"
                      "# current_pos  current_status  current_pass\n"
                      "0x00120000     ?               1\n"
                      "#      pos        size  status\n"
                      "0x00000000  0x00117000  +\n"
                      "0x00117000  0x00000200  -\n"
                      "0x00117200  0x00001000  /\n"
                      "0x00118200  0x00007E00  *\n"
                      "0x00120000  0x00048000  ?\n")
        << "+1142784 -512 /4096 *32256 ?294912" << qint64(0x120000) << '?' << 1
        << QStringList {"Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile",
               "Start time:   2015-07-21 09:37:44", "Current time: 2015-07-21 09:38:19",
               "Copying non-tried blocks... Pass 1 (forwards)"};
    // The missing pass is read as 1. The first line is recognised as the creator's line under its
    // older wording too, so no comment remains.
    QTest::newRow("a status line without a pass, as before ddrescue 1.20")
        << QByteArray("# Rescue Logfile. Created by GNU ddrescue version 1.19\n"
                      "# current_pos  current_status\n"
                      "0x00000100     *\n"
                      "0x00000000  0x00000200  +\n")
        << "+512" << qint64(0x100) << '*' << 1 << QStringList {};
    // One blank after the # belongs to the marker and the rest to the comment: "#   more" keeps
    // two spaces. Blanks before the # and at the end of the line go. A creator's line counts as
    // such only when it comes first.
    QTest::newRow("comments anywhere, kept in order")
        << QByteArray("# first\n"
                      "0 / 3\n"
                      "# between\n"
                      "0 0x10 +\n"
                      "   # indented\n"
                      "0x10 0x10 -\n"
                      "#\n"
                      "#no space\n"
                      "#   more spaces and trailing blanks   \t\n"
                      "# Mapfile. Created by hand, not on the first line\n")
        << "+16 -16" << qint64(0) << '/' << 3
        << QStringList {"first", "between", "indented", "", "no space",
               "  more spaces and trailing blanks",
               "Mapfile. Created by hand, not on the first line"};
    // Headings are recognised by their words, whatever blanks lie between them. The last line
    // starts with the same three words but goes on, so it is a comment of the user's and must not
    // be lost.
    QTest::newRow("the column headings, however spaced, are not comments")
        << QByteArray("#Mapfile. Created by Ombrix version 0.90\n"
                      "#current_pos current_status current_pass\n"
                      "0 + 1\n"
                      "#\tpos size\tstatus\n"
                      "# pos size status of the copy\n")
        << "" << qint64(0) << '+' << 1 << QStringList {"pos size status of the copy"};
    // A # that follows a blank ends the fields of a line. What comes after it is skipped and does
    // not join the comments.
    QTest::newRow("a comment after the fields")
        << QByteArray("0 ? 1 # where it stands\n0 10 +\t# rescued\n") << "+10" << qint64(0) << '?'
        << 1 << QStringList {};
    // The prefix and the digits may be in either case: 0XFF is 255, which is just where the range
    // before it ends.
    QTest::newRow("lower-case hexadecimal and 0X")
        << QByteArray("0xa ? 1\n0x0 0xff +\n0XFF 0x1a ?\n") << "+255 ?26" << qint64(10) << '?' << 1
        << QStringList {};
    QTest::newRow("decimal") << QByteArray("10 - 2\n0 1000 +\n1000 24 -\n") << "+1000 -24"
                             << qint64(10) << '-' << 2 << QStringList {};
    // A leading 0 makes positions and sizes octal: 010 is 8, 0100 is 64 and 07 is 7.
    QTest::newRow("octal, as C++ writes it") << QByteArray("010 ? 1\n0 0100 +\n0100 07 -\n")
                                             << "+64 -7" << qint64(8) << '?' << 1 << QStringList {};
    // The same digits that mean 8 as a position mean 10 as a pass, because the pass is read as
    // decimal only.
    QTest::newRow("a pass with leading zeros is decimal")
        << QByteArray("0 + 010\n0 1 +\n") << "+1" << qint64(0) << '+' << 10 << QStringList {};
    QTest::newRow("blank lines and tabs") << QByteArray("\n\t\n0\t+\t1\n\n  0\t\t5\t+\n  \n\n")
                                          << "+5" << qint64(0) << '+' << 1 << QStringList {};
    // The CR before the LF belongs to the line end. If it were kept, it would stick to the state
    // letter and to the comment.
    QTest::newRow("CR LF line ends")
        << QByteArray("# made elsewhere\r\n0x0 ? 2\r\n0x0 0x10 +\r\n0x10 0x10 ?\r\n") << "+16 ?16"
        << qint64(0) << '?' << 2 << QStringList {"made elsewhere"};
    QTest::newRow("no line end after the last line")
        << QByteArray("0 + 1\n0 1 +") << "+1" << qint64(0) << '+' << 1 << QStringList {};
    // The ranges of 1 and 2 bytes become +3, those of 4 and 1 become -5. The last + stays apart,
    // since a range in another state lies between.
    QTest::newRow("neighbours of the same state merge")
        << QByteArray("0 ? 1\n0 1 +\n1 2 +\n3 4 -\n7 1 -\n8 1 +\n") << "+3 -5 +1" << qint64(0)
        << '?' << 1 << QStringList {};
    QTest::newRow("no ranges: an empty map")
        << QByteArray("# nothing yet\n0 ? 1\n") << "" << qint64(0) << '?' << 1
        << QStringList {"nothing yet"};
    QTest::newRow("the current position at the end")
        << QByteArray("0x10 + 1\n0 0x10 +\n") << "+16" << qint64(16) << '+' << 1 << QStringList {};
    // The second range ends at exactly 2^63 - 1, the last end that is accepted. The refusal one
    // byte further is tested in refusesBadMaps.
    QTest::newRow("the largest map")
        << QByteArray("0x7FFFFFFFFFFFFFFF ? 1\n0 0x7FFFFFFFFFFFFFFE +\n0x7FFFFFFFFFFFFFFE 1 ?\n")
        << "+9223372036854775806 ?1" << maxOffset << '?' << 1 << QStringList {};
}

void MapfileTest::readsGoodMaps()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, ranges);
    QFETCH(qint64, currentPos);
    QFETCH(char, status);
    QFETCH(int, pass);
    QFETCH(QStringList, comments);
    // Declared before the try block so that the parsed map is still there for the comparisons.
    // Catching the error puts the parser's own sentence in the test report.
    Mapfile mapfile;
    try {
        mapfile = mapfile::parse(text.toStdString());
    } catch (const MapfileError& error) {
        QFAIL(error.what());
    }
    // The map is compared as a string, so a mismatch prints both lists of ranges.
    QCOMPARE(rangesOf(mapfile.map), ranges);
    QCOMPARE(mapfile.currentPos, currentPos);
    QCOMPARE(phaseLetter(mapfile.currentStatus), status);
    QCOMPARE(mapfile.currentPass, pass);
    QCOMPARE(toQt(mapfile.comments), comments);
}

void MapfileTest::readsEveryStatus_data()
{
    QTest::addColumn<char>("status");
    QTest::addColumn<RescuePhase>("phase");
    QTest::newRow("copying") << '?' << RescuePhase::copying;
    QTest::newRow("trimming") << '*' << RescuePhase::trimming;
    QTest::newRow("scraping") << '/' << RescuePhase::scraping;
    QTest::newRow("retrying") << '-' << RescuePhase::retrying;
    QTest::newRow("filling") << 'F' << RescuePhase::filling;
    QTest::newRow("generating") << 'G' << RescuePhase::generating;
    QTest::newRow("finished") << '+' << RescuePhase::finished;
}

// Takes each phase letter through both directions: parse() has to give the phase, and format() has
// to write the same letter back.
void MapfileTest::readsEveryStatus()
{
    QFETCH(char, status);
    QFETCH(RescuePhase, phase);
    // The position 0x10 lies where the two ranges meet. Their states are letters that are also
    // phases, so mixing up the two alphabets would show.
    const std::string text = std::string("0x10 ") + status + " 4\n0 0x10 *\n0x10 0x10 /\n";
    const Mapfile mapfile = mapfile::parse(text);
    QCOMPARE(mapfile.currentStatus, phase);
    QCOMPARE(rangesOf(mapfile.map), "*16 /16");
    // The line break in front ties the match to the start of a line. The blanks are those of the
    // status columns that format() lines up.
    const std::string statusLine = std::string("\n0x00000010     ") + status + "               4\n";
    QVERIFY(mapfile::format(mapfile).find(statusLine) != std::string::npos);
}

void MapfileTest::refusesBadMaps_data()
{
    // The line is counted from 1, and 0 stands for a fault that belongs to no single line, such as
    // an empty text. The fault is only a part of the expected sentence, whose beginning
    // refusesBadMaps() works out from the line.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("fault");

    QTest::newRow("overlap") << QByteArray("0 ? 1\n0 0x200 +\n0x100 0x100 -\n") << 3
                             << "the range at 0x00000100 overlaps the one before it, which ends "
                                "at 0x00000200";
    QTest::newRow("gap") << QByteArray("0 ? 1\n0 0x100 +\n0x200 0x100 -\n") << 3
                         << "there is a gap between the range at 0x00000200 and the one before "
                            "it, which ends at 0x00000100";
    QTest::newRow("not starting at 0") << QByteArray("# x\n0 ? 1\n0x10 0x100 +\n") << 3
                                       << "the first range starts at 0x00000010, not at 0";
    // 0x7FFFFFFFFFFFFFF0 + 0x10 is 2^63, one more than the largest offset. Both numbers fit by
    // themselves, so only the check of the range's end can refuse this.
    QTest::newRow("ending past 2^63 - 1")
        << QByteArray("0 ? 1\n0 0x7FFFFFFFFFFFFFF0 +\n0x7FFFFFFFFFFFFFF0 0x10 ?\n") << 3
        << "ends past the largest offset a map can hold";
    QTest::newRow("a size past 64 bits")
        << QByteArray("0 ? 1\n0 0x10000000000000000 +\n") << 2
        << "the size of the range at 0x00000000 \"0x10000000000000000\" is larger than a map can "
           "hold";
    // This number is 2^63: it fits 64 bits without a sign but not with one, so a reader that
    // checks only for 64 bits would take it as negative.
    QTest::newRow("a decimal size past 2^63 - 1")
        << QByteArray("0 ? 1\n0 9223372036854775808 +\n") << 2 << "is larger than a map can hold";
    QTest::newRow("a negative size") << QByteArray("0 ? 1\n0 -512 +\n") << 2
                                     << "the size of the range at 0x00000000 \"-512\" is negative";
    QTest::newRow("a negative position")
        << QByteArray("0 ? 1\n-1 512 +\n") << 2 << "the position of a range \"-1\" is negative";
    // A minus sign is recognised in front of a hexadecimal prefix as well, so the user reads
    // "negative" and not "not a number".
    QTest::newRow("a negative current position")
        << QByteArray("-0x10 ? 1\n0 512 +\n") << 1 << "the current position \"-0x10\" is negative";
    QTest::newRow("an unknown state")
        << QByteArray("0 ? 1\n0 512 x\n") << 2
        << "the state \"x\" of the range at 0x00000000 is not one of ?, *, /, - and +";
    QTest::newRow("a state of two letters")
        << QByteArray("0 ? 1\n0 512 ++\n") << 2 << "the state \"++\"";
    QTest::newRow("a status letter of ranges only")
        << QByteArray("0 F 1\n0 512 F\n") << 2 << "the state \"F\"";
    QTest::newRow("an unknown status")
        << QByteArray("0 x 1\n0 512 +\n") << 1
        << "the status of the rescue \"x\" is not one of ?, *, /, -, F, G and +";
    // The range line is the first one that is not a comment, so it stands where the status line is
    // due. The sentence names the missing line instead of complaining about a size in place of a
    // status.
    QTest::newRow("no status line before the ranges")
        << QByteArray("# Mapfile\n0x00000000  0x00117000  +\n") << 2
        << "the status line (the current position, the status of the rescue and the pass) must "
           "come before the first range";
    QTest::newRow("only comments") << QByteArray("# Mapfile\n\n# nothing else\n") << 0
                                   << "it has no status line, only comments and blank lines";
    QTest::newRow("empty") << QByteArray() << 0 << "it is empty, without even a status line";
    QTest::newRow("more after the state")
        << QByteArray("0 ? 1\n0 512 + x\n") << 2
        << "the line of the range at 0x00000000 goes on after its state with \"x\"";
    QTest::newRow("something stuck to the state")
        << QByteArray("0 ? 1\n0 512 +x\n") << 2 << "the state \"+x\"";
    // Without a blank before it, the # is part of the field. The row "a comment after the fields"
    // is the accepted counterpart.
    QTest::newRow("a comment stuck to the state")
        << QByteArray("0 ? 1\n0 512 +#rescued\n") << 2 << "the state \"+#rescued\"";
    QTest::newRow("more after the pass")
        << QByteArray("0 ? 1 x\n") << 1 << "the status line goes on after the pass with \"x\"";
    QTest::newRow("the pass stuck to the status")
        << QByteArray("0 ?1\n") << 1 << "the status of the rescue \"?1\"";
    // The empty range starts where the one before it ends, so neither the overlap nor the gap
    // check would catch it. It needs a refusal of its own.
    QTest::newRow("an empty range") << QByteArray("0 ? 1\n0 0x100 +\n0x100 0 ?\n") << 3
                                    << "the range at 0x00000100 is empty (its size is 0)";
    QTest::newRow("a range without a state")
        << QByteArray("0 ? 1\n0 512\n") << 2 << "the range at 0x00000000 has no state";
    QTest::newRow("a range without a size")
        << QByteArray("0 ? 1\n0x10\n") << 2 << "the range at 0x00000010 has no size and no state";
    QTest::newRow("a status line without a status")
        << QByteArray("0\n") << 1 << "the status line holds only the current position";
    QTest::newRow("pass 0") << QByteArray("0 ? 0\n") << 1
                            << "the pass \"0\" is not a decimal number of 1 or more";
    QTest::newRow("a negative pass") << QByteArray("0 ? -1\n") << 1 << "the pass \"-1\"";
    QTest::newRow("a hexadecimal pass") << QByteArray("0 ? 0x2\n") << 1 << "the pass \"0x2\"";
    // 99999999999 is above 2147483647, the largest value of a 32-bit int, and must be refused
    // instead of wrapping round to some other pass.
    QTest::newRow("a pass past int") << QByteArray("0 ? 99999999999\n") << 1 << "the pass";
    QTest::newRow("the current position past the end")
        << QByteArray("0x201 ? 1\n0 0x200 +\n") << 1
        << "the current position 0x00000201 is past the end of the map, 0x00000200";
    QTest::newRow("a current position in an empty map")
        << QByteArray("# x\n1 ? 1\n") << 2 << "is past the end of the map, 0x00000000";
    QTest::newRow("8 or 9 in an octal number")
        << QByteArray("0 ? 1\n0 0100 +\n0100 09 ?\n") << 3
        << "\"09\" is not a number (a number that begins with 0 is octal)";
    QTest::newRow("0x without digits")
        << QByteArray("0 ? 1\n0x 1 +\n") << 2 << "the position of a range \"0x\" is not a number";
    QTest::newRow("a number with a unit")
        << QByteArray("0 ? 1\n0 1k +\n") << 2 << "\"1k\" is not a number";
    QTest::newRow("a plus sign") << QByteArray("0 ? 1\n+0 1 +\n") << 2 << "\"+0\" is not a number";
    // The length of 12 is needed because a QByteArray made from the literal alone would stop at
    // the NUL. The byte is shown as \x00 in the sentence, so that the message is not cut off
    // there.
    QTest::newRow("a NUL byte") << QByteArray("0 ? 1\n0 1\0 +\n", 12) << 2
                                << "the size of the range at 0x00000000 \"1\\x00\" is not a number";
    // The bad range is only the third line with fields, but the eighth line of the text. The
    // number has to match what an editor shows.
    QTest::newRow("lines count comments and blank lines")
        << QByteArray("# a\n\n# b\n0 ? 1\n\n0 1 +\n# c\n1 1 x\n") << 8 << "the state \"x\"";
    // Without an LF the whole text is a single line, in which the CR merely separates fields. The
    // 0 of the intended second line is then one field too many.
    QTest::newRow("a lone CR ends no line")
        << QByteArray("0 ? 1\r0 1 +\r") << 1 << "the status line goes on after the pass with \"0\"";
}

void MapfileTest::refusesBadMaps()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, fault);
    try {
        mapfile::parse(text.toStdString());
        // Reached only if parse() returned. QFAIL records the failure and returns from the
        // function, it does not throw, so the catch block is not involved.
        QFAIL("The map was taken");
    } catch (const MapfileError& error) {
        QCOMPARE(error.line(), line);
        const QString sentence = sentenceOf(error);
        const QString start = line > 0 ? QStringLiteral("Line %1 of the map: ").arg(line)
                                       : QStringLiteral("The map cannot be read: ");
        // QVERIFY2 prints the sentence itself when one of the three conditions fails, where the
        // condition alone would say little.
        QVERIFY2(sentence.startsWith(start) && sentence.endsWith(QLatin1Char('.'))
                && sentence.contains(fault),
            qPrintable(sentence));
    }
}

void MapfileTest::readsWhatItWrites_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("marks");
    QTest::addColumn<char>("status");
    QTest::addColumn<int>("pass");
    QTest::addColumn<QStringList>("comments");
    // Comments need an expected value of their own, since the writer splits or drops some of them.
    // The other fields have to come back unchanged.
    QTest::addColumn<QStringList>("readBack");

    // The u makes the seed an unsigned int, as the quint32 column demands.
    QTest::newRow("an empty map") << 1u << qint64(0) << 0 << '?' << 1 << QStringList {}
                                  << QStringList {};
    QTest::newRow("one range") << 2u << qint64(1) << 0 << '+' << 1 << QStringList {"done"}
                               << QStringList {"done"};
    QTest::newRow("a floppy disk") << 3u << qint64(1474560) << 300 << '*' << 2
                                   << QStringList {"Command line: ombrix", "", "  indented"}
                                   << QStringList {"Command line: ombrix", "", "  indented"};
    QTest::newRow("past 4 GiB") << 4u << qint64(8000000000000) << 2000 << '-' << 7 << QStringList {}
                                << QStringList {};
    QTest::newRow("the largest map")
        << 5u << maxOffset << 100 << 'G' << 1 << QStringList {} << QStringList {};
    // The writer has to break an entry at its line ends, or the second line would stand in the
    // file without a # and be read as fields. "third\r\n" becomes "third" and an empty comment,
    // because the text goes on after the line end, if only with nothing.
    QTest::newRow("comments of several lines, with trailing blanks")
        << 6u << qint64(100) << 10 << 'F' << 3 << QStringList {"first\nsecond  ", "third\r\n"}
        << QStringList {"first", "second", "third", ""};
    // Such entries would be taken for headings when read and vanish then, so the writer leaves
    // them out from the start. "kept" shows that the entries after them are still written.
    QTest::newRow("comments that read as column headings are left out")
        << 7u << qint64(100) << 10 << '/' << 1
        << QStringList {"current_pos  current_status  current_pass", "pos size status", "kept"}
        << QStringList {"kept"};
}

// Writes a map, reads it, and writes it again. The first half shows that nothing is lost, the
// second that the text has settled and does not change with each save.
void MapfileTest::readsWhatItWrites()
{
    QFETCH(quint32, seed);
    QFETCH(qint64, size);
    QFETCH(int, marks);
    QFETCH(char, status);
    QFETCH(int, pass);
    QFETCH(QStringList, comments);
    QFETCH(QStringList, readBack);

    Mapfile mapfile = mapfileOf(randomMap(seed, size, marks));
    // A third of the size lies within the map for each row: 33 for 100 bytes, and 0 for sizes of 1
    // and 0, where 0 is still allowed.
    mapfile.currentPos = size / 3;
    mapfile.currentStatus = phaseOf(status);
    mapfile.currentPass = pass;
    mapfile.comments = fromQt(comments);
    const std::string text = mapfile::format(mapfile);

    const Mapfile back = mapfile::parse(text);
    QVERIFY(back.map == mapfile.map);
    QCOMPARE(back.currentPos, mapfile.currentPos);
    QCOMPARE(back.currentStatus, mapfile.currentStatus);
    QCOMPARE(back.currentPass, mapfile.currentPass);
    QCOMPARE(toQt(back.comments), readBack);
    // Holds even for rows whose comments were split or dropped, because the first text already
    // contains them in their final form.
    QCOMPARE(mapfile::format(back), text);
}

void MapfileTest::refusesToWriteAnImpossibleStatus_data()
{
    QTest::addColumn<qint64>("currentPos");
    QTest::addColumn<int>("pass");
    QTest::addColumn<QString>("fault");
    // 101 is the first position refused for a map of 100 bytes; 100 itself would be the end, which
    // is allowed.
    QTest::newRow("past the end") << qint64(101) << 1
                                  << "The current position 101 is outside the map of 100 bytes.";
    QTest::newRow("negative") << qint64(-1) << 1
                              << "The current position -1 is outside the map of 100 bytes.";
    QTest::newRow("pass 0") << qint64(0) << 0 << "The current pass 0 is not 1 or more.";
}

// format() must refuse a status that parse() would not take back, or a program could save a map it
// can never load again. The fault lies with the caller here, hence std::invalid_argument and not
// MapfileError.
void MapfileTest::refusesToWriteAnImpossibleStatus()
{
    QFETCH(qint64, currentPos);
    QFETCH(int, pass);
    QFETCH(QString, fault);
    Mapfile mapfile = mapfileOf(RescueMap(100));
    mapfile.currentPos = currentPos;
    mapfile.currentPass = pass;
    try {
        mapfile::format(mapfile);
        QFAIL("The map was written");
    } catch (const std::invalid_argument& error) {
        QCOMPARE(sentenceOf(error), fault);
    }
}

void MapfileTest::handlesAMillionRanges()
{
    // A rescue of a failing disk can leave a map of a million ranges; it must come back whole.
    // How fast that goes is measured by bench/run, not here.
    constexpr qint64 ranges = 1000000;
    const Mapfile mapfile = mapfileOf(stripedMap(ranges, 512));
    // Makes sure that no ranges were merged while the map was built. Otherwise the round trip
    // below would pass with far fewer than a million.
    QCOMPARE(mapfile.map.rangeCount(), std::size_t(ranges));
    const Mapfile back = mapfile::parse(mapfile::format(mapfile));
    QVERIFY(back.map == mapfile.map);
}

// The file is written with writeFile() and not with save(), so that a fault in saving cannot hide
// or cause one in reading.
void MapfileTest::readsAFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    Mapfile mapfile = exampleMapfile();
    mapfile.comments = {"Command line: ombrix"};
    QVERIFY(writeFile(path, QByteArray::fromStdString(mapfile::format(mapfile))));
    QVERIFY(mapfile::read(path.toStdString()) == mapfile);

    // More than one read of the file's layer.
    mapfile.map = stripedMap(200000, 4096);
    QVERIFY(writeFile(path, QByteArray::fromStdString(mapfile::format(mapfile))));
    // The shift binds tighter than the comparison, so the bound is 4194304 bytes. A range line
    // here takes 26 characters, and 200000 of them make about 5.2 million.
    QVERIFY(QFileInfo(path).size() > 4 << 20);
    QVERIFY(mapfile::read(path.toStdString()) == mapfile);
}

void MapfileTest::namesTheFileInReadErrors_data()
{
    // what says which kind of thing to put at the path, and content matters only for "file". A
    // line of -1 marks the row that expects an IoError instead of a MapfileError. The %1 in the
    // sentence is replaced by the path at run time.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("a line that is wrong")
        << QByteArray("0 ? 1\n0 0x200 +\n0x100 0x100 -\n") << "file" << 3
        << "The map \"%1\" cannot be read: line 3: the range at 0x00000100 overlaps the one "
           "before it, which ends at 0x00000200.";
    QTest::newRow("no status line") << QByteArray("# Mapfile\n") << "file" << 0
                                    << "The map \"%1\" cannot be read: it has no status line, "
                                       "only comments and blank lines.";
    QTest::newRow("no file") << QByteArray() << "nothing" << -1
                             << "Cannot open \"%1\" for reading: No such file or directory";
    // Anything but a regular file is no map: refused as a map, not as a failure of the system.
    QTest::newRow("a folder") << QByteArray() << "folder" << 0
                              << "The map \"%1\" cannot be read: it is a folder, not a regular "
                                 "file.";
    // Opening a named pipe for reading would wait for a writer for ever.
    QTest::newRow("a named pipe") << QByteArray() << "pipe" << 0
                                  << "The map \"%1\" cannot be read: it is a named pipe, not a "
                                     "regular file.";
    // The first save would put a file in the link's place.
    QTest::newRow("a symbolic link to a map")
        << QByteArray() << "link" << 0
        << "The map \"%1\" cannot be read: it is a symbolic link, not a regular file.";
}

void MapfileTest::namesTheFileInReadErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, what);
    QFETCH(int, line);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    // "nothing" matches no branch, so the path stays free and opening it has to fail.
    if (what == QLatin1String("file"))
        QVERIFY(writeFile(path, content));
    else if (what == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("rescue.map")));
    else if (what == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (what == QLatin1String("link")) {
        // The link leads to a valid map, so the link itself is the only possible reason for a
        // refusal.
        Mapfile real;
        real.map = RescueMap(4096);
        mapfile::save(dir.filePath(QStringLiteral("real.map")).toStdString(), real);
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("real.map")), path));
    }
    try {
        mapfile::read(path.toStdString());
        // QFAIL matters for the rows with a pipe and a link as well: a read that succeeded must
        // not pass for a test without an error.
        QFAIL("The map was read");
    } catch (const MapfileError& error) {
        QCOMPARE(error.line(), line);
        QCOMPARE(sentenceOf(error), sentence.arg(path));
    } catch (const IoError& error) {
        // A failure of the system is right only for the row marked -1. Where a MapfileError was
        // due, this comparison fails and shows the mix-up.
        QCOMPARE(line, -1);
        QCOMPARE(sentenceOf(error), sentence.arg(path));
    }
}

void MapfileTest::savesExactlyTheText()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    Mapfile first = exampleMapfile();
    mapfile::save(path.toStdString(), first);
    // save() and format() must agree byte for byte, so the tests of the layout hold for saved
    // files as well.
    QCOMPARE(readFile(path), QByteArray::fromStdString(mapfile::format(first)));

    // Saved again over the old one, shorter: nothing of the old text stays behind.
    Mapfile second = mapfileOf(RescueMap(10));
    second.map.mark(0, 10, BlockState::finished);
    mapfile::save(path.toStdString(), second);
    QCOMPARE(readFile(path), QByteArray::fromStdString(mapfile::format(second)));
    QVERIFY(mapfile::read(path.toStdString()) == second);
    // The map has to be the only entry, so the new file used while saving was renamed and not left
    // behind. QDir::System adds entries such as pipes and broken links, which the list would
    // otherwise leave out.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        QStringList {"rescue.map"});

    // A path without a folder is in the working folder.
    const QString start = QDir::currentPath();
    // The working folder belongs to the whole process, so it is put back right after the save and
    // before the folder is used again by its full path.
    QVERIFY(QDir::setCurrent(dir.path()));
    mapfile::save("here.map", first);
    QVERIFY(QDir::setCurrent(start));
    QVERIFY(mapfile::read(dir.filePath(QStringLiteral("here.map")).toStdString()) == first);
}

void MapfileTest::leavesTheFilesBesideItAlone_data()
{
    QTest::addColumn<QString>("name"); // beside rescue.map
    QTest::addColumn<bool>("link");
    QTest::newRow("a user's file named as a new map") << "rescue.map.new" << false;
    QTest::newRow("a link named as a new map") << "rescue.map.new" << true;
    QTest::newRow("a user's file named as a fresh one") << "rescue.map.new-abcdef" << false;
}

// The map's new file is one nobody else owns: whatever lies beside the map under any name is
// neither removed, nor written through, nor renamed over the map.
void MapfileTest::leavesTheFilesBesideItAlone()
{
    QFETCH(QString, name);
    QFETCH(bool, link);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    const QString beside = dir.filePath(name);
    const QString other = dir.filePath(QStringLiteral("other"));
    // This file is the target of the link in the second row. Were save() to write through the
    // link, the text here would change.
    QVERIFY(writeFile(other, "not a map"));
    if (link)
        QVERIFY(QFile::link(other, beside));
    else
        QVERIFY(writeFile(beside, "a user's own file, longer than the map saved now"));

    // The first save finds no map at the path and the second finds the one just written, so both
    // creating and replacing happen beside the other file.
    for (int size : {7, 9}) {
        const Mapfile mapfile = mapfileOf(RescueMap(size));
        mapfile::save(path.toStdString(), mapfile);
        QCOMPARE(readFile(path), QByteArray::fromStdString(mapfile::format(mapfile)));
    }
    // If the link had been renamed over the map, the map would now be a link itself.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(QFileInfo(beside).isSymLink(), link);
    // Reading follows a link, so in that row the expected text is that of the file "other".
    QCOMPARE(readFile(beside),
        link ? QByteArray("not a map")
             : QByteArray("a user's own file, longer than the map saved now"));
    QCOMPARE(readFile(other), QByteArray("not a map"));
    QStringList expected {QStringLiteral("other"), QStringLiteral("rescue.map"), name};
    // entryList() sorts by name, while the name from the row was simply added at the end of the
    // list.
    expected.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        expected);
}

void MapfileTest::keepsThePermissionsOfTheOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    QVERIFY(writeFile(path, "old"));
    // chmod() sets the mode without regard to the umask. 0640 differs from the usual 0600 and
    // 0644, so it can hardly come about by itself: save() puts a new file in the old one's place
    // and has to carry the mode over.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    mapfile::save(path.toStdString(), exampleMapfile());
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // The mask 07777 removes the bits for the file type, which st_mode holds as well, and keeps
    // the permissions with the set-id and sticky bits.
    QCOMPARE(status.st_mode & 07777, 0640u);
    QVERIFY(mapfile::read(path.toStdString()) == exampleMapfile());
}

void MapfileTest::reportsAMissingFolder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing/rescue.map"));
    try {
        mapfile::save(path.toStdString(), exampleMapfile());
        QFAIL("The map was saved");
    } catch (const IoError& error) {
        QCOMPARE(error.code(), ENOENT);
        // The sentence names both the map and the folder, as the folder is what is missing. arg()
        // with two arguments fills both places in one pass, so a % in a path is not replaced
        // again.
        QCOMPARE(sentenceOf(error),
            QStringLiteral(
                "Cannot save \"%1\" (creating a new file in \"%2\"): No such file or directory")
                .arg(path, dir.filePath(QStringLiteral("missing"))));
    }
    // A missing folder may be a mistyped one, and it must not have been created on the way.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

void MapfileTest::keepsTheOldFileWhenWritingFails()
{
    // The disk fills up halfway through the new map: as root no folder is read-only, so the
    // kernel is made to refuse the write with a file size limit.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    const Mapfile old = exampleMapfile();
    mapfile::save(path.toStdString(), old);
    // Kept as bytes, so the check at the end does not depend on the reader.
    const QByteArray oldText = readFile(path);

    Mapfile larger = mapfileOf(stripedMap(10000, 512));
    // 10000 range lines of 26 characters make about 260000 bytes, well beyond the limit of 65536
    // set below. The failure therefore comes after part of the text has been accepted, not at the
    // first byte.
    QVERIFY(mapfile::format(larger).size() > 100000);
    {
        // The inner block ends the life of the limit before the remaining checks. On Unix a write
        // past this limit also raises SIGXFSZ, which ends the process by default, and EFBIG is
        // seen only if that signal does not kill it.
        FileSizeLimit limit(65536);
        // Without this check, a limit that could not be set would look like a fault in save().
        QVERIFY(limit.isSet());
        try {
            mapfile::save(path.toStdString(), larger);
            QFAIL("The map was saved beyond the file size limit");
        } catch (const IoError& error) {
            QCOMPARE(error.code(), EFBIG);
            QCOMPARE(sentenceOf(error),
                QStringLiteral("Cannot save \"%1\" (writing the new file): File too large")
                    .arg(path));
        }
    }
    QCOMPARE(readFile(path), oldText);
    // The half-written new file has to be gone as well, or each failed save would leave one more
    // on a disk that is already full.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        QStringList {"rescue.map"});
    QVERIFY(mapfile::read(path.toStdString()) == old);
}

void MapfileTest::leavesAFolderInTheWayAlone()
{
    // A folder where the map should go: the new file is written, then cannot take its place.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("rescue.map")));
    // The file inside shows later that the folder was neither emptied nor replaced.
    QVERIFY(writeFile(path + QStringLiteral("/inside"), "kept"));
    try {
        mapfile::save(path.toStdString(), exampleMapfile());
        QFAIL("The map was saved over a folder");
    } catch (const IoError& error) {
        // EISDIR is what rename() reports when a file is to take the place of a folder. The
        // wording of the sentence tells this last step from the creating and writing before it.
        QCOMPARE(error.code(), EISDIR);
        QCOMPARE(sentenceOf(error),
            QStringLiteral("Cannot save \"%1\" (putting the new file in its place): Is a directory")
                .arg(path));
    }
    QCOMPARE(readFile(path + QStringLiteral("/inside")), QByteArray("kept"));
    // The new file was already complete when the rename failed, and it still has to be removed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        QStringList {"rescue.map"});
}

// A map of a disk names the disk in comment lines, as the maps of earlier versions did: the
// text in the file stays the same, and it is read back whatever else the map says.
// A running rescue saves its own map, which may hold millions of ranges, a piece of text at a
// time: the file is the whole text all the same, comments longer than a piece included.
void MapfileTest::savesAMapHeldElsewhereInPieces()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rescue.map"));
    Mapfile whole = mapfileOf(stripedMap(100000, 512));
    // 397824, the start of block 777. Position, status and pass all differ from the defaults, so a
    // head that was not passed on would show.
    whole.currentPos = 512 * 777;
    whole.currentStatus = RescuePhase::trimming;
    whole.currentPass = 2;
    // The two long entries stand around a short one, so a comment that is cut, repeated or out of
    // order at the edge of a piece changes the text compared below.
    whole.comments = {std::string(60000, 'a'), "Source: /dev/sdz", std::string(65000, 'b')};
    // Only a reference to the head's part of whole, so the map goes to save() as a separate
    // argument, as it does when it is held elsewhere.
    const MapfileHead& head = whole;
    mapfile::save(path.toStdString(), head, whole.map);
    const QByteArray saved = readFile(path);
    // 2 << 20 is 2097152 bytes. The 100000 range lines alone take 2.6 million, so the text is
    // large enough to need several pieces.
    QVERIFY(saved.size() > 2 << 20);
    QCOMPARE(saved, QByteArray::fromStdString(mapfile::format(whole)));
    QVERIFY(mapfile::read(path.toStdString()) == whole);

    // A head no reader would take is refused before the old file is touched.
    MapfileHead wrong = head;
    // One past the end; the size itself would still be a valid position. The head has to be
    // checked against the map passed beside it.
    wrong.currentPos = whole.map.size() + 1;
    QVERIFY_THROWS_EXCEPTION(
        std::invalid_argument, mapfile::save(path.toStdString(), wrong, whole.map));
    QCOMPARE(readFile(path), saved);
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        QStringList {"rescue.map"});
}

void MapfileTest::keepsTheDiskIdentity_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("partition");
    QTest::addColumn<qint64>("size");
    // The lines column is searched for as one block, so it fixes the order of the lines and also
    // that nothing stands between them.
    QTest::addColumn<QString>("lines"); // in the file
    QTest::addColumn<QString>("modelRead");
    QTest::newRow("a partition")
        << "SanDisk Cruzer Blade"
        << "4C530001230415117093" << 2 << qint64(15669919744)
        << "# Device model: SanDisk Cruzer Blade\n# Device serial: 4C530001230415117093\n"
           "# Device partition: 2\n# Device size: 15669919744\n"
        << "SanDisk Cruzer Blade";
    // An empty serial still gets its line, without a blank after the colon. Partition 0 stands for
    // the whole disk and gets no line.
    QTest::newRow("a whole disk that tells no serial")
        << "WDC WD20EARS"
        << "" << 0 << qint64(2000398934016)
        << "# Device model: WDC WD20EARS\n# Device serial:\n# Device size: 2000398934016\n"
        << "WDC WD20EARS";
    // The line break inside the model becomes a blank, since it would otherwise start a new line
    // in the map. The control character and the blanks at both ends are dropped.
    QTest::newRow("padding and a line break stay off the map")
        << QStringLiteral("  Cruzer\nBlade \x01 ") << " 4C53 " << 1 << qint64(512)
        << "# Device model: Cruzer Blade\n# Device serial: 4C53\n# Device partition: 1\n"
           "# Device size: 512\n"
        << "Cruzer Blade";
}

void MapfileTest::keepsTheDiskIdentity()
{
    QFETCH(QString, model);
    QFETCH(QString, serial);
    QFETCH(int, partition);
    QFETCH(qint64, size);
    QFETCH(QString, lines);
    QFETCH(QString, modelRead);
    DeviceIdentity identity;
    identity.model = model.toStdString();
    identity.serial = serial.toStdString();
    identity.partition = partition;
    identity.size = size;
    Mapfile mapfile = exampleMapfile();
    // Two comments of another kind come first, so the identity has to be found behind them. The
    // second also anchors the search for the block of lines.
    mapfile.comments = {"Source: /dev/sdb1", "Copy: /home/user/sdb1.img"};
    for (const std::string& line : identityComments(identity))
        mapfile.comments.push_back(line);

    const QString text = QString::fromStdString(mapfile::format(mapfile));
    QVERIFY2(text.contains("# Copy: /home/user/sdb1.img\n" + lines), qPrintable(text));

    // Only the model and the serial may change on the way. For the serials used here, trimming the
    // ends is the whole change.
    DeviceIdentity expected = identity;
    expected.model = modelRead.toStdString();
    expected.serial = serial.trimmed().toStdString();
    const DeviceIdentity read = identityFromComments(mapfile::parse(text.toStdString()).comments);
    // The texts are compared first because a difference between them is readable in the report.
    // The comparison after it covers the identities as a whole.
    QCOMPARE(QString::fromStdString(read.text()), QString::fromStdString(expected.text()));
    QVERIFY(read == expected);
}

// The lines of a map that are not ours leave the identity alone: GNU ddrescue's own, the user's
// comments, and a line that looks like ours but holds no number.
void MapfileTest::readsTheDiskIdentityAmongOtherLines()
{
    // The size "many" and the partition of twenty digits come after the good lines. They must be
    // skipped without overwriting what was read: the partition stays 2 and the size 15669919744.
    const std::string text = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                             "# Command line: ddrescue /dev/sdb1 sdb1.img sdb1.map\n"
                             "# Device model: SanDisk Cruzer Blade\n"
                             "# Device serial: 4C530001230415117093\n"
                             "# Device partition: 2\n"
                             "# Device size: 15669919744\n"
                             "# Device size: many\n"
                             "# Device partition: 99999999999999999999\n"
                             "# current_pos  current_status  current_pass\n"
                             "0x00000000     ?               1\n"
                             "#      pos        size  status\n"
                             "0x00000000  0x00100000  ?\n";
    const DeviceIdentity read = identityFromComments(mapfile::parse(text).comments);
    QCOMPARE(QString::fromStdString(read.text()),
        "SanDisk Cruzer Blade, serial 4C530001230415117093, partition 2, 15669919744 bytes");

    // A map of a file names no disk.
    const Mapfile ofAFile = mapfile::parse("# Source: /home/user/photo.jpg\n"
                                           "0x00000000     ?               1\n"
                                           "0x00000000  0x00100000  ?\n");
    QVERIFY(identityFromComments(ofAFile.comments).isEmpty());
}

void MapfileTest::savesADomain_data()
{
    QTest::addColumn<qint64>("sourceSize");
    QTest::addColumn<QList<qint64>>("ranges"); // pos, size, pos, size, ...
    QTest::addColumn<QString>("map"); // as rangesOf() gives it
    // The gaps are filled as ?: the first range ends at 1536, which leaves 2560 bytes up to 4096,
    // and the second ends at 4103, which leaves 5897 of the 10000.
    QTest::newRow("ranges inside")
        << qint64(10000) << QList<qint64> {512, 1024, 4096, 7} << "?512 +1024 ?2560 +7 ?5897";
    QTest::newRow("from the first byte to the last")
        << qint64(3000) << QList<qint64> {0, 100, 2900, 100} << "+100 ?2800 +100";
    QTest::newRow("the whole source") << qint64(4096) << QList<qint64> {0, 4096} << "+4096";
    QTest::newRow("no range: nothing to read") << qint64(4096) << QList<qint64> {} << "?4096";
    // The ranges run from 10 to 30, 30 to 70 and 70 to 75. Touching is not overlapping, so they
    // are accepted and merge into 65 bytes.
    QTest::newRow("neighbours touching make one range")
        << qint64(1000) << QList<qint64> {10, 20, 30, 40, 70, 5} << "?10 +65 ?925";
    // An empty range is accepted anywhere from 0 up to the end of the source, here 1000, though it
    // adds nothing. Position 1001 is refused in refusesABadDomain.
    QTest::newRow("empty ranges are left out")
        << qint64(1000) << QList<qint64> {0, 0, 10, 0, 10, 5, 1000, 0} << "?10 +5 ?985";
    QTest::newRow("an empty source") << qint64(0) << QList<qint64> {} << "";
    QTest::newRow("past 32 bits") << qint64(0x30000000000) << QList<qint64> {0x123456789A, 0x1000}
                                  << "?78187493530 +4096 ?3220347385702";
}

void MapfileTest::savesADomain()
{
    QFETCH(qint64, sourceSize);
    QFETCH(QList<qint64>, ranges);
    QFETCH(QString, map);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("copy.used.map"));
    // The older text is more than 500 bytes long, so a save that wrote over it without replacing
    // it would leave its tail behind.
    QVERIFY(
        writeFile(path, "an older domain, longer than the one saved now: " + QByteArray(500, 'x')));

    mapfile::saveDomain(path.toStdString(), sourceSize, rangesFrom(ranges));

    const Mapfile domain = mapfile::read(path.toStdString());
    QCOMPARE(domain.map.size(), sourceSize);
    QCOMPARE(rangesOf(domain.map), map);
    // Adding up the sizes is enough because accepted ranges do not overlap. Neither merged nor
    // empty ranges change the sum.
    qint64 given = 0;
    for (const ByteRange& range : rangesFrom(ranges))
        given += range.size;
    QCOMPARE(domain.map.bytes(BlockState::finished), given);
    // Whatever is not to be read must be nonTried and in no other state, so these two counts have
    // to make up the whole source.
    QCOMPARE(domain.map.bytes(BlockState::nonTried), sourceSize - given);
    // Saved as every map is: the new file took the old one's place.
    QCOMPARE(readFile(path), QByteArray::fromStdString(mapfile::format(domain)));
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        QStringList {"copy.used.map"});
}

// Fixes the exact text of a domain, with its explanatory comment and a status line of +. The
// ranges between are worked out: from 0x2000 to 0x10000 are 0xE000 bytes, and from 0x10800 to
// 0x20000 are 0xF800.
void MapfileTest::writesTheDomainInDdrescueLayout()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("copy.used.map"));
    const std::vector<ByteRange> ranges = rangesFrom({0, 0x2000, 0x10000, 0x800});
    mapfile::saveDomain(path.toStdString(), 0x20000, ranges);
    QCOMPARE(readFile(path),
        QByteArray("# Mapfile. Created by Ombrix version 0.90\n"
                   "# Domain: the bytes marked + are the ones to read (ddrescue -m)\n"
                   "# current_pos  current_status  current_pass\n"
                   "0x00000000     +               1\n"
                   "#      pos        size  status\n"
                   "0x00000000  0x00002000  +\n"
                   "0x00002000  0x0000E000  ?\n"
                   "0x00010000  0x00000800  +\n"
                   "0x00010800  0x0000F800  ?\n"));
}

void MapfileTest::refusesABadDomain_data()
{
    QTest::addColumn<qint64>("sourceSize");
    QTest::addColumn<QList<qint64>>("ranges");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("overlapping") << qint64(1000) << QList<qint64> {0, 100, 50, 100}
                                 << "The domain range of 100 bytes at 50 starts before the end "
                                    "of the one before it.";
    // These ranges do not overlap, but saveDomain() does not sort: it expects rising positions and
    // refuses the second range because 100 lies before 510.
    QTest::newRow("out of order") << qint64(1000) << QList<qint64> {500, 10, 100, 10}
                                  << "The domain range of 10 bytes at 100 starts before the end "
                                     "of the one before it.";
    // 900 + 101 is 1001, one byte too many. The row "from the first byte to the last" shows a
    // range that ends exactly at the end.
    QTest::newRow("past the end") << qint64(1000) << QList<qint64> {900, 101}
                                  << "The domain range of 101 bytes at 900 is not within the "
                                     "source of 1000 bytes.";
    QTest::newRow("starting past the end")
        << qint64(1000) << QList<qint64> {1001, 0}
        << "The domain range of 0 bytes at 1001 is not within the source of 1000 bytes.";
    QTest::newRow("before the start")
        << qint64(1000) << QList<qint64> {-1, 10}
        << "The domain range of 10 bytes at -1 is not within the source of 1000 bytes.";
    QTest::newRow("a negative size")
        << qint64(1000) << QList<qint64> {10, -5}
        << "The domain range of -5 bytes at 10 is not within the source of 1000 bytes.";
    // 10 + maxOffset does not fit a signed 64-bit number, so comparing that sum with the size
    // would not be reliable. The range has to be refused without it.
    QTest::newRow("so large that the end overflows")
        << maxOffset << QList<qint64> {10, maxOffset}
        << QStringLiteral("The domain range of %1 bytes at 10 is not within the source of %1 "
                          "bytes.")
               .arg(maxOffset);
    // The size of the source is checked by itself, so it is refused even with no range to look at.
    QTest::newRow("a negative source")
        << qint64(-1) << QList<qint64> {} << "A domain of a source of -1 bytes cannot be made.";
}

void MapfileTest::refusesABadDomain()
{
    QFETCH(qint64, sourceSize);
    QFETCH(QList<qint64>, ranges);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("copy.used.map"));
    try {
        mapfile::saveDomain(path.toStdString(), sourceSize, rangesFrom(ranges));
        QFAIL("The domain was saved");
    } catch (const std::invalid_argument& error) {
        QCOMPARE(sentenceOf(error), sentence);
    }
    // The ranges have to be checked before a file is created: neither a domain nor an unfinished
    // new file may be left.
    QVERIFY(QDir(dir.path()).isEmpty(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System));
}

// This main function creates no application object, and the tests use no events or windows. The
// include after it is needed because a class with Q_OBJECT is defined in this source file, and
// moc's code for it has to see the class.
QTEST_APPLESS_MAIN(MapfileTest)
#include "tst_mapfile.moc"
