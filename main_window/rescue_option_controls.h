#pragma once

#include "rescue_options.h"

#include <QList>

#include <functional>

class QCheckBox;
class QFont;
class QWidget;
class SpinEdit;

// The Options page's controls of the rescue's choices, made from rescueOptions() in its order,
// one below the other: a check box for a flag, a label and a spin field for a count. Each shows
// its choice's default until show() is given others.
class RescueOptionControls
{
public:
    // Makes them on page, the first at top (the layout's pixels; scaled turns those into the
    // screen's), a count's label in labelFont.
    void create(
        QWidget* page, int top, const std::function<int(int)>& scaled, const QFont& labelFont);

    // The choices as the controls show them, into settings (its other fields left as they are).
    void takeInto(RescueSettings& settings) const;
    // Shows the choices of settings.
    void show(const RescueSettings& settings);

    // The controls the focus moves through, in order.
    QList<QWidget*> focusOrder() const;

private:
    struct Control
    {
        const RescueOption* option = nullptr;
        QCheckBox* box = nullptr; // a flag's
        SpinEdit* spin = nullptr; // a count's
    };
    QList<Control> controls_;
};
