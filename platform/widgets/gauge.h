#pragma once

#include <QColor>
#include <QWidget>

// A horizontal progress bar that writes its percentage in its middle. It repaints only when
// the shown percentage changes. Screen readers see it as a progress bar (GaugeAccessible) and
// are told of each new percentage.
class Gauge : public QWidget
{
    Q_OBJECT

public:
    explicit Gauge(QWidget* parent = nullptr);

    int progress() const { return progress_; }

    // Brings value into 0 to 100, shows it and announces it to assistive technology. Returns
    // whether the shown percentage changed.
    bool setProgress(int value);

    // The text in the bar's middle, e.g. "57%".
    QString text() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int progress_ = 0;
};
