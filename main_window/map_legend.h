#pragma once

#include "rescue_map.h"

#include <QWidget>

#include <array>

class MapView;
class QCheckBox;
class QLabel;

// The key to a map view: for each state its swatch, its name and its total in bytes, and the
// "Slow areas" switch. It follows the view it was made for.
class MapLegend : public QWidget
{
    Q_OBJECT

public:
    explicit MapLegend(MapView* view, QWidget* parent = nullptr);

    // The label that shows the state's total, e.g. "48 KiB".
    QLabel* totalLabel(BlockState state) const;

    QCheckBox* slowAreasSwitch() const { return slowAreas_; }

private:
    void refreshTotals();

    MapView* view_;
    std::array<QLabel*, blockStateCount> totals_ {};
    QCheckBox* slowAreas_ = nullptr;
};
