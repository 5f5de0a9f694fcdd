#pragma once

#include <QAccessibleWidget>

class QLabel;

// What assistive technology sees of a label that shows a bare count: static text named for
// what it counts, with the count, as in "Failed blocks: 3". A screen reader reads a label by
// its name; a fixed name would hide the number, and the number alone does not say what it
// counts. The name is made when asked for, so it is never stale, and the label announces each
// new text itself (as a label without a set accessible name does).
class CountAccessible : public QAccessibleWidget
{
public:
    // Names label's count by what (e.g. "Failed blocks"). Leaves label's accessibleName empty.
    static void attach(QLabel* label, const QString& what);

    QString text(QAccessible::Text type) const override;

private:
    CountAccessible(QLabel* label, const QString& what);
    static QAccessibleInterface* create(const QString& className, QObject* object);

    QString what_;
};
