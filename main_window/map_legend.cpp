/*
 * Lays out the key to a MapView in a grid and keeps its totals equal to what the view reports. The
 * constructor places the states, the switch and the left-out entry in that order, then connects
 * the view, whose mapChanged runs refreshTotals. The legend stores no sizes: each refresh asks the
 * view again and touches only the labels that differ. Labels are found by the state's number in
 * totals_, which refreshTotals and totalLabel share.
 */
#include "map_legend.h"

#include "byte_size_text.h"
#include "map_palette.h"
#include "map_view.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>

#include <functional>

namespace {

// A small square painted as a cell of the state, the pattern included: fill paints it.
class Swatch : public QWidget
{
public:
    using Fill = std::function<void(QPainter&, const QRect&)>;

    Swatch(Fill fill, QWidget* parent)
        : QWidget(parent)
        , fill_(std::move(fill))
    {
        // Multiplied before dividing, so that less is lost to rounding: a height of 19 gives 14,
        // not 12.
        const int side = fontMetrics().height() * 3 / 4;
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        fill_(painter, rect());
    }

private:
    Fill fill_;
};

// Entries per row: two rows fit beside the window's narrowest width.
constexpr int entriesPerRow = 3;

} // namespace

MapLegend::MapLegend(MapView* view, QWidget* parent)
    : QWidget(parent)
    , view_(view)
{
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(4);
    layout->setVerticalSpacing(2);
    int entry = 0;
    // An entry takes three grid columns: swatch, name, total. Entry 4 lands in row 1 with its
    // swatch in column 3, its name in 4 and its total in 5. A name without a total spans both
    // columns.
    auto place = [&](QWidget* swatch, QWidget* name, QWidget* total) {
        const int row = entry / entriesPerRow;
        const int column = entry % entriesPerRow * 3;
        if (swatch)
            layout->addWidget(swatch, row, column);
        layout->addWidget(name, row, column + 1, 1, total ? 1 : 2);
        if (total)
            layout->addWidget(total, row, column + 2);
        ++entry;
    };
    for (BlockState state : mapPalette::worstFirst) {
        auto* name = new QLabel(mapPalette::name(state), this);
        auto* total = new QLabel(this);
        totals_[static_cast<std::size_t>(state)] = total;
        place(new Swatch([state](QPainter& painter,
                             const QRect& rect) { mapPalette::fill(painter, rect, state); },
                  this),
            name, total);
    }
    slowAreas_ = new QCheckBox(QStringLiteral("Slow areas"), this);
    slowAreas_->setObjectName(QStringLiteral("cbSlowAreas"));
    slowAreas_->setToolTip(
        QStringLiteral("Mark where reads took over a second or ran at under a tenth of the "
                       "average rate"));
    // Set before the signals are connected, so taking over the view's setting is not reported back
    // to it.
    slowAreas_->setChecked(view_->showSlowAreas());
    place(nullptr, slowAreas_, nullptr);
    // Last, so that a rescue that reads everything keeps the legend's two rows.
    leftOutTotal_ = new QLabel(this);
    leftOutTotal_->setObjectName(QStringLiteral("lbFreeSpaceLeftOut"));
    leftOutEntry_ = {new Swatch(&mapPalette::fillLeftOut, this),
        new QLabel(mapPalette::leftOutName(), this), leftOutTotal_};
    leftOutEntry_[1]->setToolTip(
        QStringLiteral("Not read, as \"Copy free space\" is off: the map keeps it not tried"));
    place(leftOutEntry_[0], leftOutEntry_[1], leftOutEntry_[2]);
    // Hidden explicitly, or showing the legend would show these children with it.
    for (QWidget* part : leftOutEntry_)
        part->hide();
    // Columns 2, 5 and 8 hold the totals. Room for a wide one keeps the entries from shifting as
    // the numbers grow.
    for (int column = 0; column < entriesPerRow * 3; column += 3)
        layout->setColumnMinimumWidth(
            column + 2, fontMetrics().horizontalAdvance(QStringLiteral("1023.9 KiB")));
    // Column 9 holds nothing and takes the spare width, which keeps the entries together on the
    // left.
    layout->setColumnStretch(entriesPerRow * 3, 1);

    // The switch and the view follow each other. This does not go round in circles, as setChecked
    // emits toggled only when the state changes.
    connect(slowAreas_, &QCheckBox::toggled, view_, &MapView::setShowSlowAreas);
    connect(view_, &MapView::showSlowAreasChanged, slowAreas_, &QCheckBox::setChecked);
    connect(view_, &MapView::mapChanged, this, &MapLegend::refreshTotals);
    refreshTotals();
}

QLabel* MapLegend::totalLabel(BlockState state) const
{
    return totals_[static_cast<std::size_t>(state)];
}

void MapLegend::refreshTotals()
{
    for (BlockState state : mapPalette::worstFirst) {
        QLabel* label = totals_[static_cast<std::size_t>(state)];
        // Without a map the totals are blank rather than zero.
        const QString text
            = view_->hasMap() ? byteSizeText(view_->bytesShown(state), view_->locale()) : QString();
        // Setting the same text again would lay the legend out again, ten times a second.
        if (label->text() != text)
            label->setText(text);
    }
    const bool leftOut = view_->freeSpaceLeftOut() > 0;
    const QString text
        = leftOut ? byteSizeText(view_->freeSpaceLeftOut(), view_->locale()) : QString();
    if (leftOutTotal_->text() != text)
        leftOutTotal_->setText(text);
    // Equal means out of step: hidden while there is space to show, or shown while there is none.
    // isHidden tells the label's own setting even when the whole legend is not on screen, and one
    // label can speak for the three parts because they change together.
    if (leftOutTotal_->isHidden() == leftOut) {
        for (QWidget* part : leftOutEntry_)
            part->setVisible(leftOut);
    }
}
