/*
 * Turns the entries of rescueOptions() into widgets and carries values between those and a
 * RescueSettings. create() has to come first: it fills controls_, which the other methods walk.
 * Which widget pointer a Control has set tells a flag from a count, and the option's member
 * pointer picks the settings field it stands for.
 */
#include "rescue_option_controls.h"

#include "spin_edit.h"

#include <QCheckBox>
#include <QLabel>

#include <algorithm>

namespace {

// The layout's pixels: where the controls and a count's label stand, and what each row takes.
constexpr int controlLeft = 96;
constexpr int labelLeft = 8;
constexpr int labelDown = 6; // a label's text on the line of its field's
constexpr int flagHeight = 22;
// Less the field's 22, this leaves 6 pixels before the next row.
constexpr int countHeight = 28;
constexpr int countWidth = 60;
constexpr int countFieldHeight = 22;

} // namespace

void RescueOptionControls::create(
    QWidget* page, int top, const std::function<int(int)>& scaled, const QFont& labelFont)
{
    const RescueSettings defaults;
    // Stays in layout pixels and is scaled at each use, so rounding never adds up from row to row.
    // From top 74, a flag and then a count stand at 74 and 96, and the next row at 124.
    int y = top;
    for (const RescueOption& option : rescueOptions()) {
        // Gets no control and takes no row, so takeInto() leaves its setting alone.
        if (option.objectName.isEmpty())
            continue;
        // The address is kept after this call: the options must outlive the controls.
        Control control {&option};
        if (option.flag) {
            control.box = new QCheckBox(option.caption, page);
            control.box->setObjectName(option.objectName);
            control.box->setChecked(defaults.*option.flag);
            control.box->setToolTip(option.toolTip);
            control.box->move(scaled(controlLeft), scaled(y));
            control.box->adjustSize();
            y += flagHeight;
        } else if (option.count) {
            auto* label = new QLabel(option.caption, page);
            label->setObjectName(option.labelName);
            label->setFont(labelFont);
            label->move(scaled(labelLeft), scaled(y + labelDown));
            label->adjustSize();
            control.spin = new SpinEdit(option.least, option.most, page);
            control.spin->setObjectName(option.objectName);
            control.spin->setAccessibleName(option.caption);
            control.spin->setToolTip(option.toolTip);
            control.spin->setValue(defaults.*option.count);
            control.spin->setGeometry(
                scaled(controlLeft), scaled(y), scaled(countWidth), scaled(countFieldHeight));
            label->setBuddy(control.spin);
            y += countHeight;
        }
        controls_.append(control);
    }
}

// Counts are clamped here whatever the field returns: with limits 1 and 5, a 9 is stored as 5.
void RescueOptionControls::takeInto(RescueSettings& settings) const
{
    for (const Control& control : controls_) {
        if (control.box)
            settings.*control.option->flag = control.box->isChecked();
        else if (control.spin)
            settings.*control.option->count
                = std::clamp(control.spin->value(), control.option->least, control.option->most);
    }
}

// Counts go to the field unclamped; the limits are applied in takeInto().
void RescueOptionControls::show(const RescueSettings& settings)
{
    for (const Control& control : controls_) {
        if (control.box)
            control.box->setChecked(settings.*control.option->flag);
        else if (control.spin)
            control.spin->setValue(settings.*control.option->count);
    }
}

QList<QWidget*> RescueOptionControls::focusOrder() const
{
    QList<QWidget*> order;
    for (const Control& control : controls_)
        order.append(control.box ? static_cast<QWidget*>(control.box) : control.spin);
    return order;
}
