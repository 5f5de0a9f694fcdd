#pragma once

#include <QChar>
#include <QLocale>
#include <QString>

// The user's regional formats for numbers, dates and times, taken from a locale.
// A date-time is a double counting days since 30 December 1899 in local time, the fraction
// being the time of day.
class RegionalFormats
{
public:
    RegionalFormats()
        : RegionalFormats(QLocale::system())
    { }
    explicit RegionalFormats(const QLocale& locale);

    // value in fixed point with decimals digits, right-aligned with blanks to at least width
    // characters, with the regional decimal separator: the C format "%<width>.<decimals>f".
    QString fixed(double value, int width, int decimals) const;

    // The short date, one blank and the long time (without a time zone); the time is left out
    // when the time of day is exactly 00:00:00.
    QString dateTime(double days) const;

    // A whole number with the regional digit grouping: "1,048,576".
    QString grouped(qint64 value) const { return locale_.toString(value); }

    QChar decimalSeparator() const { return decimalSeparator_; }

private:
    QLocale locale_;
    QChar decimalSeparator_;
    QString shortDate_;
    QString longTime_;
};

// The current local date and time as a date-time.
double nowAsDateTime();
