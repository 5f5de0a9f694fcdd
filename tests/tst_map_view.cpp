/*
 * Qt Test suite that checks how a rescue map is drawn and described by a MapView, by the legend
 * beside it and by the function that opens a mapfile. Tests build a RescueMap from a few marks,
 * size a view to an exact grid, hand over the map as a map, as ranges or as pictures, and compare
 * the result with values worked out by hand. Results are read through the view's queries, its
 * texts and the pixels of a grabbed image. Widgets are sized and shown before pixels or visibility
 * are looked at, and a map must keep its cells before a picture is made of it. The last parts run
 * a real rescue and GNU ddrescue itself against the same view.
 */
#include "byte_size_text.h"
#include "filesystem_images.h"
#include "map_legend.h"
#include "map_palette.h"
#include "map_view.h"
#include "mapfile.h"
#include "open_map.h"
#include "probe_filesystems.h"
#include "recording_sink.h"
#include "rescue.h"
#include "temporary_files.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

// The units are 64-bit, so that products such as 2 * TiB in the test rows are worked out without
// overflowing an int.
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 TiB = 1024 * 1024 * MiB;

// One stretch to be marked in a map. Marks are applied in list order and a later one overwrites an
// earlier one, which is why many rows first mark the whole source rescued and then punch a few bad
// bytes into it.
struct Mark
{
    // First byte of the stretch; its end, pos + size, is the first byte after it.
    qint64 pos;
    qint64 size;
    BlockState state;
};
using Marks = QList<Mark>;

// A byte and the state its cell must show.
struct Probe
{
    // Any byte of the cell will do. It need not lie in the marked stretch itself: byte 99,000 is
    // probed for marks that start at 100,000, since both are in the same cell.
    qint64 pos;
    BlockState state;
};
using Probes = QList<Probe>;

// A map of size bytes, not tried but for the marks, given in order. The first
// alternatingRanges 512-byte ranges are then made rescued and not trimmed in turn.
RescueMap buildMap(qint64 size, const Marks& marks, int alternatingRanges = 0)
{
    // A new map is not tried from end to end, so bytes that no mark reaches stay in that state.
    RescueMap map(size);
    for (const Mark& mark : marks)
        map.mark(mark.pos, mark.size, mark.state);
    // These ranges come after the marks and overwrite what the marks put there. Range 0 is bytes 0
    // to 511 and rescued, range 1 is bytes 512 to 1,023 and not trimmed. Neighbours differ in
    // state, so the map cannot join them and really holds that many ranges.
    for (int range = 0; range < alternatingRanges; ++range)
        map.mark(qint64 {range} * 512, 512,
            range % 2 == 0 ? BlockState::finished : BlockState::nonTrimmed);
    return map;
}

// Sizes view to exactly columns × rows cells, whatever the screen's cell size.
void sizeInCells(MapView& view, int columns, int rows)
{
    // The one extra pixel each way is the frame line before the first cell. With a pitch of 10, 50
    // × 10 cells need 501 × 101 pixels; without the extra pixel the last column and row would not
    // fit.
    view.resize(1 + columns * view.cellPitch(), 1 + rows * view.cellPitch());
}

// The colour most of the rect's pixels have in image (hatching takes the fewer).
QColor dominantColor(const QImage& image, const QRect& rect)
{
    // A grabbed image has more pixels than the widget has units on a scaled screen, so the rect is
    // scaled first. A 9-unit square at a ratio of 2 is 18 image pixels wide.
    const qreal ratio = image.devicePixelRatio();
    const QRect pixels
        = QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio).toRect();
    // Colours are counted rather than read at one point, because hatching, dots or an outline may
    // cross whichever point was chosen.
    QHash<QRgb, int> counts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    // Starting below zero lets the first colour counted win at once. Two colours with equal counts
    // are settled by the hash's order, so callers need a clear majority.
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > bestCount) {
            best = it.key();
            bestCount = it.value();
        }
    return QColor::fromRgb(best);
}

QColor pixelAt(const QImage& image, const QPoint& point)
{
    // Takes a point in widget units and scales it as dominantColor does its rect. Tests can then
    // use cellRect directly, whatever the screen's scale.
    return image.pixelColor((QPointF(point) * image.devicePixelRatio()).toPoint());
}

QString accessibleText(QWidget* widget, QAccessible::Text which)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(which) : QStringLiteral("<not accessible>");
}

// A picture of the whole of map, which keeps its cells, as a rescue makes it: with the free
// space it leaves out, or nothing for "as before".
MapPicture wholePicture(
    const RescueMap& map, std::optional<std::vector<ByteRange>> leftOut, qint64 position = -1)
{
    // The map must have had keepCells called, as cells() is dereferenced here without a check.
    MapPicture picture;
    // A patch from cell 0 to the cell count is a whole picture, one that a view can show without
    // having seen an earlier one.
    picture.cells = map.cells()->patch(0, map.cells()->count());
    // The two arrays are indexed by the state's enum value, not by its place in worstFirst; the
    // loop merely visits each state in turn.
    for (BlockState state : mapPalette::worstFirst) {
        picture.bytes[static_cast<std::size_t>(state)] = map.bytes(state);
        picture.areas[static_cast<std::size_t>(state)] = map.areas(state);
    }
    // No value and an empty list mean different things: no value leaves the view's free space as
    // it was, an empty list says that nothing is left out now.
    picture.freeSpaceLeftOut = std::move(leftOut);
    picture.position = position;
    return picture;
}

// A view beside its legend in a window, as the copy page has them.
struct ViewAndLegend
{
    // The window is the parent of the view and the legend and deletes them, so the two pointers
    // must not be deleted or used after this struct is gone. The legend is given the view it
    // reports on and follows it without further calls from the tests.
    ViewAndLegend()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new MapView(&window);
        legend = new MapLegend(view, &window);
        layout->addWidget(view);
        layout->addWidget(legend);
        // Set on the window, since child widgets without a locale of their own inherit it. The
        // expected texts would otherwise depend on the machine's regional settings.
        window.setLocale(QLocale(QStringLiteral("en_US")));
    }

    // Shows the window with its view fixed at columns × rows cells; false when it was never
    // exposed.
    bool showFixed(int columns = 50, int rows = 10)
    {
        // Sizing alone is not enough: the layout would stretch the view when the window is shown.
        // Fixing the size before showing keeps the grid at exactly columns × rows cells, on which
        // the byte-to-cell sums of the tests rest.
        sizeInCells(*view, columns, rows);
        view->setFixedSize(view->size());
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    // Held by value and declared first, as the constructor creates the other two as its children.
    QWidget window;
    MapView* view = nullptr;
    MapLegend* legend = nullptr;
};

// Comment lines alone. A test row appends the status line and the ranges, which make it a mapfile
// that can be read.
const QString mapfileHeader = QStringLiteral("# Mapfile. Created by GNU ddrescue version 1.27\n"
                                             "# Command line: ddrescue /dev/sdb disk.img disk.map\n"
                                             "# Start time:   2024-03-01 10:00:00\n"
                                             "# Current time: 2024-03-01 10:05:00\n");

// A colour's relative luminance, as contrast ratios between graphics are worked out from.
qreal luminance(const QColor& color)
{
    // Undoes the sRGB gamma of one channel given from 0 to 1, since brightness adds up in linear
    // light only.
    const auto linear = [](qreal channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so black gives 0 and white gives 1. Green counts for most and blue
    // for least, which is why two colours of the same strength can differ widely here.
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF())
        + 0.0722 * linear(color.blueF());
}

// How much lighter lighter is than darker, as the 3:1 asked of graphics is measured.
qreal contrastRatio(const QColor& lighter, const QColor& darker)
{
    // Black and white give 1.05 / 0.05 = 21, equal colours give 1. The order of the arguments
    // matters: with the darker colour first the result falls below 1, so a check for at least 3
    // also proves which of the two is lighter.
    return (luminance(lighter) + 0.05) / (luminance(darker) + 0.05);
}

// How many pixels of the grabbed image within square have exactly colour.
int pixelsOf(const QImage& image, const QRect& square, const QColor& colour)
{
    // Counts in widget units, one sample for each unit, so the result does not grow with the
    // screen's scale. The colour must match exactly; a pixel blended with its background is not
    // counted.
    int count = 0;
    for (int y = square.top(); y <= square.bottom(); ++y)
        for (int x = square.left(); x <= square.right(); ++x)
            count += pixelAt(image, QPoint(x, y)) == colour;
    return count;
}

} // namespace

// Lets the data tables carry these types: addColumn and QFETCH pass values by meta type. The
// macros stand outside the unnamed namespace, as they specialise a Qt template.
Q_DECLARE_METATYPE(BlockState)
Q_DECLARE_METATYPE(Marks)
Q_DECLARE_METATYPE(Probes)
Q_DECLARE_METATYPE(MapRange)
Q_DECLARE_METATYPE(std::vector<ByteRange>)

class MapViewTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table, then the slot without
    // the ending runs once for each row. Renaming one of a pair without the other cuts the link.
    // Slots without a partner run once.
    void cellsShowTheWorstStateOfTheirBytes_data();
    void cellsShowTheWorstStateOfTheirBytes();
    void unreadableCellsDifferFromRescuedOnesByMoreThanHue();
    void rangesAreTakenOnlyWhenTheyCoverTheMap_data();
    void rangesAreTakenOnlyWhenTheyCoverTheMap();
    void summarySumsUpTheMapInRegionalFormats_data();
    void summarySumsUpTheMapInRegionalFormats();
    void legendShowsEachStatesTotalAndFollowsTheView();
    void toolTipNamesTheCellsBytesAndStates_data();
    void toolTipNamesTheCellsBytesAndStates();
    void currentPositionIsOutlined_data();
    void currentPositionIsOutlined();
    void slowAreasAreMarkedWhileTheLegendSwitchIsOn();
    void picturesOfARescueShowWhatTheMapHolds_data();
    void picturesOfARescueShowWhatTheMapHolds();
    void freeSpaceLeftOutIsShownApartFromNotTried_data();
    void freeSpaceLeftOutIsShownApartFromNotTried();
    void freeSpaceLeftOutLastsUntilAPictureChangesIt();
    void freeSpaceLeftOutDiffersFromNotTriedByMoreThanHue();
    void aRescueShowsTheFreeSpaceItLeavesOut_data();
    void aRescueShowsTheFreeSpaceItLeavesOut();
    void cellsFollowTheWidgetsSize();
    void openMapShowsAMapfileOrReportsWhyNot_data();
    void openMapShowsAMapfileOrReportsWhyNot();
    void openMapShowsWhatGnuDdrescueWrote();
};

void MapViewTest::cellsShowTheWorstStateOfTheirBytes_data()
{
    // Column names are matched by QFETCH with the names of the variables, and each row must give
    // its values in this order with these exact types.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Marks>("marks");
    QTest::addColumn<int>("alternatingRanges");
    QTest::addColumn<Probes>("probes");

    // The view is 50 × 10 cells: a 1 MiB map has 2,098 bytes in each.
    using S = BlockState;
    // The empty list of marks leaves the map in its first state, one single range. The first, a
    // middle and the last byte are probed.
    QTest::newRow("one range") << MiB << Marks {} << 0
                               << Probes {{0, S::nonTried}, {MiB / 2, S::nonTried},
                                      {MiB - 1, S::nonTried}};
    // The bad sector crosses a cell border: cell 285 ends before byte 600,028, so bytes 600,000
    // and 600,511 lie in cells 285 and 286 and both must show it. The probes 10,000 bytes to
    // either side are in cells that stay rescued.
    QTest::newRow("bad sector amid rescued bytes")
        << MiB << Marks {{0, MiB, S::finished}, {600000, 512, S::badSector}} << 0
        << Probes {{0, S::finished}, {590000, S::finished}, {600000, S::badSector},
               {600511, S::badSector}, {610000, S::finished}, {MiB - 1, S::finished}};
    // The rows together fix the order of the states, from worst: unreadable, not scraped, not
    // trimmed, not tried, rescued. Each probe lies in the cell but outside the marks, for instance
    // byte 99,000 in cell 47, which covers bytes 98,606 to 100,703.
    QTest::newRow("worst state wins in a shared cell")
        << MiB
        << Marks {{0, MiB, S::finished},
               // cell 47: not tried, not trimmed and not scraped
               {100000, 100, S::nonTried}, {100100, 100, S::nonTrimmed},
               {100200, 100, S::nonScraped},
               // cell 143: not tried and not trimmed
               {301000, 100, S::nonTried}, {301100, 100, S::nonTrimmed},
               // cell 238: rescued and not tried
               {500000, 100, S::nonTried},
               // cell 333: not scraped and unreadable
               {700000, 100, S::nonScraped}, {700100, 100, S::badSector}}
        << 0
        << Probes {{99000, S::nonScraped}, {300100, S::nonTrimmed}, {500500, S::nonTried},
               {698700, S::badSector}, {0, S::finished}, {400000, S::finished}};
    // A cell covers 4,000,000,000 bytes here, and the bad sector is in cell 308. Its 512 bytes
    // must still colour the whole cell, while cells 306 and 311 stay rescued.
    QTest::newRow("2 TB source with one 512-byte bad sector")
        << qint64 {2'000'000'000'000}
        << Marks {{0, 2'000'000'000'000, S::finished}, {1'234'567'890'432, 512, S::badSector}} << 0
        << Probes {{1'234'567'890'432, S::badSector}, {1'234'567'890'943, S::badSector},
               {1'224'567'890'432, S::finished}, {1'244'567'890'432, S::finished}, {0, S::finished},
               {1'999'999'999'999, S::finished}};
    // 500,000 rescued and 500,000 not trimmed ranges in the first half, rescued bytes after.
    QTest::newRow("1,000,000 alternating ranges")
        << qint64 {1'024'000'000} << Marks {{512'000'000, 512'000'000, S::finished}} << 1'000'000
        << Probes {{0, S::nonTrimmed}, {256'000'000, S::nonTrimmed}, {511'999'999, S::nonTrimmed},
               {512'000'000, S::finished}, {1'023'999'999, S::finished}};
}

void MapViewTest::cellsShowTheWorstStateOfTheirBytes()
{
    QFETCH(qint64, size);
    QFETCH(Marks, marks);
    QFETCH(int, alternatingRanges);
    QFETCH(Probes, probes);

    const RescueMap map = buildMap(size, marks, alternatingRanges);
    // Guards the row with a million ranges: had the map joined some of them, the test would pass
    // without trying what it is for.
    QVERIFY(map.rangeCount() >= static_cast<std::size_t>(alternatingRanges));
    MapView view;
    // The probes and cell numbers in the rows rest on this grid of 500 cells. 1 MiB / 500 is
    // 2,097.152, rounded up to 2,098 bytes in each.
    sizeInCells(view, 50, 10);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // Given as a rescue map and as the array of its ranges, the view shows the same.
    for (const bool asRanges : {false, true}) {
        // Emptied before each way of giving the map, so the second round cannot pass on what the
        // first one left in the view.
        view.clear();
        if (asRanges)
            view.setMap(map.ranges(), -1);
        else
            view.setMap(map, -1);
        QCOMPARE(view.cellCount(), 500);
        const QImage image = view.grab().toImage();
        for (const Probe& probe : probes) {
            // Names the byte and the way the map was given, as a bare failed condition would not
            // tell which of the probes failed.
            const QByteArray where = "byte " + QByteArray::number(probe.pos)
                + (asRanges ? " of the ranges" : " of the map");
            const int cell = view.cellOf(probe.pos);
            // Comes before the other checks, which use the cell as an index.
            QVERIFY2(cell >= 0, where);
            // Three steps are checked apart: the state worked out, the colour chosen for it and
            // the colour really painted. A failure then shows at which of them things went wrong.
            QVERIFY2(view.cellState(cell) == probe.state, where);
            QVERIFY2(view.cellColor(cell) == mapPalette::color(probe.state), where);
            QVERIFY2(
                dominantColor(image, view.cellRect(cell)) == mapPalette::color(probe.state), where);
        }
    }
}

void MapViewTest::unreadableCellsDifferFromRescuedOnesByMoreThanHue()
{
    // Readers who cannot tell red from green still see unreadable cells: they are darker than
    // rescued ones by at least the 3:1 contrast asked of graphics, and they are hatched.
    const qreal contrast = contrastRatio(
        mapPalette::color(BlockState::finished), mapPalette::color(BlockState::badSector));
    // Prints the measured ratio on failure, so a change to the palette shows how far it is off.
    QVERIFY2(contrast >= 3.0, qPrintable(QString::number(contrast)));

    MapView view;
    // Four cells over 4 KiB hold 1 KiB each: cells 0 and 1 are rescued, cells 2 and 3 unreadable.
    sizeInCells(view, 4, 1);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setMap(
        buildMap(4 * KiB,
            {{0, 2 * KiB, BlockState::finished}, {2 * KiB, 2 * KiB, BlockState::badSector}}),
        -1);
    const QImage image = view.grab().toImage();
    auto hatchPixels = [&](int cell) {
        // An exact colour match, so the hatch lines must be drawn in that colour without
        // smoothing.
        return pixelsOf(image, view.cellRect(cell), mapPalette::hatchColor());
    };
    QCOMPARE(hatchPixels(0), 0);
    QCOMPARE(hatchPixels(1), 0);
    // The least number grows with the cell, about one hatch pixel in each row: with a pitch of 10
    // it is 8. A few stray pixels would therefore not pass for hatching.
    QVERIFY(hatchPixels(2) >= view.cellPitch() - 2);
    QVERIFY(hatchPixels(3) >= view.cellPitch() - 2);
}

void MapViewTest::rangesAreTakenOnlyWhenTheyCoverTheMap_data()
{
    QTest::addColumn<QList<MapRange>>("ranges");
    QTest::addColumn<QString>("summary"); // empty: refused

    using S = BlockState;
    // The unreadable ranges of 512, 512 and 1,024 bytes add up to 2 KiB and must count as one
    // area. The empty range at byte 2,048 lies between them with another state, yet must neither
    // split the area nor show up in the totals.
    QTest::newRow("neighbours of one state make one area")
        << QList<MapRange> {{0, 1024, S::finished}, {1024, 512, S::badSector},
               {1536, 512, S::badSector}, {2048, 0, S::nonTried}, {2048, 1024, S::badSector},
               {3072, 1024, S::finished}}
        << "2 KiB rescued, 2 KiB in 1 area unreadable, 0 bytes not tried";
    // An empty list is a valid map of 0 bytes, not a refused one. This differs from a cleared
    // view, whose text is "No map to show".
    QTest::newRow("nothing") << QList<MapRange> {}
                             << "0 bytes rescued, 0 bytes unreadable, 0 bytes not tried";
    // Each of the rows from here on breaks one rule: start at byte 0, no gap, no overlap, no
    // negative size, and an end that fits the offset type.
    QTest::newRow("not from byte 0") << QList<MapRange> {{512, 512, S::finished}} << QString();
    QTest::newRow("a gap") << QList<MapRange> {{0, 512, S::finished}, {1024, 512, S::nonTried}}
                           << QString();
    QTest::newRow("an overlap") << QList<MapRange> {{0, 1024, S::finished},
        {512, 1024, S::badSector}}
                                << QString();
    // Byte 1,024 is where the range should start, so it fails on its size alone; its end would
    // fall back to byte 512.
    QTest::newRow("a negative size")
        << QList<MapRange> {{0, 1024, S::finished}, {1024, -512, S::badSector}} << QString();
    // 1,024 plus the largest qint64 cannot be held in a qint64, so the sizes have to be checked
    // before they are added up.
    QTest::newRow("an end past the largest offset") << QList<MapRange> {{0, 1024, S::finished},
        {1024, std::numeric_limits<qint64>::max(), S::nonTried}}
                                                    << QString();
}

void MapViewTest::rangesAreTakenOnlyWhenTheyCoverTheMap()
{
    QFETCH(QList<MapRange>, ranges);
    QFETCH(QString, summary);

    MapView view;
    view.setLocale(QLocale(QStringLiteral("en_US")));
    // Gives the view something to lose. The position 5 is one that the calls below, which pass 0,
    // would visibly change.
    view.setMap(buildMap(MiB, {{0, MiB, BlockState::finished}}), 5);
    const QString before = view.summary();
    const std::vector<MapRange> given(ranges.begin(), ranges.end());
    if (summary.isEmpty()) {
        // A refused list must throw and leave the view as it was: the summary, size and position
        // below are compared with those set before the call.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, view.setMap(given, 0));
        QCOMPARE(view.summary(), before);
        QCOMPARE(view.mapSize(), MiB);
        QCOMPARE(view.currentPos(), qint64 {5});
    } else {
        view.setMap(given, 0);
        QCOMPARE(view.summary(), summary);
        // Neighbours in the view's own list must differ in state, which shows that equal ranges
        // were really joined and not just counted as one. Starting at 1 also copes with an empty
        // list, where the loop does not run.
        for (std::size_t each = 1; each < view.ranges().size(); ++each)
            QVERIFY(view.ranges()[each].state != view.ranges()[each - 1].state);
    }
}

void MapViewTest::summarySumsUpTheMapInRegionalFormats_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Marks>("marks");
    QTest::addColumn<QString>("summary");

    using S = BlockState;
    // Three stretches of 16 KiB make the 48 KiB, and what is left of the source is exactly 12 MiB.
    // Not scraped and not trimmed are both zero here and are left out of the text, while the other
    // three states are named even at 0 bytes.
    QTest::newRow("three unreadable areas")
        << "en_US" << 12 * MiB + 48 * KiB
        << Marks {{0, 12 * MiB + 48 * KiB, S::finished}, {4 * MiB, 16 * KiB, S::badSector},
               {8 * MiB, 16 * KiB, S::badSector}, {12 * MiB, 16 * KiB, S::badSector}}
        << "12 MiB rescued, 48 KiB in 3 areas unreadable, 0 bytes not tried";
    // The last 1,000,000 bytes are unmarked: 1,000,000 / 1,024 is 976.5625, which is cut to 976,5.
    // Figures follow the locale while the words stay English.
    QTest::newRow("German decimal comma")
        << "de_DE" << 3 * MiB / 2 + 512 + 1'000'000
        << Marks {{0, 3 * MiB / 2, S::finished}, {3 * MiB / 2, 512, S::badSector}}
        << "1,5 MiB rescued, 512 bytes in 1 area unreadable, 976,5 KiB not tried";
    // The one byte past the marks is not tried and must read "1 byte", not "1 bytes". States with
    // bytes in them appear between unreadable and not tried.
    QTest::newRow("the passes' leftovers")
        << "C" << 3 * KiB + 64 * KiB + 1
        << Marks {{0, 3 * KiB, S::nonScraped}, {3 * KiB, 64 * KiB, S::nonTrimmed}}
        << "0 bytes rescued, 0 bytes unreadable, 3 KiB not scraped, 64 KiB not trimmed, "
           "1 byte not tried";
    // Cut, not rounded: the whole 2 TiB is not rescued, so the figure must not say so.
    QTest::newRow("2 TiB less one sector")
        << "en_US" << 2 * TiB << Marks {{0, 2 * TiB, S::finished}, {TiB, 512, S::badSector}}
        << "1.9 TiB rescued, 512 bytes in 1 area unreadable, 0 bytes not tried";
    // 1,536,000 / 1,024 gives 1,500 bad stretches of 512 bytes, with 512 rescued bytes after each,
    // so none of them touch. Either state then has 768,000 bytes, which is 750 KiB.
    Marks sectors {{0, 1'536'000, S::finished}};
    for (qint64 pos = 0; pos < 1'536'000; pos += 1024)
        sectors << Mark {pos, 512, S::badSector};
    QTest::newRow("digit grouping of the areas")
        << "en_US" << qint64 {1'536'000} << sectors
        << "750 KiB rescued, 750 KiB in 1,500 areas unreadable, 0 bytes not tried";
}

void MapViewTest::summarySumsUpTheMapInRegionalFormats()
{
    QFETCH(QString, locale);
    QFETCH(qint64, size);
    QFETCH(Marks, marks);
    QFETCH(QString, summary);

    MapView view;
    // Set on the view before any map is given; both the summary and the description read by screen
    // readers must use it.
    view.setLocale(QLocale(locale));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The name stays the same for any map; what changes with the map is the description, checked
    // from here on in each step.
    QCOMPARE(accessibleText(&view, QAccessible::Name), QStringLiteral("Rescue map"));
    QCOMPARE(accessibleText(&view, QAccessible::Description), QStringLiteral("No map to show"));

    view.setMap(buildMap(size, marks), 0);
    QCOMPARE(view.summary(), summary);
    QCOMPARE(accessibleText(&view, QAccessible::Description), summary);

    // Kept current as the copy goes on, and back to nothing when cleared.
    view.setMap(buildMap(2 * KiB, {{0, 2 * KiB, BlockState::finished}}), 0);
    // A second map replaces the first with no call but setMap, so the description must be
    // refreshed by the view itself.
    QCOMPARE(accessibleText(&view, QAccessible::Description),
        QStringLiteral("2 KiB rescued, 0 bytes unreadable, 0 bytes not tried"));
    view.clear();
    QCOMPARE(accessibleText(&view, QAccessible::Description), QStringLiteral("No map to show"));
}

void MapViewTest::legendShowsEachStatesTotalAndFollowsTheView()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new MapView(&window);
    auto* legend = new MapLegend(view, &window);
    layout->addWidget(view);
    layout->addWidget(legend);
    // Set after the children were added, and inherited by both of them.
    window.setLocale(QLocale(QStringLiteral("en_US")));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (BlockState state : mapPalette::worstFirst)
        QCOMPARE(legend->totalLabel(state)->text(), QString());

    using S = BlockState;
    // The marks end 100 bytes before the map does: 40 + 6 + 2 KiB after the first 12 MiB, and then
    // 100 bytes which stay not tried. That gives each of the five states a different total, so two
    // mixed-up labels cannot go unnoticed.
    view->setMap(buildMap(12 * MiB + 48 * KiB + 100,
                     {{0, 12 * MiB, S::finished}, {12 * MiB, 40 * KiB, S::badSector},
                         {12 * MiB + 40 * KiB, 6 * KiB, S::nonScraped},
                         {12 * MiB + 46 * KiB, 2 * KiB, S::nonTrimmed}}),
        0);
    const QList<QPair<BlockState, QString>> totals {{S::badSector, "40 KiB"},
        {S::nonScraped, "6 KiB"}, {S::nonTrimmed, "2 KiB"}, {S::nonTried, "100 bytes"},
        {S::finished, "12 MiB"}};
    for (const auto& [state, total] : totals)
        QCOMPARE(legend->totalLabel(state)->text(), total);

    view->setMap(buildMap(3 * MiB / 2, {{0, 3 * MiB / 2, S::finished}}), 0);
    // The legend has not been told about the new map; it has to notice the change in the view.
    QCOMPARE(legend->totalLabel(S::finished)->text(), QStringLiteral("1.5 MiB"));
    // A state without bytes reads "0 bytes" once there is a map. The empty text checked above and
    // at the end is kept for no map at all.
    QCOMPARE(legend->totalLabel(S::badSector)->text(), QStringLiteral("0 bytes"));

    // A change of regional formats reaches the totals too.
    window.setLocale(QLocale(QStringLiteral("de_DE")));
    // No map is set again after the change of locale, so the legend has to write its texts anew by
    // itself.
    QCOMPARE(legend->totalLabel(S::finished)->text(), QStringLiteral("1,5 MiB"));
    QCOMPARE(
        view->summary(), QStringLiteral("1,5 MiB rescued, 0 bytes unreadable, 0 bytes not tried"));

    view->clear();
    QCOMPARE(legend->totalLabel(S::finished)->text(), QString());
}

void MapViewTest::toolTipNamesTheCellsBytesAndStates_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("toolTip");

    // The cell is 1 MiB, from 5 × 1,048,576 = 5,242,880 on. Taking 4 KiB and 256 KiB from 1,024
    // KiB leaves the 764 KiB rescued. States are listed from the worst on, those without bytes are
    // missing, and the position and the slow reads come last.
    QTest::newRow("English") << "en_US"
                             << "Bytes 5,242,880 to 6,291,455\n"
                                "Unreadable: 4 KiB (4,096 bytes)\n"
                                "Not tried: 256 KiB (262,144 bytes)\n"
                                "Rescued: 764 KiB (782,336 bytes)\n"
                                "Current position: byte 5,242,980\n"
                                "Reads were slow here";
    QTest::newRow("German") << "de_DE"
                            << "Bytes 5.242.880 to 6.291.455\n"
                               "Unreadable: 4 KiB (4.096 bytes)\n"
                               "Not tried: 256 KiB (262.144 bytes)\n"
                               "Rescued: 764 KiB (782.336 bytes)\n"
                               "Current position: byte 5.242.980\n"
                               "Reads were slow here";
}

void MapViewTest::toolTipNamesTheCellsBytesAndStates()
{
    QFETCH(QString, locale);
    QFETCH(QString, toolTip);

    // 40 cells of 1 MiB.
    MapView view;
    // Sets the digit grouping and decimal sign of the view under test; the expected texts are
    // written out for each locale.
    view.setLocale(QLocale(locale));
    sizeInCells(view, 10, 4);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    using S = BlockState;
    view.setMap(buildMap(40 * MiB,
                    {{0, 40 * MiB, S::finished}, {5 * MiB + 512 * KiB, 4 * KiB, S::badSector},
                        {5 * MiB + 768 * KiB, 256 * KiB, S::nonTried}}),
        5 * MiB + 100);
    // The area starts in cell 5, at 900 of its 1,024 KiB, and runs 76 KiB into cell 6. Touching
    // part of a cell is enough to have it named slow.
    view.setSlowAreas({{5 * MiB + 900 * KiB, 200 * KiB, S::nonTried}});
    // The line about slow reads depends on this switch as well as on the areas.
    view.setShowSlowAreas(true);
    QCOMPARE(view.bytesPerCell(), MiB);
    QCOMPARE(view.cellToolTip(5), toolTip);
    // The cell before it has one state, no position and no slow area, so its text must stop after
    // the rescued line.
    QCOMPARE(view.cellToolTip(4),
        QStringLiteral("Bytes %1 to %2\nRescued: 1 MiB (%3 bytes)")
            .arg(QLocale(locale).toString(4 * MiB), QLocale(locale).toString(5 * MiB - 1),
                QLocale(locale).toString(MiB)));

    // Pointing at the cell shows it; pointing at the frame around the cells shows nothing.
    const QPoint inside = view.cellRect(5).center();
    // The event is made by hand, as a real one needs the pointer to rest on the widget for a
    // while. It carries the point both in the widget and on the screen.
    QHelpEvent onCell(QEvent::ToolTip, inside, view.mapToGlobal(inside));
    QApplication::sendEvent(&view, &onCell);
    // The tool tip is shown and hidden with some delay, so the check polls until it is so rather
    // than looking once.
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), toolTip);
    const QPoint besideTheCells(0, 0);
    // Corner pixel (0, 0) is on the frame line that sizeInCells adds, so it belongs to no cell.
    QCOMPARE(view.cellAt(besideTheCells), -1);
    QHelpEvent offCells(QEvent::ToolTip, besideTheCells, view.mapToGlobal(besideTheCells));
    QApplication::sendEvent(&view, &offCells);
    QTRY_VERIFY(!QToolTip::isVisible());
}

void MapViewTest::currentPositionIsOutlined_data()
{
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<int>("cell");

    // 500 cells of 2,098 bytes over 1 MiB.
    QTest::newRow("first byte") << qint64 {0} << 0;
    // 300,000 / 2,098 is 142.99: cell 142 covers bytes 297,916 to 300,013. The row after it takes
    // the last of these bytes, where a rounding error would slip into cell 143.
    QTest::newRow("inside") << qint64 {300'000} << 142;
    QTest::newRow("last byte of a cell") << qint64 {2098 * 143 - 1} << 142;
    QTest::newRow("last byte") << MiB - 1 << 499;
    // -1 stands for no current position, and the view answers with cell -1, which matches none of
    // the cells looked at in the test.
    QTest::newRow("none") << qint64 {-1} << -1;
    // The offset equal to the map's size is the first one outside it and must not fall into the
    // last cell.
    QTest::newRow("past the end") << MiB << -1;
}

void MapViewTest::currentPositionIsOutlined()
{
    QFETCH(qint64, pos);
    QFETCH(int, cell);

    MapView view;
    sizeInCells(view, 50, 10);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setMap(buildMap(MiB, {{0, MiB, BlockState::finished}}), pos);
    QCOMPARE(view.currentCell(), cell);

    // Black around the cell, white along its edge, its own colour inside; every other cell
    // plain.
    const QColor rescued = mapPalette::color(BlockState::finished);
    const QImage image = view.grab().toImage();
    // Cells 142 and 143 are neighbours, so the outline of 142 must not reach into the corners of
    // 143. Cells 0 and 499 are the corners of the grid, where there is no neighbour to draw over.
    for (int each : {0, 142, 143, 499}) {
        const QRect square = view.cellRect(each);
        const QByteArray where = "cell " + QByteArray::number(each);
        if (each == cell) {
            // The black line is drawn one pixel outside the cell, in the gap or on the frame. For
            // cell 0 that is the reason the frame line must exist.
            QVERIFY2(pixelAt(image, square.topLeft() - QPoint(1, 1)) == QColor(Qt::black), where);
            QVERIFY2(pixelAt(image, square.bottomRight()) == QColor(Qt::white), where);
            QVERIFY2(pixelAt(image, square.center()) == rescued, where);
        } else {
            QVERIFY2(pixelAt(image, square.topLeft()) == rescued, where);
            QVERIFY2(pixelAt(image, square.bottomRight()) == rescued, where);
        }
    }
}

void MapViewTest::picturesOfARescueShowWhatTheMapHolds_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Marks>("marks");
    QTest::addColumn<int>("alternatingRanges");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    using S = BlockState;
    QTest::newRow("1 MiB, a bad sector, 50 x 10")
        << MiB << Marks {{0, MiB, S::finished}, {600000, 512, S::badSector}} << 0 << 50 << 10;
    // Fewer bytes than squares: at least one byte goes in each square, so the grid can show 3 at
    // most. The middle byte alone has been marked.
    QTest::newRow("3 bytes, 50 x 10") << qint64 {3} << Marks {{1, 1, S::nonScraped}} << 0 << 50
                                      << 10;
    QTest::newRow("2 TB, one bad sector, 200 x 50")
        << qint64 {2'000'000'000'000}
        << Marks {{0, 2'000'000'000'000, S::finished}, {1'234'567'890'432, 512, S::badSector}}
        << 0 << 200 << 50;
    // 100,000 ranges of 512 bytes fill exactly the first 51,200,000 bytes, where the rescued mark
    // begins. The odd grid of 37 × 7 does not divide the size evenly.
    QTest::newRow("100,000 alternating ranges, 37 x 7")
        << qint64 {100'000'000} << Marks {{51'200'000, 48'800'000, S::finished}} << 100'000 << 37
        << 7;
}

// A running rescue's pictures carry its summary's cells, only those changed after the first:
// the squares must show the worst state of their bytes in the map as it stands, and the legend
// the map's totals.
void MapViewTest::picturesOfARescueShowWhatTheMapHolds()
{
    QFETCH(qint64, size);
    QFETCH(Marks, marks);
    QFETCH(int, alternatingRanges);
    QFETCH(int, columns);
    QFETCH(int, rows);
    using S = BlockState;
    RescueMap map = buildMap(size, marks, alternatingRanges);
    // Comes before the first picture, as cells() is what pictures are cut from.
    map.keepCells();
    MapView view;
    sizeInCells(view, columns, rows);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // Stands in for a running rescue. With whole set it sends the full summary, else just the span
    // from the first to the last changed cell.
    const auto pictureOf = [&](bool whole, std::vector<MapRange> slowAreas) {
        MapPicture picture;
        const MapCells& cells = *map.cells();
        picture.cells = whole ? cells.patch(0, cells.count())
                              : cells.patch(cells.firstChanged(), cells.endChanged());
        for (BlockState state : mapPalette::worstFirst) {
            picture.bytes[static_cast<std::size_t>(state)] = map.bytes(state);
            picture.areas[static_cast<std::size_t>(state)] = map.areas(state);
        }
        picture.slowAreas = std::move(slowAreas);
        // The middle of the source, which checkCells expects to be the outlined cell.
        picture.position = size / 2;
        // Has to come after the patch is taken. Clearing first would lose the changes; not
        // clearing would make each picture repeat those of the pictures before it.
        map.clearChangedCells();
        return picture;
    };
    // Compares the view with the map itself and not with the summary it was fed from, so mistakes
    // in either are found. A failed check leaves just this lambda, but Qt Test still marks the
    // test as failed.
    const auto checkCells = [&](const char* when) {
        QVERIFY2(view.cellCount() > 0 && view.cellCount() <= columns * rows, when);
        // Squares must be made of whole summary cells. A cell shared by two squares would show its
        // worst state in both, even if the bytes are all in one. Rounding up to such a multiple is
        // why a grid may have some empty places.
        QCOMPARE(view.bytesPerCell() % map.cells()->cellBytes(), 0);
        // The last square is cut at the source's end even if a full one would reach further.
        QCOMPARE(view.cellEnd(view.cellCount() - 1), size);
        for (int cell = 0; cell < view.cellCount(); ++cell) {
            // A higher rank is a worse state, so the largest rank among the ranges in the square
            // is the one it must show.
            int worst = 0;
            map.forEachIn(view.cellStart(cell), view.cellEnd(cell),
                [&](const MapRange& range) { worst = std::max(worst, mapPalette::rank(range.state)); });
            if (view.cellState(cell) != mapPalette::stateOfRank(worst))
                QFAIL(qPrintable(QStringLiteral("%1: cell %2 of %3 shows rank %4, the map %5")
                                     .arg(when)
                                     .arg(cell)
                                     .arg(view.cellCount())
                                     .arg(mapPalette::rank(*view.cellState(cell)))
                                     .arg(worst)));
        }
        for (BlockState state : mapPalette::worstFirst) {
            // The totals travel in the picture beside the cells, so they are compared apart from
            // the squares.
            QCOMPARE(view.bytes(state), map.bytes(state));
            QCOMPARE(view.areas(state), map.areas(state));
        }
        QCOMPARE(view.currentCell(), view.cellOf(size / 2));
    };

    view.showPicture(pictureOf(true, {}));
    checkCells("the first picture");
    // The grid comes out nearly full when the summary has many cells per square.
    if (map.cells()->count() >= 8 * columns * rows)
        QVERIFY(view.cellCount() * 8 >= columns * rows * 7);
    // A second view is given the map directly: both ways must lead to the same words.
    MapView fromTheMap;
    fromTheMap.setMap(map, size / 2);
    QCOMPARE(view.summary(), fromTheMap.summary());

    // Marks here and there, each picture holding only the cells they changed, one slow area.
    QRandomGenerator random(11);
    const qint64 slowAt = size / 3;
    for (int round = 0; round < 20; ++round) {
        // generateDouble stays below 1, so the position lies in the map. The length may still run
        // past its end, as it nearly always does in the row of 3 bytes.
        const qint64 pos = static_cast<qint64>(random.generateDouble() * static_cast<double>(size));
        const qint64 length = 1 + static_cast<qint64>(random.bounded(1000));
        // The five ranks are the five states, so marks also turn bad bytes into rescued ones and
        // back. Squares must get better as well as worse.
        map.mark(pos, length, mapPalette::stateOfRank(static_cast<int>(random.bounded(5))));
        // The slow area is sent in round 7 and not again. Since it is looked for after round 19,
        // pictures without slow areas must not take it away.
        const MapPicture picture
            = pictureOf(false, round == 7 ? std::vector<MapRange> {{slowAt, 1, S::nonTried}} : std::vector<MapRange> {});
        // On a summary of more than 1,000 cells a mark of at most 1,000 bytes must give a partial
        // patch; on a small one it may cover the whole map.
        QVERIFY(!picture.cells.whole() || map.cells()->count() <= 1000);
        view.showPicture(picture);
    }
    checkCells("after 20 pictures of changes");
    // Without the switch no cell counts as marked, whatever areas are known.
    view.setShowSlowAreas(true);
    QVERIFY(view.cellMarkedSlow(view.cellOf(slowAt)));
    if (view.cellCount() > 1)
        QVERIFY(!view.cellMarkedSlow(view.cellOf(slowAt) == 0 ? 1 : 0));
    // The tool tip counts the square's bytes from the summary: they add up to the square.
    const int last = view.cellCount() - 1;
    // No locale was set on this view, so the expected figures use the default one. The last square
    // must name size - 1 as its last byte.
    QVERIFY2(view.cellToolTip(last).startsWith(QStringLiteral("Bytes %1 to %2")
                                                 .arg(QLocale().toString(view.cellStart(last)),
                                                     QLocale().toString(size - 1))),
        qPrintable(view.cellToolTip(last)));
}

void MapViewTest::freeSpaceLeftOutIsShownApartFromNotTried_data()
{
    QTest::addColumn<Marks>("marks");
    QTest::addColumn<std::vector<ByteRange>>("leftOut");
    QTest::addColumn<Probes>("probes"); // not tried there: still to be read
    QTest::addColumn<QList<qint64>>("leftOutAt"); // bytes whose cells show the free space left out
    QTest::addColumn<QString>("toolTip"); // of the cell of byte 409,600
    QTest::addColumn<QString>("summary");

    // 1,024,000 bytes in 50 × 10 squares of 2,048 bytes: byte 409,600 starts square 200.
    using S = BlockState;
    // 1,000 KiB, which divides evenly into the 500 squares, so the free space from 400 KiB on
    // starts exactly at a square's border.
    const qint64 end = 1'024'000;
    // The read part and the free space meet at byte 409,600. Bytes 409,599 and 409,600 are
    // neighbours in different squares, one rescued and one left out.
    QTest::newRow("the used space read, the free space left out")
        << Marks {{0, 400 * KiB, S::finished}}
        << std::vector<ByteRange> {{400 * KiB, end - 400 * KiB}}
        << Probes {{0, S::finished}, {400 * KiB - 1, S::finished}}
        << QList<qint64> {400 * KiB, 700'000, end - 1}
        << "Bytes 409,600 to 411,647\nFree space left out: 2 KiB (2,048 bytes)"
        << "400 KiB rescued, 0 bytes unreadable, 0 bytes not tried, 600 KiB of free space left out";
    // Bytes from 100 to 400 KiB are used space not read yet. The summary keeps them apart from the
    // free space: 300 KiB not tried beside 600 KiB left out, though the map has 900 KiB not tried.
    QTest::newRow("used space still to read shows as not tried")
        << Marks {{0, 100 * KiB, S::finished}}
        << std::vector<ByteRange> {{400 * KiB, end - 400 * KiB}}
        << Probes {{100 * KiB, S::nonTried}, {400 * KiB - 1, S::nonTried}}
        << QList<qint64> {400 * KiB, end - 1}
        << "Bytes 409,600 to 411,647\nFree space left out: 2 KiB (2,048 bytes)"
        << "100 KiB rescued, 0 bytes unreadable, 300 KiB not tried, 600 KiB of free space left out";
    // What is still to be read shows first, in a square shared with the free space.
    QTest::newRow("a square with bytes still to read")
        << Marks {} << std::vector<ByteRange> {{410'000, end - 410'000}}
        << Probes {{0, S::nonTried}, {409'600, S::nonTried}, {411'647, S::nonTried}}
        << QList<qint64> {411'648, end - 1}
        << "Bytes 409,600 to 411,647\nNot tried: 400 bytes\nFree space left out: 1.6 KiB (1,648 "
           "bytes)"
        << "0 bytes rescued, 0 bytes unreadable, 400.3 KiB not tried, 599.6 KiB of free space "
           "left out";
    // The free space is not in the copy: a square of it is no longer rescued.
    QTest::newRow("rescued and left out in one square")
        << Marks {{0, 410'000, S::finished}} << std::vector<ByteRange> {{410'000, end - 410'000}}
        << Probes {{409'599, S::finished}} << QList<qint64> {409'600, end - 1}
        << "Bytes 409,600 to 411,647\nFree space left out: 1.6 KiB (1,648 bytes)\nRescued: 400 "
           "bytes"
        << "400.3 KiB rescued, 0 bytes unreadable, 0 bytes not tried, 599.6 KiB of free space "
           "left out";
    // Square 200 holds 200 rescued, 200 unreadable and 1,648 left-out bytes, 2,048 in all.
    // Unreadable wins over the free space, which in the tool tip stands after the unreadable and
    // before the rescued bytes.
    QTest::newRow("unreadable beside the free space")
        << Marks {{0, 409'800, S::finished}, {409'800, 200, S::badSector}}
        << std::vector<ByteRange> {{410'000, end - 410'000}}
        << Probes {{409'600, S::badSector}, {409'599, S::finished}} << QList<qint64> {411'648}
        << "Bytes 409,600 to 411,647\nUnreadable: 200 bytes\nFree space left out: 1.6 KiB "
           "(1,648 bytes)\nRescued: 200 bytes"
        << "400.1 KiB rescued, 200 bytes in 1 area unreadable, 0 bytes not tried, 599.6 KiB of "
           "free space left out";
    // "Copy free space" on, or no filesystem known: nothing is left out.
    QTest::newRow("nothing left out")
        << Marks {{0, 400 * KiB, S::finished}} << std::vector<ByteRange> {}
        << Probes {{400 * KiB, S::nonTried}, {end - 1, S::nonTried}, {0, S::finished}}
        << QList<qint64> {} << "Bytes 409,600 to 411,647\nNot tried: 2 KiB (2,048 bytes)"
        << "400 KiB rescued, 0 bytes unreadable, 600 KiB not tried";
}

void MapViewTest::freeSpaceLeftOutIsShownApartFromNotTried()
{
    QFETCH(Marks, marks);
    QFETCH(std::vector<ByteRange>, leftOut);
    QFETCH(Probes, probes);
    QFETCH(QList<qint64>, leftOutAt);
    QFETCH(QString, toolTip);
    QFETCH(QString, summary);

    RescueMap map = buildMap(1'024'000, marks);
    // Needed for wholePicture, which reads the cells.
    map.keepCells();
    const qint64 leftOutBytes = bytesIn(leftOut);
    ViewAndLegend shown;
    MapView& view = *shown.view;
    // Shown before the picture is given, as isVisible below is true only for a widget whose window
    // is shown.
    QVERIFY(shown.showFixed());
    view.showPicture(wholePicture(map, leftOut));
    QCOMPARE(view.cellCount(), 500);
    QCOMPARE(view.bytesPerCell(), 2048);

    const QImage image = view.grab().toImage();
    for (const Probe& probe : probes) {
        const QByteArray where = "byte " + QByteArray::number(probe.pos);
        const int cell = view.cellOf(probe.pos);
        QVERIFY2(view.cellState(cell) == probe.state, where);
        // Rows probe squares next to and even partly inside the free space; none of them may be
        // shown as left out, since something in them counts for more or no free space is in them.
        QVERIFY2(!view.cellLeftOut(cell), where);
        QVERIFY2(view.cellColor(cell) == mapPalette::color(probe.state), where);
        QVERIFY2(
            dominantColor(image, view.cellRect(cell)) == mapPalette::color(probe.state), where);
    }
    for (const qint64 pos : leftOutAt) {
        const QByteArray where = "byte " + QByteArray::number(pos);
        const int cell = view.cellOf(pos);
        // Not tried in the map, as GNU ddrescue keeps it; shown apart.
        QVERIFY2(view.cellState(cell) == BlockState::nonTried, where);
        QVERIFY2(view.cellLeftOut(cell), where);
        QVERIFY2(view.cellColor(cell) == mapPalette::leftOutColor(), where);
        QVERIFY2(dominantColor(image, view.cellRect(cell)) == mapPalette::leftOutColor(), where);
    }
    QCOMPARE(view.cellToolTip(view.cellOf(409'600)), toolTip);
    QCOMPARE(view.summary(), summary);
    QCOMPARE(accessibleText(&view, QAccessible::Description), summary);

    // The map's totals stay the map's; the legend shows not tried without the free space.
    QCOMPARE(view.bytes(BlockState::nonTried), map.bytes(BlockState::nonTried));
    // Compared with the sum of the ranges given, none of which hold rescued bytes in these rows.
    QCOMPARE(view.freeSpaceLeftOut(), leftOutBytes);
    // The legend subtracts the free space from the map's figure. Otherwise a finished copy would
    // still seem to have bytes to read.
    QCOMPARE(shown.legend->totalLabel(BlockState::nonTried)->text(),
        byteSizeText(
            map.bytes(BlockState::nonTried) - leftOutBytes, QLocale(QStringLiteral("en_US"))));
    // Without free space left out the label is hidden and also empty, so no old figure can show up
    // again later.
    QCOMPARE(shown.legend->leftOutLabel()->isVisible(), leftOutBytes > 0);
    QCOMPARE(shown.legend->leftOutLabel()->text(),
        leftOutBytes > 0 ? byteSizeText(leftOutBytes, QLocale(QStringLiteral("en_US")))
                         : QString());
}

// A rescue sends the free space it leaves out once, when it changes: the pictures after it
// keep it, a new one replaces it, and a map of another size or from elsewhere drops it.
void MapViewTest::freeSpaceLeftOutLastsUntilAPictureChangesIt()
{
    using S = BlockState;
    RescueMap map = buildMap(1'024'000, {{0, 100 * KiB, S::finished}});
    map.keepCells();
    ViewAndLegend shown;
    MapView& view = *shown.view;
    QVERIFY(shown.showFixed());
    auto leftOutLabelText = [&] { return shown.legend->leftOutLabel()->text(); };

    // A picture without a value, sent first, must not make the view invent free space.
    view.showPicture(wholePicture(map, std::nullopt));
    // 800,000 / 2,048 is 390.6, so this is cell 390. It is free in the first list given below and
    // no longer so in the second.
    const int freeCell = view.cellOf(800'000);
    QVERIFY(freeCell >= 0);
    QCOMPARE(view.freeSpaceLeftOut(), 0);
    QVERIFY(!view.cellLeftOut(freeCell));
    QVERIFY(!shown.legend->leftOutLabel()->isVisible());

    view.showPicture(
        wholePicture(map, std::vector<ByteRange> {{400 * KiB, 1'024'000 - 400 * KiB}}));
    QCOMPARE(view.freeSpaceLeftOut(), 600 * KiB);
    QVERIFY(view.cellLeftOut(freeCell));
    QCOMPARE(leftOutLabelText(), QStringLiteral("600 KiB"));
    QVERIFY(shown.legend->leftOutLabel()->isVisible());

    // Pictures of changes elsewhere keep it.
    map.clearChangedCells();
    // Bytes 100 to 200 KiB, well away from the free space. Since the changes were cleared just
    // before, the patch below holds this stretch and nothing older.
    map.mark(100 * KiB, 100 * KiB, S::finished);
    MapPicture changes;
    changes.cells = map.cells()->patch(map.cells()->firstChanged(), map.cells()->endChanged());
    // Makes sure the case under test is really a partial picture.
    QVERIFY(!changes.cells.whole());
    // Borrows the new totals. The free space of the picture itself is not set, which tells the
    // view to keep what it has.
    changes.bytes = wholePicture(map, std::nullopt).bytes;
    view.showPicture(changes);
    QCOMPARE(view.freeSpaceLeftOut(), 600 * KiB);
    QVERIFY(view.cellLeftOut(freeCell));
    // The map has 1,000 - 200 = 800 KiB not tried; less the 600 KiB left out, 200 KiB are shown as
    // still to be read.
    QCOMPARE(view.bytesShown(S::nonTried), 200 * KiB);

    // A new one replaces it; an empty one ends it.
    view.showPicture(wholePicture(map, std::vector<ByteRange> {{900'000, 124'000}}));
    // The new list starts at byte 900,000 and runs to the map's end. It takes the place of the old
    // one rather than adding to it, so cell 390 is plain again.
    QCOMPARE(view.freeSpaceLeftOut(), qint64 {124'000});
    QVERIFY(!view.cellLeftOut(freeCell));
    QVERIFY(view.cellLeftOut(view.cellOf(1'000'000)));
    view.showPicture(wholePicture(map, std::vector<ByteRange> {}));
    QCOMPARE(view.freeSpaceLeftOut(), 0);
    // An empty list hides the label and clears its text, as if free space had never been left out.
    QVERIFY(!shown.legend->leftOutLabel()->isVisible());
    QCOMPARE(leftOutLabelText(), QString());

    // A map shown from its ranges (a mapfile) cannot say what was left out, nor can another
    // rescue's pictures.
    view.showPicture(wholePicture(map, std::vector<ByteRange> {{900'000, 124'000}}));
    // Checks that there is something to drop before setMap is called, else the next check would
    // prove nothing.
    QVERIFY(view.freeSpaceLeftOut() > 0);
    view.setMap(map, -1);
    QCOMPARE(view.freeSpaceLeftOut(), 0);
    QVERIFY(!view.cellLeftOut(view.cellOf(1'000'000)));
    view.showPicture(wholePicture(map, std::vector<ByteRange> {{900'000, 124'000}}));
    // This map is 2 MiB against 1,024,000 bytes. Its picture says "as before", yet the change of
    // size alone must make the view forget the free space.
    RescueMap other = buildMap(2 * MiB, {});
    other.keepCells();
    view.showPicture(wholePicture(other, std::nullopt));
    QCOMPARE(view.freeSpaceLeftOut(), 0);
    QCOMPARE(
        view.summary(), QStringLiteral("0 bytes rescued, 0 bytes unreadable, 2 MiB not tried"));
    // Puts free space back once more, so that clear has some to remove.
    view.showPicture(wholePicture(map, std::vector<ByteRange> {{900'000, 124'000}}));
    view.clear();
    QCOMPARE(view.freeSpaceLeftOut(), 0);
    QVERIFY(!shown.legend->leftOutLabel()->isVisible());
}

void MapViewTest::freeSpaceLeftOutDiffersFromNotTriedByMoreThanHue()
{
    // Free space left out would be taken for not tried: it is darker by the 3:1 contrast asked
    // of graphics, and dotted, so that it is told from rescued by more than hue as well.
    const qreal contrast
        = contrastRatio(mapPalette::color(BlockState::nonTried), mapPalette::leftOutColor());
    QVERIFY2(contrast >= 3.0, qPrintable(QString::number(contrast)));
    // The colour must also be unlike that of each state, as otherwise a square of free space would
    // be taken for something else.
    for (BlockState state : mapPalette::worstFirst)
        QVERIFY(mapPalette::leftOutColor() != mapPalette::color(state));

    // Four cells of 1 KiB: 0 and 1 are rescued, 2 and 3 are free space left out.
    RescueMap map = buildMap(4 * KiB, {{0, 2 * KiB, BlockState::finished}});
    map.keepCells();
    MapView view;
    sizeInCells(view, 4, 1);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.showPicture(wholePicture(map, std::vector<ByteRange> {{2 * KiB, 2 * KiB}}));
    const QImage image = view.grab().toImage();
    auto dots = [&](int cell) {
        return pixelsOf(image, view.cellRect(cell), mapPalette::leftOutDotColor());
    };
    QCOMPARE(dots(0), 0);
    QCOMPARE(dots(1), 0);
    QVERIFY(view.cellLeftOut(2) && view.cellLeftOut(3));
    // At least two dots in a cell are asked for, so a single pixel that happens to match is not
    // enough.
    QVERIFY2(dots(2) >= 2, qPrintable(QString::number(dots(2))));
    QVERIFY2(dots(3) >= 2, qPrintable(QString::number(dots(3))));
}

void MapViewTest::aRescueShowsTheFreeSpaceItLeavesOut_data()
{
    QTest::addColumn<bool>("filesystem"); // an ext4 image, else bytes without one
    QTest::addColumn<bool>("copyFreeSpace");
    // The three rows part the two conditions. Free space is left out only where a filesystem tells
    // what is free and copying it is off; the last row shows that the setting alone does nothing.
    QTest::newRow("ext4, free space left out") << true << false;
    QTest::newRow("ext4, free space copied") << true << true;
    QTest::newRow("no filesystem, free space off") << false << false;
}

// A real rescue of a real filesystem, stepped here, its pictures shown as the window shows
// them (not every one taken at once, so some fold into the next), then its last whole picture
// as the window shows a rescue that ended. The free space it leaves out is the map's not-tried
// bytes outside the used space it wrote beside the copy for GNU ddrescue.
void MapViewTest::aRescueShowsTheFreeSpaceItLeavesOut()
{
    QFETCH(bool, filesystem);
    QFETCH(bool, copyFreeSpace);
    using namespace filesystem_images;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source.img"));
    if (filesystem) {
        for (const QString& tool : toolsFor(Kind::ext4))
            REQUIRE_TOOLS(tool);
        // An empty result means that no image was made.
        QVERIFY(!makeImage(Kind::ext4, source, dir.path()).isEmpty());
    } else {
        // 16 MiB of pattern bytes hold no filesystem, so there is no used space to go first.
        QVERIFY(writeFile(source, patternBytes(16 * MiB, 5)));
    }
    const QString copy = dir.filePath(QStringLiteral("copy.img"));
    Rescue::Settings settings;
    settings.sourcePath = source.toStdString();
    settings.copyPath = copy.toStdString();
    settings.blockSize = 64 * KiB;
    // A fresh copy, so the map starts with nothing rescued and the free space can be watched from
    // the start.
    settings.resume = false;
    settings.usedSpaceFirst = true;
    settings.copyFreeSpace = copyFreeSpace;
    settings.lookAtCopy = lookThroughTheWalk();
    // Says what the checks below must expect; it is worked out from the row and not taken from the
    // rescue.
    const bool leavesOut = filesystem && !copyFreeSpace;

    ViewAndLegend shown;
    MapView& view = *shown.view;
    QVERIFY(shown.showFixed(60, 12));
    const QLocale english(QStringLiteral("en_US"));

    // The free space: what the used space's map for GNU ddrescue leaves out.
    std::vector<MapRange> freeSpace;
    auto readFreeSpace = [&] {
        // Reads the map that lists the used space; what it leaves not tried is free. This must run
        // once, after the file has been written, as it appends to the list.
        const Mapfile domain = mapfile::read(Rescue::usedMapPathFor(copy.toStdString()));
        for (const MapRange& range : domain.map.ranges())
            if (range.state == BlockState::nonTried)
                freeSpace.push_back(range);
    };
    // The map's not-tried bytes in the free space.
    auto notTriedIn = [](const RescueMap& map, const std::vector<MapRange>& ranges) {
        qint64 bytes = 0;
        for (const MapRange& range : ranges)
            map.forEachIn(range.pos, range.end(), [&](const MapRange& piece) {
                // Counts just the overlap of the piece and the range. A piece over bytes 0 to 100
                // and a range over 60 to 200 share min(100, 200) - max(0, 60) = 40 bytes, however
                // far the piece reaches.
                if (piece.state == BlockState::nonTried)
                    bytes += std::min(piece.end(), range.end()) - std::max(piece.pos, range.pos);
            });
        return bytes;
    };
    // A cell wholly inside the largest stretch of free space.
    auto cellOfFreeSpace = [&] {
        // For an empty list max_element returns end(), which must not be dereferenced; the cell is
        // then set to -1 and the checks on largest are skipped.
        const auto largest = std::max_element(freeSpace.begin(), freeSpace.end(),
            [](const MapRange& a, const MapRange& b) { return a.size < b.size; });
        const int cell
            = largest == freeSpace.end() ? -1 : view.cellOf(largest->pos + largest->size / 2);
        // The middle of the range can still lie in a cell that sticks out of it when the range is
        // small. Such a cell is turned down, because its tool tip would also name bytes of used
        // space.
        return cell >= 0 && view.cellStart(cell) >= largest->pos
                && view.cellEnd(cell) <= largest->end()
            ? cell
            : -1;
    };
    // What the view, its legend and a cell of free space say, against the map.
    auto checkView = [&](const RescueMap& map, const char* when) {
        // The expected figure comes from the map and the used-space map, independently of the list
        // in the picture.
        const qint64 leftOut = leavesOut ? notTriedIn(map, freeSpace) : 0;
        QVERIFY2(view.freeSpaceLeftOut() == leftOut, when);
        QVERIFY2(view.bytes(BlockState::nonTried) == map.bytes(BlockState::nonTried), when);
        QVERIFY2(shown.legend->totalLabel(BlockState::nonTried)->text()
                == byteSizeText(map.bytes(BlockState::nonTried) - leftOut, english),
            when);
        QVERIFY2(shown.legend->leftOutLabel()->isVisible() == (leftOut > 0), when);
        QVERIFY2(
            view.summary().endsWith(QStringLiteral(" of free space left out")) == (leftOut > 0),
            when);
        if (leftOut > 0)
            QVERIFY2(shown.legend->leftOutLabel()->text() == byteSizeText(leftOut, english), when);
        // Looked up anew in each call. Before it is used the lambda returns if no free space is
        // known or if nothing is left not tried, as at the end of a full copy.
        const int cell = cellOfFreeSpace();
        if (freeSpace.empty() || map.bytes(BlockState::nonTried) == 0)
            return;
        QVERIFY2(cell >= 0, when);
        const QString toolTip = view.cellToolTip(cell);
        // The same bytes are shown in two ways: as free space left out, or as plain not tried when
        // the rescue will read them later. The tool tip must name one and not the other.
        QVERIFY2(view.cellLeftOut(cell) == leavesOut, qPrintable(toolTip));
        QVERIFY2(toolTip.contains(QStringLiteral("\nFree space left out: ")) == leavesOut,
            qPrintable(toolTip));
        QVERIFY2(
            toolTip.contains(QStringLiteral("\nNot tried: ")) == !leavesOut, qPrintable(toolTip));
    };

    Rescue rescue;
    rescue.open(settings);
    bool seenWhileReadingUsedSpace = false;
    bool seenInTheBlockPass = false;
    for (int step = 0; rescue.step(); ++step) {
        // Ends the test with a failure if the rescue never comes to its end.
        QVERIFY(step < 100'000);
        // Asked for after each step but taken after every third, so pictures are given out that
        // cover the changes of several steps.
        rescue.requestMap();
        if (step % 3 != 0)
            continue;
        std::optional<MapPicture> picture = rescue.takeMap();
        // No picture was ready; the view keeps showing the one before.
        if (!picture)
            continue;
        view.showPicture(*picture);
        const RescueStage stage = rescue.snapshot().stage;
        // The used-space map is there once the stage of reading the filesystem is over. The check
        // for an empty list keeps it from being read twice.
        if (filesystem && freeSpace.empty() && stage != RescueStage::readingFilesystem)
            readFreeSpace();
        if (stage == RescueStage::usedSpace && !seenWhileReadingUsedSpace) {
            // Not read yet either way; left out only when the rescue will leave it out.
            seenWhileReadingUsedSpace = true;
            QVERIFY(!freeSpace.empty());
            // Proves that the free space is still unread at this point, so the check after it has
            // something to tell apart.
            QCOMPARE(notTriedIn(rescue.map(), freeSpace) > 0, true);
            // The rescue has not moved on since the picture was taken, so its map can be compared
            // with the view directly.
            checkView(rescue.map(), "while the used space is read");
        }
        if (stage == RescueStage::blockPass)
            seenInTheBlockPass = true;
    }
    rescue.finish();
    // The two flags show which way the rescue went: used space first with a filesystem, the block
    // pass without one. They also prove that the check inside the loop was reached.
    QCOMPARE(seenWhileReadingUsedSpace, filesystem);
    QCOMPARE(seenInTheBlockPass, !filesystem);
    MapPicture last = rescue.picture();
    // A rescue that has ended reads nowhere, so no cell may be outlined.
    last.position = -1;
    view.showPicture(last);
    checkView(rescue.map(), "at the end");
    if (leavesOut) {
        QVERIFY(view.freeSpaceLeftOut() > 0);
        // The mapfile keeps it not tried, for a later rescue with the free space on.
        const Mapfile saved = mapfile::read(rescue.mapPath());
        // The source has no bad bytes, so what stays not tried in the saved map must be exactly
        // the free space left out.
        QCOMPARE(saved.map.bytes(BlockState::nonTried), view.freeSpaceLeftOut());
    } else {
        QCOMPARE(rescue.map().bytes(BlockState::nonTried), 0);
    }
}

void MapViewTest::slowAreasAreMarkedWhileTheLegendSwitchIsOn()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new MapView(&window);
    auto* legend = new MapLegend(view, &window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    layout->addWidget(legend);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The window is shown already, so the layout needs time to follow the fixed size; the number
    // of columns is polled before cells are counted on.
    sizeInCells(*view, 50, 10);
    view->setFixedSize(view->size());
    QTRY_COMPARE(view->columnCount(), 50);

    using S = BlockState;
    // The bad sector runs from byte 300,000 to 300,511 and so reaches into cell 143, which is
    // unreadable but not slow. The mark must follow the slow areas and not the state.
    view->setMap(buildMap(MiB, {{0, MiB, S::finished}, {300'000, 512, S::badSector}}), -1);
    // Cell 142 holds the first area (and the bad sector), cells 333 to 338 the second.
    view->setSlowAreas({{299'900, 100, S::nonTried}, {700'000, 10'000, S::nonTried}});
    // 700,000 / 2,098 is 333.6 and 709,999 / 2,098 is 338.4, which gives the first and last cell
    // of the second area. The fast list takes the cells directly beside both areas.
    const QList<int> slow {142, 333, 334, 338};
    const QList<int> fast {0, 141, 143, 332, 339, 499};

    auto checkMarks = [&](bool shown) {
        const QImage image = view->grab().toImage();
        for (int cell : slow + fast) {
            const QByteArray where = "cell " + QByteArray::number(cell);
            const bool marked = shown && slow.contains(cell);
            QVERIFY2(view->cellMarkedSlow(cell) == marked, where);
            const QColor centre = pixelAt(image, view->cellRect(cell).center());
            // The mark's colour depends on the state beneath it, so cell 142 is compared with
            // another colour than the rescued ones.
            const QColor mark = mapPalette::slowMarkColor(*view->cellState(cell));
            // Works both ways: the centre must have the mark's colour in a marked cell and must
            // not have it in any other.
            QVERIFY2((centre == mark) == marked, where);
            QVERIFY2(
                view->cellToolTip(cell).endsWith(QStringLiteral("Reads were slow here")) == marked,
                where);
        }
    };

    QVERIFY(!legend->slowAreasSwitch()->isChecked());
    checkMarks(false);
    QTest::mouseClick(legend->slowAreasSwitch(), Qt::LeftButton);
    // The click goes to the legend's switch and the result is read from the view, so the link
    // between them is tested.
    QVERIFY(view->showSlowAreas());
    checkMarks(true);
    QTest::mouseClick(legend->slowAreasSwitch(), Qt::LeftButton);
    QVERIFY(!view->showSlowAreas());
    checkMarks(false);

    // The switch follows the view when the window turns the marks on.
    view->setShowSlowAreas(true);
    // The link works in the other direction as well; without it the switch would show the wrong
    // state and the next click would do nothing visible.
    QVERIFY(legend->slowAreasSwitch()->isChecked());
}

void MapViewTest::cellsFollowTheWidgetsSize()
{
    struct Case
    {
        qint64 size;
        int columns;
        int rows;
        int cells;
    };
    // A source smaller than the grid gets a cell per byte and leaves the rest empty.
    const QList<Case> cases {{2'000'000'000'000, 50, 10, 500}, {2'000'000'000'000, 120, 30, 3600},
        {2'000'000'000'000, 10, 2, 20}, {2'000'000'000'000, 7, 1, 7}, {100, 50, 10, 100}};

    MapView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (const Case& shape : cases) {
        const QByteArray where = QByteArray::number(shape.columns) + " × "
            + QByteArray::number(shape.rows) + " cells over " + QByteArray::number(shape.size)
            + " bytes";
        // Three quarters into the source, rounded down to a sector's start: byte 1,500,000,000,000
        // of the large source. For 100 bytes, 75 / 512 is 0 in whole numbers, so the bad byte is
        // byte 0.
        const qint64 bad = shape.size * 3 / 4 / 512 * 512;
        // The map is set before the view is resized, so the view has to group the bytes into cells
        // anew for the new grid.
        view.setMap(buildMap(shape.size,
                        {{0, shape.size, BlockState::finished}, {bad, 1, BlockState::badSector}}),
            -1);
        sizeInCells(view, shape.columns, shape.rows);
        // A window on the screen may take its new size later, so the test waits for it before
        // reading the grid.
        QTRY_COMPARE(view.size(),
            QSize(1 + shape.columns * view.cellPitch(), 1 + shape.rows * view.cellPitch()));
        QVERIFY2(view.columnCount() == shape.columns, where);
        QVERIFY2(view.rowCount() == shape.rows, where);
        QVERIFY2(view.cellCount() == shape.cells, where);
        // The cells cover the source exactly, and the bad byte stays in view at every size.
        QVERIFY2(view.cellStart(0) == 0, where);
        QVERIFY2(view.cellEnd(shape.cells - 1) == shape.size, where);
        // Looks at the border before the last cell: one cell's end is the next one's start. It
        // needs two cells at least, which each of the cases has.
        QVERIFY2(view.cellEnd(shape.cells - 2) == view.cellStart(shape.cells - 1), where);
        const int badCell = view.cellOf(bad);
        QVERIFY2(view.cellState(badCell) == BlockState::badSector, where);
        const QImage image = view.grab().toImage();
        QVERIFY2(dominantColor(image, view.cellRect(badCell))
                == mapPalette::color(BlockState::badSector),
            where);
        // One bad byte may colour one cell and no more.
        for (int cell = 0; cell < shape.cells; ++cell)
            if (cell != badCell)
                QVERIFY2(view.cellState(cell) == BlockState::finished, where);
    }
}

void MapViewTest::openMapShowsAMapfileOrReportsWhyNot_data()
{
    QTest::addColumn<std::optional<QString>>("fileName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<qint64>("currentPos");
    QTest::addColumn<QString>("errorNames");

    // The text of the map the view holds before the file is opened. Rows that fail or are
    // cancelled expect it unchanged.
    const QString before = QStringLiteral("1 MiB rescued, 0 bytes unreadable, 0 bytes not tried");
    // The sizes in the file add up to 2 MiB: 0x100000 rescued, 0x200 = 512 unreadable and 0xFFE00
    // = 1,048,064 not tried, which is 1,023.5 KiB.
    QTest::newRow("a ddrescue mapfile")
        << std::optional<QString>("disk.map")
        << mapfileHeader
            + "# current_pos  current_status  current_pass\n"
              "0x00100000     ?               1\n"
              "#      pos        size  status\n"
              "0x00000000  0x00100000  +\n"
              "0x00100000  0x00000200  -\n"
              "0x00100200  0x000FFE00  ?\n"
        << "1 MiB rescued, 512 bytes in 1 area unreadable, 1,023.5 KiB not tried"
        << qint64 {0x100000} << QString();
    // The message has to contain the name of the file, so that the user knows which one could not
    // be shown.
    QTest::newRow("text that is no mapfile")
        << std::optional<QString>("notes.txt") << QStringLiteral("Shopping list\nmilk\n") << before
        << qint64 {-1} << QStringLiteral("notes.txt");
    // An empty text means that the file is not written, so the name chosen points to nothing.
    QTest::newRow("a file that is not there")
        << std::optional<QString>("missing.map") << QString() << before << qint64 {-1}
        << QStringLiteral("missing.map");
    QTest::newRow("cancelled") << std::optional<QString>() << QString() << before << qint64 {-1}
                               << QString();
}

void MapViewTest::openMapShowsAMapfileOrReportsWhyNot()
{
    QFETCH(std::optional<QString>, fileName);
    QFETCH(QString, text);
    QFETCH(QString, summary);
    QFETCH(qint64, currentPos);
    QFETCH(QString, errorNames);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Stands in for the user: it answers the file dialog with fileToChoose and collects the errors
    // reported. It has to exist before openMapFile is called.
    RecordingSink sink;
    if (fileName) {
        // Left without a value in the cancelled row, as if the dialog had been closed.
        sink.fileToChoose = dir.filePath(*fileName);
        if (!text.isEmpty())
            QVERIFY(writeFile(*sink.fileToChoose, text.toUtf8()));
    }
    MapView view;
    view.setLocale(QLocale(QStringLiteral("en_US")));
    sizeInCells(view, 50, 10);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // What a copy showed before: it stays when the file cannot be shown.
    view.setMap(buildMap(MiB, {{0, MiB, BlockState::finished}}), -1);
    // An area in cell 0, with the marks switched on, shows afterwards whether the view still holds
    // the old copy's data.
    view.setSlowAreas({{0, 4096, BlockState::nonTried}});
    view.setShowSlowAreas(true);

    const bool shown = openMapFile(view, &view, dir.path());
    QCOMPARE(sink.dialogFolders, QStringList {dir.path()});
    // A cancelled dialog gives false without an error, so the lack of errors alone does not mean
    // that a map was shown.
    QCOMPARE(shown, errorNames.isEmpty() && fileName.has_value());
    QCOMPARE(view.summary(), summary);
    QCOMPARE(accessibleText(&view, QAccessible::Description), summary);
    QCOMPARE(view.currentPos(), currentPos);
    if (errorNames.isEmpty()) {
        QCOMPARE(sink.errors, QStringList());
    } else {
        QCOMPARE(sink.errors.size(), 1);
        QVERIFY2(sink.errors.first().contains(errorNames), qPrintable(sink.errors.first()));
    }
    if (shown) {
        QCOMPARE(view.currentCell(), view.cellOf(0x100000));
        // At 4,195 bytes a cell, byte 0x100000 is in cell 249, which starts with rescued bytes and
        // ends in the bad sector. The unreadable ones decide.
        QCOMPARE(view.cellState(view.cellOf(0x100000)), BlockState::badSector);
        QCOMPARE(view.cellState(view.cellOf(0x1FFFFF)), BlockState::nonTried);
        QCOMPARE(view.cellState(0), BlockState::finished);
        // A map made elsewhere has no slow areas of this copy's.
        QVERIFY(!view.cellMarkedSlow(0));
    } else {
        // After a failure or a cancelled dialog the old map keeps its slow areas too.
        QVERIFY(view.cellMarkedSlow(0));
    }
}

void MapViewTest::openMapShowsWhatGnuDdrescueWrote()
{
    // The peer's own mapfile of a rescue stopped half way: what it copied and what it left.
    const QString ddrescue = QStandardPaths::findExecutable(QStringLiteral("ddrescue"));
    if (ddrescue.isEmpty())
        QSKIP("GNU ddrescue is not installed (Debian package gddrescue; scripts/setup)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source.img"));
    QVERIFY(writeFile(source, patternBytes(3 * MiB)));
    QProcess peer;
    // The size limit of 2,097,152 bytes stops ddrescue after 2 of the 3 MiB, which leaves a map
    // with rescued and not-tried parts from a source without errors.
    peer.start(ddrescue,
        {QStringLiteral("-q"), QStringLiteral("--size=2097152"), source,
            dir.filePath(QStringLiteral("copy.img")), dir.filePath(QStringLiteral("copy.map"))});
    QVERIFY(peer.waitForFinished(60000));
    // Shows what ddrescue itself said, as the checks after it would fail in less telling ways.
    QVERIFY2(peer.exitCode() == 0, peer.readAllStandardError().constData());

    RecordingSink sink;
    sink.fileToChoose = dir.filePath(QStringLiteral("copy.map"));
    MapView view;
    view.setLocale(QLocale(QStringLiteral("en_US")));
    sizeInCells(view, 30, 10);
    QVERIFY(openMapFile(view, nullptr, dir.path()));
    QCOMPARE(sink.errors, QStringList());
    // The whole source counts, not just the part that ddrescue was allowed to copy.
    QCOMPARE(view.mapSize(), 3 * MiB);
    QCOMPARE(view.summary(), QStringLiteral("2 MiB rescued, 0 bytes unreadable, 1 MiB not tried"));
    // 300 cells of 10,486 bytes: the one that holds the 2 MiB mark has bytes of both.
    QCOMPARE(view.cellState(view.cellOf(2 * MiB - 20'000)), BlockState::finished);
    // Cell 199 covers bytes 2,086,714 to 2,097,199, so a mere 48 of its bytes are past the 2 MiB
    // mark. They are enough to show it as not tried. The probes 20,000 bytes to either side fall
    // in cells of one state.
    QCOMPARE(view.cellState(view.cellOf(2 * MiB)), BlockState::nonTried);
    QCOMPARE(view.cellState(view.cellOf(2 * MiB + 20'000)), BlockState::nonTried);
}

// Makes the main function with the application object that widgets need. The moc file is included
// after it because the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_MAIN(MapViewTest)
#include "tst_map_view.moc"
