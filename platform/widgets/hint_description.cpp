/*
 * Copies a widget's tool tip into its accessible description once when attached and again on each
 * ToolTipChange event the widget receives.
 */
#include "hint_description.h"

#include <QEvent>
#include <QWidget>

HintDescription::HintDescription(QWidget* widget)
    : QObject(widget)
    , widget_(widget)
{
    widget->installEventFilter(this);
    follow();
}

void HintDescription::attach(QWidget* widget)
{
    new HintDescription(widget);
}

void HintDescription::follow()
{
    if (widget_->accessibleDescription() != widget_->toolTip())
        widget_->setAccessibleDescription(widget_->toolTip());
}

bool HintDescription::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == widget_ && event->type() == QEvent::ToolTipChange)
        follow();
    // False lets the event go on to the widget.
    return false;
}
