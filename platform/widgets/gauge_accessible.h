#pragma once

#include <QAccessibleWidget>

class Gauge;

// What assistive technology sees of a gauge: a progress bar whose value is the percentage
// shown, 0 to 100. The value is read-only: only the program moves the bar.
class GaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit GaugeAccessible(Gauge* gauge);

    // The factory that Qt asks for every object's interface: a GaugeAccessible for a Gauge,
    // nothing for anything else.
    static QAccessibleInterface* create(const QString& className, QObject* object);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QString text(QAccessible::Text type) const override;

    QVariant currentValue() const override;
    void setCurrentValue(const QVariant& value) override;
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

private:
    Gauge* gauge() const;
};
