/*
 * Shows a map of block states as a grid of squares and answers questions about single squares. A
 * map comes in from its ranges, through either setMap(), or as a running rescue's summary, through
 * showPicture(); fromSummary_ tells which of the two is the source. Both ways store the totals and
 * then pass through mapReplaced(), which marks the cached grid stale, renews the accessible text
 * and signals the change. The grid itself is worked out in cells() at the first query or paint
 * after that, and painting, hit testing and tool tips read it from there. Code that changes the
 * map, the slow areas or the widget's size therefore has to call invalidateCells().
 */
#include "map_view.h"

#include "byte_size_text.h"
#include "map_palette.h"
#include "rescue.h"

#include <QHelpEvent>
#include <QLocale>
#include <QPainter>
#include <QStringList>
#include <QToolTip>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Room around the grid for the outline of the cell being read.
constexpr int margin = 1;

// The cell size the grid is drawn at on a 96 dpi screen, gap included.
constexpr int designPitch = 8;

// The per-state arrays are indexed by the enum's own value, so the states have to be numbered from
// 0 up to blockStateCount - 1.
std::size_t indexOf(BlockState state)
{
    return static_cast<std::size_t>(state);
}

// Paints the one-pixel border of rect.
void drawRing(QPainter& painter, const QRect& rect, const QColor& color)
{
    // QRect's right() and bottom() are the last pixels inside the rectangle, so the four lines lie
    // within rect and not around it.
    painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), 1), color);
    painter.fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), color);
    painter.fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), color);
    painter.fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), color);
}

} // namespace

// The pitch follows the screen's resolution: 96 dpi gives 8 pixels, 144 dpi gives 12. 60 dpi would
// give 5, which the lower bound raises to 6. It is set once, here.
MapView::MapView(QWidget* parent)
    : QWidget(parent)
    , cellPitch_(std::max(6, static_cast<int>(std::lround(designPitch * logicalDpiY() / 96.0))))
{
    // Qt no longer erases the widget before a paint, so paintEvent() has to cover every pixel
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(QStringLiteral("Rescue map"));
    refreshDescription();
}

// The totals are copied from the map and not added up from the ranges. They have to be in place
// before mapReplaced(), which builds the description from them.
void MapView::setMap(const RescueMap& map, std::int64_t currentPos)
{
    // Filled in place, so that a map shown ten times a second reuses one allocation.
    ranges_.clear();
    ranges_.reserve(map.rangeCount());
    map.forEachIn(0, map.size(), [this](const MapRange& range) { ranges_.push_back(range); });
    fromSummary_ = false;
    summary_ = {};
    // What a rescue leaves out belongs to its pictures; kept here, it would be subtracted from
    // this map's not-tried bytes.
    dropFreeSpaceLeftOut();
    size_ = map.size();
    for (std::size_t state = 0; state < blockStateCount; ++state) {
        bytes_[state] = map.bytes(static_cast<BlockState>(state));
        areas_[state] = map.areas(static_cast<BlockState>(state));
    }
    mapReplaced(currentPos);
}

void MapView::setMap(std::vector<MapRange> ranges, std::int64_t currentPos)
{
    // The totals are gathered in locals and the array is compacted in the by-value parameter, so a
    // throw halfway leaves the members as they were.
    std::array<std::int64_t, blockStateCount> bytes {};
    std::array<std::int64_t, blockStateCount> areas {};
    std::size_t kept = 0;
    std::int64_t end = 0;
    for (const MapRange& range : ranges) {
        std::int64_t rangeEnd = 0;
        // A negative size, or an end beyond the largest 64-bit value, is refused before the end is
        // used for anything.
        if (range.size < 0 || __builtin_add_overflow(range.pos, range.size, &rangeEnd))
            throw std::invalid_argument("A map's range at byte " + std::to_string(range.pos)
                + " has a size of " + std::to_string(range.size) + " bytes.");
        // One comparison catches a gap, an overlap, a wrong order and a first range that does not
        // start at 0.
        if (range.pos != end)
            throw std::invalid_argument("A map's ranges must follow one another from byte 0, but "
                                        "one starts at byte "
                + std::to_string(range.pos) + " where byte " + std::to_string(end)
                + " was expected.");
        end = rangeEnd;
        // An empty range still has to stand at the right position, but it is dropped before it can
        // count as an area or keep two neighbours of one state from merging.
        if (range.size == 0)
            continue;
        bytes[indexOf(range.state)] += range.size;
        // Compacts in place: kept never runs ahead of the range being read, so no unread range is
        // overwritten. Ranges of 10 and 5 rescued bytes followed by 5 unreadable ones become two
        // ranges, of 15 and 5 bytes, with one area each.
        if (kept > 0 && ranges[kept - 1].state == range.state) {
            ranges[kept - 1].size += range.size;
            continue;
        }
        ++areas[indexOf(range.state)];
        ranges[kept++] = range;
    }
    ranges.resize(kept);
    ranges_ = std::move(ranges);
    fromSummary_ = false;
    summary_ = {};
    dropFreeSpaceLeftOut();
    size_ = end;
    bytes_ = bytes;
    areas_ = areas;
    mapReplaced(currentPos);
}

// A picture may hold only the cells that changed, so it is laid over the summary already here. The
// cells have to be applied before the slow areas and the free space, as both are placed by the
// summary's cell size.
void MapView::showPicture(const MapPicture& picture)
{
    // Changes fit only a summary with the same size, cell size and count. With any other layout
    // the old cells, slow marks and left-out bytes would refer to the wrong places, so all of them
    // are dropped first.
    const bool sameCells = fromSummary_ && picture.cells.size == summary_.size()
        && picture.cells.cellBytes == summary_.cellBytes()
        && picture.cells.count == summary_.count();
    if (!sameCells) {
        summary_ = {};
        slowInSummary_.clear();
        dropFreeSpaceLeftOut();
        ranges_.clear();
        // clear() alone would keep the array's memory, which may be large and is not used while
        // pictures are shown.
        ranges_.shrink_to_fit();
    }
    summary_.apply(picture.cells);
    // With an unchanged count this keeps the marks already set, which matters because a picture
    // brings only newly found slow areas. After a reset it makes a full row of unmarked cells.
    slowInSummary_.resize(static_cast<std::size_t>(summary_.count()), false);
    fromSummary_ = true;
    size_ = summary_.size();
    bytes_ = picture.bytes;
    areas_ = picture.areas;
    markSlowCells(picture.slowAreas);
    // No value means that the free space is the same as before and stays; a value, even an empty
    // list, replaces it whole.
    if (picture.freeSpaceLeftOut)
        takeFreeSpaceLeftOut(*picture.freeSpaceLeftOut);
    mapReplaced(picture.position);
}

// Spreads the ranges over the summary's cells as byte counts. The ranges must not overlap each
// other, since a byte in two of them would count twice.
void MapView::takeFreeSpaceLeftOut(const std::vector<ByteRange>& ranges)
{
    dropFreeSpaceLeftOut();
    const std::int64_t cellBytes = summary_.cellBytes();
    for (const ByteRange& range : ranges) {
        const std::int64_t from = std::max<std::int64_t>(range.pos, 0);
        const std::int64_t to = std::min(range.end(), summary_.size());
        if (from >= to)
            continue;
        // The array is made only when some range holds bytes of the map, because an empty array
        // stands for no free space left out.
        if (leftOutInSummary_.empty())
            leftOutInSummary_.assign(static_cast<std::size_t>(summary_.count()), 0);
        leftOutBytes_ += to - from;
        // Each cell gets the part of the range that lies in it. With cells of 100 bytes, the range
        // from 150 up to 320 adds 50 to cell 1, 100 to cell 2 and 20 to cell 3. Using to - 1 keeps
        // a range that ends on a boundary out of the next cell.
        for (std::int64_t cell = from / cellBytes; cell <= (to - 1) / cellBytes; ++cell) {
            const std::int64_t start = cell * cellBytes;
            leftOutInSummary_[static_cast<std::size_t>(cell)]
                += std::min(to, start + cellBytes) - std::max(from, start);
        }
    }
}

void MapView::dropFreeSpaceLeftOut()
{
    leftOutInSummary_.clear();
    leftOutBytes_ = 0;
}

std::int64_t MapView::bytesShown(BlockState state) const
{
    return bytes(state) - (state == BlockState::nonTried ? leftOutBytes_ : 0);
}

// Only sets marks and never removes one, so a caller that replaces the areas has to reset
// slowInSummary_ first. The first division runs before from < to is tested, hence its divisor of
// at least 1; the second is reached only when the area overlaps the map.
void MapView::markSlowCells(const std::vector<MapRange>& areas)
{
    const std::int64_t cellBytes = summary_.cellBytes();
    for (const MapRange& area : areas) {
        const std::int64_t from = std::max<std::int64_t>(area.pos, 0);
        const std::int64_t to = std::min(area.end(), summary_.size());
        for (std::int64_t cell = from / std::max<std::int64_t>(cellBytes, 1);
            from < to && cell <= (to - 1) / cellBytes; ++cell)
            slowInSummary_[static_cast<std::size_t>(cell)] = true;
    }
}

// The last step of each way to show a map. Size and totals must be stored by now, because the
// description and whoever receives mapChanged() read them. A position outside the map is kept as
// it is; cellOf() turns it into no cell.
void MapView::mapReplaced(std::int64_t currentPos)
{
    hasMap_ = true;
    currentPos_ = currentPos;
    invalidateCells();
    refreshDescription();
    emit mapChanged();
}

void MapView::setSlowAreas(std::vector<MapRange> areas)
{
    // Sorted and merged once here, so that marking the cells walks each byte's cell once.
    std::erase_if(areas, [](const MapRange& area) { return area.size <= 0; });
    // The merge below compares an area with the last one kept and no other, which is enough only
    // in order of position.
    std::sort(areas.begin(), areas.end(),
        [](const MapRange& left, const MapRange& right) { return left.pos < right.pos; });
    slowAreas_.clear();
    // Areas that overlap or touch become one: 0 to 10, 5 to 25 and 25 to 30 end as 0 to 30. Taking
    // the larger end keeps a long area whole when a shorter one lies inside it.
    for (const MapRange& area : areas) {
        if (!slowAreas_.empty() && area.pos <= slowAreas_.back().end())
            slowAreas_.back().size
                = std::max(slowAreas_.back().end(), area.end()) - slowAreas_.back().pos;
        else
            slowAreas_.push_back(area);
    }
    // The new list replaces the marks that earlier pictures left, so they are wiped before the
    // areas are marked again.
    if (fromSummary_) {
        slowInSummary_.assign(slowInSummary_.size(), false);
        markSlowCells(slowAreas_);
    }
    invalidateCells();
}

void MapView::setShowSlowAreas(bool show)
{
    if (show == showSlowAreas_)
        return;
    // A repaint is enough: the grid records slow cells whether or not they are shown.
    showSlowAreas_ = show;
    update();
    emit showSlowAreasChanged(show);
}

// Whether slow areas are shown is the user's setting and not part of the map, so it survives.
void MapView::clear()
{
    ranges_.clear();
    fromSummary_ = false;
    summary_ = {};
    slowInSummary_.clear();
    dropFreeSpaceLeftOut();
    size_ = 0;
    bytes_ = {};
    areas_ = {};
    hasMap_ = false;
    currentPos_ = -1;
    slowAreas_.clear();
    invalidateCells();
    refreshDescription();
    emit mapChanged();
}

// Only flags the grid as stale. Several changes before the next paint or query then cost one
// calculation.
void MapView::invalidateCells()
{
    cells_.valid = false;
    update();
}

void MapView::refreshDescription()
{
    const QString description = summary();
    // Setting the text raises an accessibility event, so it is left alone when a new picture
    // changes none of the figures in it.
    if (description != accessibleDescription())
        setAccessibleDescription(description);
}

// Callable from const queries because the cache is mutable. The reference points to that one
// cache, so its contents change when the grid is next worked out.
const MapView::Cells& MapView::cells() const
{
    if (cells_.valid)
        return cells_;
    Cells& cells = cells_;
    cells.valid = true;
    // At least one column and one row, however small the widget, so that the capacity divided by
    // below is never 0. A width of 81 pixels at a pitch of 8 gives 10 columns.
    cells.columns = std::max(1, (width() - margin) / cellPitch_);
    cells.rows = std::max(1, (height() - margin) / cellPitch_);
    cells.count = 0;
    cells.bytesPerCell = 0;
    const std::int64_t size = size_;
    if (size <= 0) {
        cells.worst.clear();
        cells.slow.clear();
        cells.leftOut.clear();
        return cells;
    }
    const std::int64_t capacity = std::int64_t {cells.columns} * cells.rows;
    if (fromSummary_) {
        workOutFromSummary(cells, capacity);
        return cells;
    }
    // Rounded up by the remainder, as adding capacity - 1 first could overflow for a huge size.
    // 1000 bytes on 300 squares give 3 + 1 = 4 bytes each and thus 250 cells; a map smaller than
    // the grid gets one byte per cell.
    const std::int64_t perCell = size / capacity + (size % capacity != 0);
    cells.bytesPerCell = perCell;
    cells.count = static_cast<int>(size / perCell + (size % perCell != 0));
    // Rank 0 is the best state, so the cells start there and the ranges can only make them worse.
    cells.worst.assign(static_cast<std::size_t>(cells.count), 0);
    cells.slow.assign(static_cast<std::size_t>(cells.count), false);
    cells.leftOut.assign(static_cast<std::size_t>(cells.count), false);

    // Ranges are adjacent, so the cells they touch overlap only at their ends: the walk costs
    // ranges + cells, however many bytes or blocks there are. The cell and its end move along
    // with the ranges rather than being divided out: with a million ranges, two divisions each
    // would cost more than the rest of the walk.
    std::uint8_t* cell = cells.worst.data();
    // Unsigned: the last cell may end past the largest signed size.
    std::uint64_t cellEnd = static_cast<std::uint64_t>(perCell);
    // The ranks are looked up once per state, which spares a search in worstFirst for every range.
    std::array<std::uint8_t, blockStateCount> rankOf {};
    for (BlockState state : mapPalette::worstFirst)
        rankOf[indexOf(state)] = static_cast<std::uint8_t>(mapPalette::rank(state));
    // With 4 bytes per cell, a range up to byte 6 marks cells 0 and 1, and the next one, up to 10,
    // marks 1 and 2. A range ending at 8 moves on to cell 2 without marking it, leaving that to
    // its successor. After a map that ends on a boundary, the pointer stands just past the last
    // cell and is not written through.
    for (const MapRange& range : ranges_) {
        const std::uint8_t rank = rankOf[indexOf(range.state)];
        const auto end = static_cast<std::uint64_t>(range.end());
        for (;;) {
            *cell = std::max(*cell, rank);
            if (end < cellEnd)
                break;
            // The range goes on into the next cell, or ends right where it starts.
            ++cell;
            cellEnd += static_cast<std::uint64_t>(perCell);
            if (end == cellEnd - static_cast<std::uint64_t>(perCell))
                break;
        }
    }
    for (const MapRange& area : slowAreas_) {
        const std::int64_t from = std::max<std::int64_t>(area.pos, 0);
        const std::int64_t to = std::min(area.end(), size);
        for (std::int64_t cell = from / perCell; from < to && cell <= (to - 1) / perCell; ++cell)
            cells.slow[static_cast<std::size_t>(cell)] = true;
    }
    return cells;
}

// Each square is a whole group of the summary's cells, as many as it takes for the groups to
// fit the grid: its state and tool tip are then exact, and the work is the summary's cells.
void MapView::workOutFromSummary(Cells& cells, std::int64_t capacity) const
{
    const int summaryCells = summary_.count();
    // Without cells the group size would come out as 0, and the divisions by it would fail.
    if (summaryCells == 0) {
        cells.worst.clear();
        cells.slow.clear();
        cells.leftOut.clear();
        return;
    }
    // Rounded up, so that the squares never outnumber the grid's places: 1000 summary cells on 300
    // places make groups of 4 and 250 squares.
    const int group = static_cast<int>(summaryCells / capacity + (summaryCells % capacity != 0));
    cells.bytesPerCell = group * summary_.cellBytes();
    cells.count = summaryCells / group + (summaryCells % group != 0);
    cells.worst.assign(static_cast<std::size_t>(cells.count), 0);
    cells.slow.assign(static_cast<std::size_t>(cells.count), false);
    std::array<std::uint8_t, blockStateCount> rankOf {};
    for (BlockState state : mapPalette::worstFirst)
        rankOf[indexOf(state)] = static_cast<std::uint8_t>(mapPalette::rank(state));
    for (int index = 0; index < summaryCells; ++index) {
        const auto square = static_cast<std::size_t>(index / group);
        const MapCells::Bytes& bytes = summary_.cell(index);
        std::uint8_t worst = cells.worst[square];
        // One byte of a state is enough to give the square that state's rank.
        for (std::size_t state = 0; state < blockStateCount; ++state) {
            if (bytes[state] > 0)
                worst = std::max(worst, rankOf[state]);
        }
        cells.worst[square] = worst;
        if (slowInSummary_[static_cast<std::size_t>(index)])
            cells.slow[square] = true;
    }
    cells.leftOut.assign(static_cast<std::size_t>(cells.count), false);
    if (leftOutInSummary_.empty())
        return;
    // A square shows the free space left out when its worst bytes are not tried and every one
    // of them is left out: what is still to be read shows first.
    const std::uint8_t notTried = rankOf[indexOf(BlockState::nonTried)];
    std::int64_t notTriedBytes = 0;
    std::int64_t leftOutBytes = 0;
    for (int index = 0; index < summaryCells; ++index) {
        notTriedBytes += summary_.cell(index)[indexOf(BlockState::nonTried)];
        leftOutBytes += leftOutInSummary_[static_cast<std::size_t>(index)];
        // The sums run on until the group's last cell; the summary's last cell also closes a group
        // that is not full.
        if ((index + 1) % group != 0 && index + 1 != summaryCells)
            continue;
        const auto square = static_cast<std::size_t>(index / group);
        // The test on the worst state is needed as well: a fully rescued square has 0 bytes not
        // tried, which any left-out count would reach. With 4096 bytes not tried, 4096 left out
        // show as free space, 1024 do not.
        cells.leftOut[square]
            = cells.worst[square] == notTried && leftOutBytes > 0 && leftOutBytes >= notTriedBytes;
        notTriedBytes = leftOutBytes = 0;
    }
}

int MapView::columnCount() const
{
    return cells().columns;
}

int MapView::rowCount() const
{
    return cells().rows;
}

int MapView::cellCount() const
{
    return cells().count;
}

std::int64_t MapView::bytesPerCell() const
{
    return cells().bytesPerCell;
}

QRect MapView::cellRect(int cell) const
{
    const Cells& grid = cells();
    if (cell < 0 || cell >= grid.count)
        return {};
    // With 10 columns and a pitch of 8, cell 23 is in column 3 of row 2, so its 7-pixel square
    // starts at x = 25, y = 17.
    return QRect(margin + cell % grid.columns * cellPitch_,
        margin + cell / grid.columns * cellPitch_, cellPitch_ - 1, cellPitch_ - 1);
}

int MapView::cellAt(const QPoint& point) const
{
    const Cells& grid = cells();
    // Tested before dividing, because integer division rounds towards 0 and would put a point in
    // the margin into the first column or row. The gap to the right of a cell and the one below it
    // count as part of that cell.
    if (point.x() < margin || point.y() < margin)
        return -1;
    const int column = (point.x() - margin) / cellPitch_;
    const int row = (point.y() - margin) / cellPitch_;
    if (column >= grid.columns || row >= grid.rows)
        return -1;
    // The last row may be only partly filled; its free places are no cells.
    const int cell = row * grid.columns + column;
    return cell < grid.count ? cell : -1;
}

int MapView::cellOf(std::int64_t pos) const
{
    const Cells& grid = cells();
    if (grid.count == 0 || pos < 0 || pos >= size_)
        return -1;
    return static_cast<int>(pos / grid.bytesPerCell);
}

std::int64_t MapView::cellStart(int cell) const
{
    const Cells& grid = cells();
    if (cell < 0 || cell >= grid.count)
        return 0;
    return cell * grid.bytesPerCell;
}

std::int64_t MapView::cellEnd(int cell) const
{
    const Cells& grid = cells();
    if (cell < 0 || cell >= grid.count)
        return 0;
    const std::int64_t start = cell * grid.bytesPerCell;
    // Compares what is left of the map and not the cell's end, which could overflow near the
    // largest size. With 10 bytes in cells of 4, cell 2 starts at 8 and ends at 10.
    return size_ - start <= grid.bytesPerCell ? size_ : start + grid.bytesPerCell;
}

std::optional<BlockState> MapView::cellState(int cell) const
{
    const Cells& grid = cells();
    if (cell < 0 || cell >= grid.count)
        return std::nullopt;
    return mapPalette::stateOfRank(grid.worst[static_cast<std::size_t>(cell)]);
}

QColor MapView::cellColor(int cell) const
{
    const std::optional<BlockState> state = cellState(cell);
    if (!state)
        return QColor();
    return cellLeftOut(cell) ? mapPalette::leftOutColor() : mapPalette::color(*state);
}

bool MapView::cellLeftOut(int cell) const
{
    const Cells& grid = cells();
    return cell >= 0 && cell < grid.count && grid.leftOut[static_cast<std::size_t>(cell)];
}

bool MapView::cellMarkedSlow(int cell) const
{
    const Cells& grid = cells();
    return showSlowAreas_ && cell >= 0 && cell < grid.count
        && grid.slow[static_cast<std::size_t>(cell)];
}

int MapView::currentCell() const
{
    return cellOf(currentPos_);
}

QString MapView::cellToolTip(int cell) const
{
    if (!cellState(cell))
        return QString();
    const QLocale numbers = locale();
    const std::int64_t start = cellStart(cell);
    const std::int64_t end = cellEnd(cell);
    std::array<std::int64_t, blockStateCount> bytes {};
    std::int64_t leftOut = 0;
    if (fromSummary_) {
        // A square is a whole group of the summary's cells.
        const std::int64_t cellBytes = summary_.cellBytes();
        // The square starts on a boundary of the summary's cells, so adding up whole cells gives
        // its exact bytes.
        for (auto index = static_cast<int>(start / cellBytes); index < summary_.count()
             && std::int64_t {index} * cellBytes < end;
            ++index) {
            for (std::size_t state = 0; state < blockStateCount; ++state)
                bytes[state] += summary_.cell(index)[state];
            if (!leftOutInSummary_.empty())
                leftOut += leftOutInSummary_[static_cast<std::size_t>(index)];
        }
        // Left-out bytes are also counted as not tried, so they move from one line to the other.
        // The limit keeps the not-tried figure from going below 0.
        leftOut = std::min(leftOut, bytes[indexOf(BlockState::nonTried)]);
        bytes[indexOf(BlockState::nonTried)] -= leftOut;
    } else {
        // Finds the first range that starts after the cell's first byte; the one before it holds
        // that byte. There is always one before, since the ranges start at 0.
        auto range = std::upper_bound(ranges_.begin(), ranges_.end(), start,
            [](std::int64_t pos, const MapRange& each) { return pos < each.pos; });
        // Counts only the overlap: for a cell from 4 up to 8, a range from 0 to 6 adds 2 bytes and
        // one from 6 to 10 adds 2 more.
        for (--range; range != ranges_.end() && range->pos < end; ++range)
            bytes[indexOf(range->state)]
                += std::min(range->end(), end) - std::max(range->pos, start);
    }
    QStringList lines;
    lines << QStringLiteral("Bytes %1 to %2")
                 .arg(numbers.toString(static_cast<qlonglong>(start)),
                     numbers.toString(static_cast<qlonglong>(end - 1)));
    auto addLine = [&](const QString& name, std::int64_t count) {
        if (count == 0)
            return;
        QString line = name + QStringLiteral(": ") + byteSizeText(count, numbers);
        if (count >= 1024)
            line += QStringLiteral(" (") + exactByteText(count, numbers) + QLatin1Char(')');
        lines << line;
    };
    for (BlockState state : mapPalette::worstFirst) {
        addLine(mapPalette::name(state), bytes[indexOf(state)]);
        // Left out ranks between not tried and rescued.
        if (state == BlockState::nonTried)
            addLine(mapPalette::leftOutName(), leftOut);
    }
    if (cell == currentCell())
        lines << QStringLiteral("Current position: byte %1")
                     .arg(numbers.toString(static_cast<qlonglong>(currentPos_)));
    if (cellMarkedSlow(cell))
        lines << QStringLiteral("Reads were slow here");
    return lines.join(QLatin1Char('\n'));
}

QString MapView::summary() const
{
    if (!hasMap_)
        return QStringLiteral("No map to show");
    const QLocale numbers = locale();
    // Uses the bytes shown, so that free space left out is not reported a second time under not
    // tried.
    auto size = [&](BlockState state) { return byteSizeText(bytesShown(state), numbers); };
    QStringList parts;
    parts << size(BlockState::finished) + QStringLiteral(" rescued");
    const std::int64_t badAreas = areas(BlockState::badSector);
    if (badAreas == 0)
        parts << size(BlockState::badSector) + QStringLiteral(" unreadable");
    else
        parts << QStringLiteral("%1 in %2 %3 unreadable")
                     .arg(size(BlockState::badSector),
                         numbers.toString(static_cast<qlonglong>(badAreas)),
                         badAreas == 1 ? QStringLiteral("area") : QStringLiteral("areas"));
    // The passes' leftovers only matter while there are any.
    if (bytes(BlockState::nonScraped) > 0)
        parts << size(BlockState::nonScraped) + QStringLiteral(" not scraped");
    if (bytes(BlockState::nonTrimmed) > 0)
        parts << size(BlockState::nonTrimmed) + QStringLiteral(" not trimmed");
    parts << size(BlockState::nonTried) + QStringLiteral(" not tried");
    if (leftOutBytes_ > 0)
        parts << byteSizeText(leftOutBytes_, numbers) + QStringLiteral(" of free space left out");
    return parts.join(QStringLiteral(", "));
}

QSize MapView::sizeHint() const
{
    // Room for 48 by 6 cells, 386 by 50 pixels at a pitch of 8.
    return {margin * 2 + 48 * cellPitch_, margin * 2 + 6 * cellPitch_};
}

QSize MapView::minimumSizeHint() const
{
    return {margin * 2 + 8 * cellPitch_, margin * 2 + 2 * cellPitch_};
}

bool MapView::event(QEvent* event)
{
    // Tool tips are answered here because their text depends on the cell under the mouse. Passing
    // the cell's rectangle makes Qt hide the tip once the mouse leaves it, so the next cell gets
    // its own text.
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const int cell = cellAt(help->pos());
        if (cell < 0)
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), cellToolTip(cell), this, cellRect(cell));
        return true;
    }
    return QWidget::event(event);
}

void MapView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor background = palette().color(QPalette::Base);
    painter.fillRect(rect(), background);
    const Cells& grid = cells();
    if (grid.count == 0) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(rect(), Qt::AlignCenter, summary());
        return;
    }

    // Runs of one state along a row are painted at once, then the gaps between their cells are
    // cut back in: the paint costs runs + columns, not cells.
    const int side = cellPitch_ - 1;
    const int usedRows = (grid.count + grid.columns - 1) / grid.columns;
    // Both values have to match, as a left-out cell has the same rank as one still to be read.
    auto sameLook = [&grid](int cell, int other) {
        return grid.worst[cell] == grid.worst[other] && grid.leftOut[cell] == grid.leftOut[other];
    };
    for (int row = 0; row < usedRows; ++row) {
        const int first = row * grid.columns;
        const int last = std::min(grid.count, first + grid.columns);
        const int y = margin + row * cellPitch_;
        int runStart = first;
        // Goes one step past the row's last cell so that the final run is painted too; cell < last
        // is tested first and keeps that step from reading beyond the row.
        for (int cell = first + 1; cell <= last; ++cell) {
            if (cell < last && sameLook(cell, runStart))
                continue;
            // A run stops one pixel short of the next cell. At a pitch of 8, three equal cells
            // fill x = 1 to 23, and the loop over the columns then clears x = 8 and 16.
            const QRect run(margin + (runStart - first) * cellPitch_, y,
                (cell - runStart) * cellPitch_ - 1, side);
            if (grid.leftOut[runStart])
                mapPalette::fillLeftOut(painter, run);
            else
                mapPalette::fill(painter, run, mapPalette::stateOfRank(grid.worst[runStart]));
            runStart = cell;
        }
    }
    for (int column = 0; column + 1 < grid.columns; ++column)
        painter.fillRect(
            QRect(margin + column * cellPitch_ + side, margin, 1, usedRows * cellPitch_),
            background);

    if (showSlowAreas_) {
        // At a pitch of 8 the mark is 3 pixels wide and sits 2 pixels inside the 7-pixel cell, at
        // its centre.
        const int mark = std::max(1, cellPitch_ / 2 - 1);
        const int offset = (side - mark) / 2;
        for (int cell = 0; cell < grid.count; ++cell) {
            if (!grid.slow[static_cast<std::size_t>(cell)])
                continue;
            const QRect square = cellRect(cell);
            painter.fillRect(QRect(square.left() + offset, square.top() + offset, mark, mark),
                mapPalette::slowMarkColor(mapPalette::stateOfRank(grid.worst[cell])));
        }
    }

    // Black around the cell and white inside its edge: one of them stands out on any cell and
    // on light and dark desktops.
    const int current = currentCell();
    // Drawn last, because the black ring lies in the gaps and the margin, where clearing the gaps
    // would wipe it out.
    if (current >= 0) {
        const QRect square = cellRect(current);
        drawRing(painter, square.adjusted(-1, -1, 1, 1), Qt::black);
        drawRing(painter, square, Qt::white);
    }
}

void MapView::resizeEvent(QResizeEvent* event)
{
    // The number of columns and rows depends on the size, and with it how many bytes a cell holds.
    invalidateCells();
    QWidget::resizeEvent(event);
}

void MapView::changeEvent(QEvent* event)
{
    // The description contains numbers written in the widget's locale. The signal goes out
    // although the map is the same, so that receivers can renew texts they took from it.
    if (event->type() == QEvent::LocaleChange) {
        refreshDescription();
        emit mapChanged();
    }
    QWidget::changeEvent(event);
}
