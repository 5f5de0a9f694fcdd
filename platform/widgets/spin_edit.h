#pragma once

#include <QAbstractSpinBox>

// A whole-number field with spin buttons, kept within a range loosely: the text may hold any
// number while the user types, value() reads the text as it stands, and the field brings the
// number into range when the focus leaves it or when a value is set.
class SpinEdit : public QAbstractSpinBox
{
    Q_OBJECT
    // Read and set by screen readers through the field's accessible value.
    Q_PROPERTY(int value READ value WRITE setValue USER true)
    Q_PROPERTY(int minimum READ minimum CONSTANT)
    Q_PROPERTY(int maximum READ maximum CONSTANT)

public:
    SpinEdit(int minimum, int maximum, QWidget* parent = nullptr);

    // The text as an integer, or the minimum when it is no integer; not brought into range.
    int value() const;

    // Brings value into the range and shows it.
    void setValue(int value);

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& position) const override;
    void fixup(QString& input) const override;

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int minimum_;
    int maximum_;
};
