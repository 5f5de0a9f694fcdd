/*
 * Compares number texts, date texts and run log lines with fixed strings, in locales named by each
 * row, so that the machine's own locale does not matter. RegionalFormats is tried directly first,
 * then through the run_log functions that take it for their decimal separator. Times are doubles
 * that count days from 30 December 1899, with the time of day as the fraction; the last test holds
 * nowAsDateTime against the system clock on that scale.
 */
#include "regional_formats.h"
#include "run_log.h"

#include <QTest>

class RegionalFormatsTest : public QObject
{
    Q_OBJECT

private slots:
    void formatsFixedPoint_data();
    void formatsFixedPoint();
    void formatsDateTimes_data();
    void formatsDateTimes();
    void writesTheRunLogLines_data();
    void writesTheRunLogLines();
    void takesTheClockAsDaysSince1899();
};

void RegionalFormatsTest::formatsFixedPoint_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("value");
    // The least number of characters: shorter texts get spaces on the left, longer ones stay
    // whole. 0.75 takes four, so a width of 5 adds one space; 100.00 takes six and is not cut to
    // 4.
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::newRow("padded") << "C" << 0.75 << 5 << " 0.75";
    QTest::newRow("padded, comma") << "de_DE" << 0.75 << 5 << " 0,75";
    QTest::newRow("wider than the width") << "C" << 100.0 << 4 << "100.00";
    QTest::newRow("rounded") << "C" << 1.0 / 1024 << 4 << "0.00";
    QTest::newRow("title version") << "fr_FR" << 0.9 << 2 << "0,90";
    // The minus sign counts towards the width: -1.50 fills all five characters.
    QTest::newRow("negative") << "C" << -1.5 << 5 << "-1.50";
}

void RegionalFormatsTest::formatsFixedPoint()
{
    QFETCH(QString, locale);
    QFETCH(double, value);
    QFETCH(int, width);
    QFETCH(QString, text);
    QCOMPARE(RegionalFormats(QLocale(locale)).fixed(value, width, 2), text);
}

void RegionalFormatsTest::formatsDateTimes_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("days");
    QTest::addColumn<QString>("text");
    // Day 46000 is 9 December 2025, and the half day is 12 hours.
    QTest::newRow("noon") << "C" << 46000.5 << "9 Dec 2025 12:00:00";
    QTest::newRow("noon, German") << "de_DE" << 46000.5 << "09.12.25 12:00:00";
    QTest::newRow("noon, US") << "en_US" << 46000.5 << "12/9/25 12:00:00 PM";
    QTest::newRow("midnight leaves the time out") << "C" << 46000.0 << "9 Dec 2025";
    // One second is 1/86400 of a day. The sum is not exact in a double, so cutting off the
    // fraction instead of rounding could show 00:00:00.
    QTest::newRow("one second past midnight")
        << "C" << 46000.0 + 1.0 / 86400 << "9 Dec 2025 00:00:01";
    // Two days after 30 December 1899 is 1 January 1900; a quarter of a day is 6 hours.
    QTest::newRow("early days") << "en_GB" << 2.25 << "01/01/1900 06:00:00";
}

void RegionalFormatsTest::formatsDateTimes()
{
    QFETCH(QString, locale);
    QFETCH(double, days);
    QFETCH(QString, text);
    QCOMPARE(RegionalFormats(QLocale(locale)).dateTime(days), text);
}

void RegionalFormatsTest::writesTheRunLogLines_data()
{
    QTest::addColumn<QString>("locale");
    // Which run_log function to call and its number, parted by one space.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default block") << "C"
                                   << "bufferSize 102400"
                                   << "Buffer size:102400 bytes (100.00 kb.)";
    QTest::newRow("default block, comma") << "de_DE"
                                          << "bufferSize 102400"
                                          << "Buffer size:102400 bytes (100,00 kb.)";
    // 1/1024 is below half a hundredth and rounds to 0.00.
    QTest::newRow("one byte") << "C"
                              << "bufferSize 1"
                              << "Buffer size:1 bytes (0.00 kb.)";
    QTest::newRow("largest block") << "C"
                                   << "bufferSize 1048576"
                                   << "Buffer size:1048576 bytes (1024.00 kb.)";
    // 45/60 is 0.75, padded to five characters, hence the space after the equals sign. The 120.00
    // of two hours has six and leaves none.
    QTest::newRow("45 seconds") << "C"
                                << "copyTime 45"
                                << "Total COPY TIME= 0.75 min.";
    QTest::newRow("45 seconds, comma") << "de_DE"
                                       << "copyTime 45"
                                       << "Total COPY TIME= 0,75 min.";
    QTest::newRow("two hours") << "C"
                               << "copyTime 7200"
                               << "Total COPY TIME=120.00 min.";
    // Above 4294967296, so the number must stay 64 bits wide all the way.
    QTest::newRow("blocks beyond 32 bits") << "C"
                                           << "totalFileSize 5000000000"
                                           << "Total file size=5000000000 blocks";
}

void RegionalFormatsTest::writesTheRunLogLines()
{
    QFETCH(QString, locale);
    QFETCH(QString, line);
    QFETCH(QString, expected);
    const RegionalFormats formats {QLocale(locale)};
    const QStringList words = line.split(' ');
    const qint64 number = words[1].toLongLong();
    QString actual;
    // copyTime takes a start and an end in days, so the seconds are divided by 86400 and added to
    // day 40000, which is only a starting point. Names other than the first two go to
    // totalFileSize, so a new kind of line needs a branch of its own.
    if (words[0] == "bufferSize")
        actual = run_log::bufferSize(int(number), formats);
    else if (words[0] == "copyTime")
        actual = run_log::copyTime(40000.0, 40000.0 + number / 86400.0, formats);
    else
        actual = run_log::totalFileSize(number);
    QCOMPARE(actual, expected);
}

void RegionalFormatsTest::takesTheClockAsDaysSince1899()
{
    // The clock is read on both sides of the call, so that the value can be held between two known
    // times however long the call takes.
    const QDateTime before = QDateTime::currentDateTime();
    const double now = nowAsDateTime();
    const QDateTime after = QDateTime::currentDateTime();
    const qint64 day = QDate(1899, 12, 30).daysTo(before.date());
    // The upper bound is the end of the later reading's day, so this holds even when midnight
    // falls between the readings.
    QVERIFY(now >= day && now < QDate(1899, 12, 30).daysTo(after.date()) + 1);
    const double msecs = (now - std::floor(now)) * 86400000.0;
    // Across midnight the milliseconds would count from two different days and could not be
    // compared.
    if (before.date() == after.date()) {
        // The millisecond of tolerance takes up the rounding of the fraction: 0.5 of a day is
        // 43200000 ms, but most times are not exact in a double.
        QVERIFY(msecs >= before.time().msecsSinceStartOfDay() - 1);
        QVERIFY(msecs <= after.time().msecsSinceStartOfDay() + 1);
    }
}

QTEST_GUILESS_MAIN(RegionalFormatsTest)
#include "tst_regional_formats.moc"
