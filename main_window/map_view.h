#pragma once

#include "map_cells.h"
#include "rescue_map.h"

#include <QColor>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

struct ByteRange;
struct MapPicture;

// The whole source as a grid of cells, each a run of bytes coloured by the worst state among
// them, with the cell being read outlined and, when switched on, the slow areas marked. Free
// space that a rescue leaves out is not tried in the map, but shown apart: it ranks between
// rescued and not tried, and a cell whose not-tried bytes are all left out shows it. The
// number of cells follows the widget's size; working them out walks the map's ranges once, so a
// 2 TB source costs what a 1 MiB one with as many ranges costs.
//
// The view keeps the map as one array of ranges rather than as a RescueMap: walking a million
// ranges in an array takes a few milliseconds, walking a copied std::map of them ten times that.
// While a rescue runs it keeps the rescue's summary instead (MapCells, from showPicture()): its
// squares are then whole groups of the summary's cells, and showing a change costs the cells,
// however many ranges the map holds.
//
// The accessible name is "Rescue map"; the accessible description is summary(), kept current.
// Window thread only.
class MapView : public QWidget
{
    Q_OBJECT

public:
    explicit MapView(QWidget* parent = nullptr);

    // Shows map, with the cell holding currentPos outlined (none when currentPos is outside
    // the map, e.g. -1). Takes the map's ranges in one walk and its totals as they are; the
    // cells are worked out at the next paint, in O(ranges + cells).
    void setMap(const RescueMap& map, std::int64_t currentPos);

    // The same for a map given as its ranges: in order, adjacent, from byte 0 (neighbours of
    // one state are merged). Costs one pass over the array and no copy. Throws
    // std::invalid_argument, the view unchanged, for ranges that leave a gap or overlap.
    void setMap(std::vector<MapRange> ranges, std::int64_t currentPos);

    // Shows a picture a running rescue made (Rescue::takeMap): its summary's cells, of which
    // it holds those changed since the picture before (every one in the first), its totals, the
    // slow areas found since the picture before, the free space it leaves out when that
    // changed, and where it reads (none when -1). Costs the summary's cells, never the map's
    // ranges; the free space left out costs its ranges as well, in the picture that brings it.
    void showPicture(const MapPicture& picture);

    // The areas where reads were slow; only their pos and size count. They may overlap.
    void setSlowAreas(std::vector<MapRange> areas);

    // Whether the slow areas are marked in their cells.
    void setShowSlowAreas(bool show);
    bool showSlowAreas() const { return showSlowAreas_; }

    // Back to no map and no slow areas.
    void clear();

    bool hasMap() const { return hasMap_; }
    std::int64_t currentPos() const { return currentPos_; }

    // The map shown: its size, its ranges in order (none when shown from a rescue's pictures),
    // and the bytes and areas of each state.
    std::int64_t mapSize() const { return size_; }
    const std::vector<MapRange>& ranges() const { return ranges_; }
    std::int64_t bytes(BlockState state) const { return bytes_[static_cast<std::size_t>(state)]; }
    std::int64_t areas(BlockState state) const { return areas_[static_cast<std::size_t>(state)]; }

    // The bytes of free space the rescue leaves out, which bytes(BlockState::nonTried) counts
    // too. 0 for a map shown from its ranges: a mapfile does not say it.
    std::int64_t freeSpaceLeftOut() const { return leftOutBytes_; }

    // The bytes the view shows in the state: bytes(state), less the free space left out for
    // not tried.
    std::int64_t bytesShown(BlockState state) const;

    // The pixels from one cell's corner to the next one's: the cell and a one-pixel gap.
    int cellPitch() const { return cellPitch_; }
    int columnCount() const;
    int rowCount() const;

    // Cells that hold bytes of the map, numbered from 0 in reading order. 0 without a map.
    int cellCount() const;

    // Bytes in each cell but the last, which may hold fewer.
    std::int64_t bytesPerCell() const;

    // The cell's painted square, without the gap. Empty for a cell that does not exist.
    QRect cellRect(int cell) const;

    // The cell under point, or -1.
    int cellAt(const QPoint& point) const;

    // The cell that holds the byte at pos, or -1.
    int cellOf(std::int64_t pos) const;

    // The first byte of the cell and the byte just past it.
    std::int64_t cellStart(int cell) const;
    std::int64_t cellEnd(int cell) const;

    // The worst state among the cell's bytes, and its colour; nothing (an invalid colour) for a
    // cell that does not exist.
    std::optional<BlockState> cellState(int cell) const;
    QColor cellColor(int cell) const;

    // Whether the cell shows free space left out: its worst bytes are not tried, and all of
    // those are free space the rescue leaves out. Its colour is then mapPalette::leftOutColor().
    bool cellLeftOut(int cell) const;

    // Whether the cell shows a slow-area mark: slow areas are switched on and one overlaps it.
    bool cellMarkedSlow(int cell) const;

    // The outlined cell, or -1.
    int currentCell() const;

    // The cell's tool tip: its byte range, then each state present with its bytes (the free
    // space left out apart from not tried).
    QString cellToolTip(int cell) const;

    // The map in one sentence, as the accessible description says it:
    // "12 MiB rescued, 48 KiB in 3 areas unreadable, 0 bytes not tried", and when a rescue
    // leaves free space out ", 20 MiB of free space left out".
    QString summary() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // After every setMap() and clear(): the totals may have changed.
    void mapChanged();
    void showSlowAreasChanged(bool show);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // What the paint shows, worked out from the map and the widget's size when either changed.
    struct Cells
    {
        bool valid = false;
        int columns = 1;
        int rows = 1;
        int count = 0;
        std::int64_t bytesPerCell = 0;
        std::vector<std::uint8_t> worst; // mapPalette::rank() of each cell's worst state
        std::vector<bool> slow; // a slow area overlaps the cell
        std::vector<bool> leftOut; // cellLeftOut()
    };

    const Cells& cells() const;
    void mapReplaced(std::int64_t currentPos);
    void invalidateCells();
    void refreshDescription();
    void markSlowCells(const std::vector<MapRange>& areas);
    void takeFreeSpaceLeftOut(const std::vector<ByteRange>& ranges);
    void dropFreeSpaceLeftOut();
    void workOutFromSummary(Cells& cells, std::int64_t capacity) const;

    std::vector<MapRange> ranges_; // in order, adjacent, from 0 to size_
    std::int64_t size_ = 0;
    std::array<std::int64_t, blockStateCount> bytes_ {};
    std::array<std::int64_t, blockStateCount> areas_ {};
    bool hasMap_ = false;
    std::int64_t currentPos_ = -1;
    std::vector<MapRange> slowAreas_; // sorted, merged
    // Shown from a rescue's pictures: the summary, and which of its cells a slow area touches.
    bool fromSummary_ = false;
    MapCells summary_;
    std::vector<bool> slowInSummary_;
    // The free space the rescue leaves out, in bytes of each of the summary's cells (empty for
    // none), and in all.
    std::vector<std::int64_t> leftOutInSummary_;
    std::int64_t leftOutBytes_ = 0;
    bool showSlowAreas_ = false;
    int cellPitch_ = 8;
    mutable Cells cells_;
};
