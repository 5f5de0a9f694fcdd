#include "map_palette.h"

#include <QBrush>
#include <QPainter>
#include <QRect>

#include <algorithm>

namespace mapPalette {

namespace {

// Colours for readers with any colour vision, on light and dark desktops. Each pair of states
// stays apart under simulated protanopia, deuteranopia and tritanopia (CIELAB distance at
// least 25), and the two states that matter most differ first in lightness: unreadable is a
// dark wine (L* 23) with a light hatch, rescued a medium bluish green (L* 58), 3.5:1 in
// luminance, so no one has to tell red from green. Not tried is a light neutral grey, the two
// "failed, not finished" states are orange: vermilion for not trimmed (L* 54), a light apricot
// for not scraped (L* 81). The hatch keeps unreadable cells visible on a dark desktop, where
// their colour alone would sink into the background. Free space left out is a muted slate blue
// (L* 46), over 3:1 darker than not tried, which it would otherwise be taken for, and dotted
// with not tried's grey, so that it is told from rescued by its pattern too; it keeps a
// distance of 29 or more from every state and from light and dark backgrounds under the three
// simulations.
const QColor unreadable(0x66, 0x18, 0x3E);
const QColor notScraped(0xF5, 0xC1, 0x6C);
const QColor notTrimmed(0xD5, 0x5E, 0x00);
const QColor notTried(0xC8, 0xC8, 0xC8);
const QColor rescued(0x00, 0x9E, 0x73);
const QColor hatch(0xE8, 0xA3, 0xC4);
const QColor leftOut(0x60, 0x68, 0xA0);

} // namespace

int rank(BlockState state)
{
    const auto at = std::find(worstFirst.begin(), worstFirst.end(), state);
    return static_cast<int>(worstFirst.end() - at) - 1;
}

BlockState stateOfRank(int rank)
{
    return worstFirst[worstFirst.size() - 1 - static_cast<std::size_t>(rank)];
}

QColor color(BlockState state)
{
    switch (state) {
    case BlockState::finished:
        return rescued;
    case BlockState::nonTried:
        return notTried;
    case BlockState::nonTrimmed:
        return notTrimmed;
    case BlockState::nonScraped:
        return notScraped;
    case BlockState::badSector:
        return unreadable;
    }
    return notTried;
}

QString name(BlockState state)
{
    switch (state) {
    case BlockState::finished:
        return QStringLiteral("Rescued");
    case BlockState::nonTried:
        return QStringLiteral("Not tried");
    case BlockState::nonTrimmed:
        return QStringLiteral("Not trimmed");
    case BlockState::nonScraped:
        return QStringLiteral("Not scraped");
    case BlockState::badSector:
        return QStringLiteral("Unreadable");
    }
    return QString();
}

QColor hatchColor()
{
    return hatch;
}

QColor slowMarkColor(BlockState state)
{
    return state == BlockState::badSector ? QColor(Qt::white) : QColor(Qt::black);
}

void fill(QPainter& painter, const QRect& rect, BlockState state)
{
    painter.fillRect(rect, color(state));
    if (state == BlockState::badSector)
        painter.fillRect(rect, QBrush(hatch, Qt::BDiagPattern));
}

QColor leftOutColor()
{
    return leftOut;
}

QColor leftOutDotColor()
{
    return notTried;
}

QString leftOutName()
{
    return QStringLiteral("Free space left out");
}

void fillLeftOut(QPainter& painter, const QRect& rect)
{
    painter.fillRect(rect, leftOut);
    painter.fillRect(rect, QBrush(notTried, Qt::Dense6Pattern));
}

} // namespace mapPalette
