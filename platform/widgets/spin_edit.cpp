/*
 * Keeps the number only as the line edit's text: value() parses it on demand and setValue() writes
 * it back clamped. Typing is filtered by character alone, so an empty or out-of-range text can
 * stand until a step, fixup() or the loss of focus replaces it.
 */
#include "spin_edit.h"

#include "integer_conversion.h"

#include <QLineEdit>
#include <QLocale>

#include <algorithm>

SpinEdit::SpinEdit(int minimum, int maximum, QWidget* parent)
    : QAbstractSpinBox(parent)
    , minimum_(minimum)
    , maximum_(maximum)
{
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setValue(minimum);
}

int SpinEdit::value() const
{
    return tryStrToInt(text()).value_or(minimum_);
}

void SpinEdit::setValue(int value)
{
    lineEdit()->setText(QString::number(std::clamp(value, minimum_, maximum_)));
}

void SpinEdit::stepBy(int steps)
{
    // The text may be out of range, so it is clamped before the step, and 64 bits keep the sum
    // from overflowing near the int limits. With a range of 1 to 10 and "50" typed, one step down
    // gives 9.
    const qint64 stepped = qint64(std::clamp(value(), minimum_, maximum_)) + steps;
    setValue(int(std::clamp<qint64>(stepped, minimum_, maximum_)));
    lineEdit()->selectAll();
}

QValidator::State SpinEdit::validate(QString& input, int&) const
{
    // From the keyboard: digits, the two signs and the decimal separator, nothing else.
    const QString separator = QLocale().decimalPoint();
    for (const QChar c : input) {
        const bool allowed = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('+') || c == QLatin1Char('-') || separator.contains(c);
        if (!allowed)
            return QValidator::Invalid;
    }
    return QValidator::Acceptable;
}

void SpinEdit::fixup(QString& input) const
{
    input = QString::number(std::clamp(tryStrToInt(input).value_or(minimum_), minimum_, maximum_));
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const
{
    const int current = value();
    StepEnabled enabled = StepNone;
    if (current < maximum_)
        enabled |= StepUpEnabled;
    if (current > minimum_)
        enabled |= StepDownEnabled;
    return enabled;
}

void SpinEdit::focusOutEvent(QFocusEvent* event)
{
    setValue(value());
    QAbstractSpinBox::focusOutEvent(event);
}
