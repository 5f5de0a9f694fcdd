#include "gauge.h"

#include "gauge_accessible.h"

#include <QAccessible>
#include <QPainter>

#include <algorithm>

namespace {
const QColor silver(0xC0, 0xC0, 0xC0);
const QColor teal(0x00, 0x80, 0x80);
} // namespace

Gauge::Gauge(QWidget* parent)
    : QWidget(parent)
{
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(17);
    setFont(bold);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Assistive technology sees a progress bar with its value (GaugeAccessible); Qt asks the
    // factory only for objects it has not met yet, so it is in place before any gauge is.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&GaugeAccessible::create);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Screen readers hear what the bar shows.
    setAccessibleName(text());
}

bool Gauge::setProgress(int value)
{
    const int shown = std::clamp(value, 0, 100);
    if (shown == progress_)
        return false;
    progress_ = shown;
    setAccessibleName(text());
    QAccessibleValueChangeEvent announcement(this, progress_);
    QAccessible::updateAccessibility(&announcement);
    update();
    return true;
}

QString Gauge::text() const
{
    return QString::number(progress_) + QLatin1Char('%');
}

QSize Gauge::sizeHint() const
{
    return {100, 14};
}

void Gauge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect all = rect();
    const int filled = all.width() * progress_ / 100;
    painter.fillRect(all, silver);
    painter.fillRect(QRect(all.left(), all.top(), filled, all.height()), teal);
    // Centred on the digits' height, not on the font's line height: the bold font is taller
    // than the strip, and so the digits still show whole.
    const QFontMetrics metrics(font());
    const QPoint at(all.left() + (all.width() - metrics.horizontalAdvance(text())) / 2,
        all.top() + (all.height() + metrics.capHeight()) / 2);
    // The text is white over the fill and black over the rest, as one readable line.
    painter.setPen(Qt::black);
    painter.drawText(at, text());
    painter.setClipRect(QRect(all.left(), all.top(), filled, all.height()));
    painter.setPen(Qt::white);
    painter.drawText(at, text());
}
