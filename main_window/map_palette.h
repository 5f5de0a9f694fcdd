#pragma once

#include "rescue_map.h"

#include <QColor>
#include <QString>

#include <array>

class QPainter;
class QRect;

// How the map view and its legend show a block state: its colour, its name and its rank.
namespace mapPalette {

// The states from worst to best: a cell shows the worst state among its bytes, and the legend,
// the tool tip and the summary list them in this order.
inline constexpr std::array<BlockState, blockStateCount> worstFirst {BlockState::badSector,
    BlockState::nonScraped, BlockState::nonTrimmed, BlockState::nonTried, BlockState::finished};

// 0 for rescued up to 4 for unreadable: the larger, the worse.
int rank(BlockState state);

// The state of a rank (0 to 4).
BlockState stateOfRank(int rank);

// The state's base colour, the one most of a cell's pixels have.
QColor color(BlockState state);

// The state's name as the legend and the tool tip show it, e.g. "Not trimmed".
QString name(BlockState state);

// The colour of the lines drawn over unreadable cells, so that they never depend on hue.
QColor hatchColor();

// The mark of a slow area drawn in a cell of the state: black or white, whichever stands out.
QColor slowMarkColor(BlockState state);

// Paints rect as a cell of the state: its colour and, for unreadable bytes, the hatch.
void fill(QPainter& painter, const QRect& rect, BlockState state);

// Free space a rescue leaves out ("Copy free space" off) is not tried in the map, but the view
// shows it apart from what is still to be read: its colour, its dots, its name and its fill.
QColor leftOutColor();
QColor leftOutDotColor();
QString leftOutName();
void fillLeftOut(QPainter& painter, const QRect& rect);

} // namespace mapPalette
