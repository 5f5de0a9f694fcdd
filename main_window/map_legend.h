#pragma once

#include "rescue_map.h"

#include <QWidget>

#include <array>

class MapView;
class QCheckBox;
class QLabel;

// The key to a map view: for each state its swatch, its name and its total in bytes, and the
// "Slow areas" switch; while the view shows free space that a rescue leaves out, that too, on a
// row of its own. It follows the view it was made for.
class MapLegend : public QWidget
{
    Q_OBJECT

public:
    explicit MapLegend(MapView* view, QWidget* parent = nullptr);

    // The label that shows the state's total, e.g. "48 KiB"; not tried without the free space
    // left out.
    QLabel* totalLabel(BlockState state) const;

    // The label that shows the total of the free space left out; it and its entry are hidden
    // while there is none.
    QLabel* leftOutLabel() const { return leftOutTotal_; }

    QCheckBox* slowAreasSwitch() const { return slowAreas_; }

private:
    void refreshTotals();

    MapView* view_;
    std::array<QLabel*, blockStateCount> totals_ {};
    QCheckBox* slowAreas_ = nullptr;
    std::array<QWidget*, 3> leftOutEntry_ {}; // its swatch, name and total
    QLabel* leftOutTotal_ = nullptr;
};
