/*
 * Answers accessibility queries from the gauge's current state and keeps no copy of the
 * percentage. Qt gets the object through create and reaches the value methods through
 * interface_cast.
 */
#include "gauge_accessible.h"

#include "gauge.h"

GaugeAccessible::GaugeAccessible(Gauge* gauge)
    : QAccessibleWidget(gauge, QAccessible::ProgressBar)
{ }

QAccessibleInterface* GaugeAccessible::create(const QString& className, QObject* object)
{
    if (className != QLatin1String("Gauge"))
        return nullptr;
    // For a null result Qt goes on to its other factories.
    auto* gauge = qobject_cast<Gauge*>(object);
    return gauge ? new GaugeAccessible(gauge) : nullptr;
}

Gauge* GaugeAccessible::gauge() const
{
    // The cast holds because the constructor accepts nothing but a Gauge.
    return static_cast<Gauge*>(widget());
}

void* GaugeAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The cast to the second base must come before the conversion to void*, since that base lies
    // at a different address within the object.
    if (type == QAccessible::ValueInterface)
        return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString GaugeAccessible::text(QAccessible::Text type) const
{
    // Read as the bar shows it, "57%", rather than as a bare number.
    if (type == QAccessible::Value)
        return gauge()->text();
    return QAccessibleWidget::text(type);
}

QVariant GaugeAccessible::currentValue() const
{
    return gauge()->progress();
}

void GaugeAccessible::setCurrentValue(const QVariant&) { }

QVariant GaugeAccessible::maximumValue() const
{
    return 100;
}

QVariant GaugeAccessible::minimumValue() const
{
    return 0;
}

QVariant GaugeAccessible::minimumStepSize() const
{
    return 1;
}
