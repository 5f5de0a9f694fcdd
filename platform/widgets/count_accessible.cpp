#include "count_accessible.h"

#include <QLabel>

namespace {

// The label's property that holds what it counts; the factory knows the labels by it.
const char countedProperty[] = "ombrixCounted";

} // namespace

CountAccessible::CountAccessible(QLabel* label, const QString& what)
    : QAccessibleWidget(label, QAccessible::StaticText)
    , what_(what)
{ }

QAccessibleInterface* CountAccessible::create(const QString& className, QObject* object)
{
    if (className != QLatin1String("QLabel"))
        return nullptr;
    auto* label = qobject_cast<QLabel*>(object);
    if (!label)
        return nullptr;
    const QVariant what = label->property(countedProperty);
    return what.isValid() ? new CountAccessible(label, what.toString()) : nullptr;
}

void CountAccessible::attach(QLabel* label, const QString& what)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&CountAccessible::create);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    label->setProperty(countedProperty, what);
    // Qt keeps the first interface it made for an object: one made before this call is
    // dropped, so that the next question gets a CountAccessible.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(label);
    if (existing && !dynamic_cast<CountAccessible*>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

QString CountAccessible::text(QAccessible::Text type) const
{
    if (type != QAccessible::Name)
        return QAccessibleWidget::text(type);
    // The count without the blanks and bars that set it off in the window ("12 | ").
    QString count = static_cast<QLabel*>(widget())->text();
    while (!count.isEmpty() && (count.back().isSpace() || count.back() == QLatin1Char('|')))
        count.chop(1);
    count = count.trimmed();
    return count.isEmpty() ? what_ : what_ + QStringLiteral(": ") + count;
}
