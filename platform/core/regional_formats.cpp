/*
 * Turns numbers and day counts into text by the patterns and separator that the constructor takes
 * from the locale once. nowAsDateTime and dateTime count from the same epoch, so the result of one
 * can be passed to the other.
 */
#include "regional_formats.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

namespace {
const QDate dateTimeEpoch(1899, 12, 30);
constexpr double msecsPerDay = 86400000.0;
} // namespace

RegionalFormats::RegionalFormats(const QLocale& locale)
    : locale_(locale)
    , decimalSeparator_(locale.decimalPoint().isEmpty() ? QChar('.') : locale.decimalPoint().at(0))
    , shortDate_(locale.dateFormat(QLocale::ShortFormat))
    , longTime_(locale.timeFormat(QLocale::LongFormat))
{
    // The log shows local time; a zone name adds nothing there.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    // The blank keeps the parts around a removed zone apart, and trimming drops it at either end:
    // "HH:mm:ss t" becomes "HH:mm:ss".
    longTime_ = longTime_.replace(zone, QStringLiteral(" ")).trimmed();
}

QString RegionalFormats::fixed(double value, int width, int decimals) const
{
    QString text = QString::number(value, 'f', decimals);
    if (decimalSeparator_ != QLatin1Char('.'))
        text.replace(QLatin1Char('.'), decimalSeparator_);
    return text.rightJustified(width, QLatin1Char(' '));
}

QString RegionalFormats::dateTime(double days) const
{
    // Rounding down keeps the time of day positive before the epoch too: -1.25 gives day -2 and
    // 0.75, which is 28 December 1899, 18:00.
    const double wholeDays = std::floor(days);
    const QDate date = dateTimeEpoch.addDays(static_cast<qint64>(wholeDays));
    const auto msecs = static_cast<int>(std::llround((days - wholeDays) * msecsPerDay));
    // Rounding can reach 86400000, which is no valid time of day, so it is held at the day's last
    // millisecond.
    const QTime time = QTime::fromMSecsSinceStartOfDay(std::min(msecs, int(msecsPerDay) - 1));
    QString text = locale_.toString(date, shortDate_);
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0)
        text += QLatin1Char(' ') + locale_.toString(time, longTime_);
    return text;
}

double nowAsDateTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    return static_cast<double>(dateTimeEpoch.daysTo(now.date()))
        + now.time().msecsSinceStartOfDay() / msecsPerDay;
}
