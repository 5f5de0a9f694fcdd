/*
 * Checks which texts tryStrToInt and strToInt take as whole numbers and which they refuse. A slot
 * ending in _data fills a table, and Qt Test runs the slot of the same name without the ending
 * once per row, so a new case is just a new row. Accepted texts must give the same value through
 * both functions. Refused texts must give an empty optional from tryStrToInt, and for three of
 * them the wording of the ConversionError from strToInt is compared too.
 */
#include "integer_conversion.h"

#include <QTest>

#include <climits>
#include <optional>

class IntegerConversionTest : public QObject
{
    Q_OBJECT

private slots:
    void readsWholeNumbers_data();
    void readsWholeNumbers();
    void refusesEverythingElse_data();
    void refusesEverythingElse();
    void strToIntRaisesASentenceNamingTheText_data();
    void strToIntRaisesASentenceNamingTheText();
};

void IntegerConversionTest::readsWholeNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("decimal") << "1024" << 1024;
    QTest::newRow("leading zeros") << "007" << 7;
    // More digits than an int can have, yet the value is only 12: a limit on the length of the
    // text would fail here.
    QTest::newRow("many leading zeros do not overflow") << "00000000000000000000012" << 12;
    QTest::newRow("leading blanks") << "   42" << 42;
    QTest::newRow("plus sign") << "+5" << 5;
    QTest::newRow("minus sign") << "-3" << -3;
    QTest::newRow("blanks then sign") << "  -17" << -17;
    QTest::newRow("hex after dollar") << "$FF" << 255;
    QTest::newRow("hex digits in lower case") << "$ff" << 255;
    QTest::newRow("hex after x") << "x1A" << 26;
    QTest::newRow("hex after capital X") << "X1a" << 26;
    QTest::newRow("hex after 0x") << "0x400" << 1024;
    QTest::newRow("hex after 0X") << "0X10" << 16;
    QTest::newRow("negative hex") << "-$10" << -16;
    QTest::newRow("blanks before hex") << " $20" << 32;
    QTest::newRow("largest") << "2147483647" << INT_MAX;
    // The digits alone are one more than INT_MAX, so they fit an int only together with the sign.
    // Reading them as a positive int and negating afterwards would overflow.
    QTest::newRow("smallest") << "-2147483648" << INT_MIN;
    QTest::newRow("largest in hex") << "$7FFFFFFF" << INT_MAX;
    // The same digits without the minus sign are in the table of refused texts.
    QTest::newRow("smallest in hex") << "-$80000000" << INT_MIN;
}

void IntegerConversionTest::readsWholeNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(tryStrToInt(text), std::optional<int>(value));
    QCOMPARE(strToInt(text), value);
}

void IntegerConversionTest::refusesEverythingElse_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("blanks only") << "   ";
    QTest::newRow("trailing blank") << "12 ";
    QTest::newRow("blank inside") << "1 2";
    QTest::newRow("sign alone") << "-";
    QTest::newRow("two signs") << "+-5";
    QTest::newRow("blank after sign") << "- 5";
    QTest::newRow("dollar alone") << "$";
    QTest::newRow("0x alone") << "0x";
    QTest::newRow("x alone") << "x";
    QTest::newRow("letters") << "abc";
    QTest::newRow("digits then a letter") << "12a";
    QTest::newRow("hex digits without a prefix") << "FF";
    QTest::newRow("non-hex digit after dollar") << "$1G";
    QTest::newRow("decimal point") << "1.5";
    QTest::newRow("decimal comma") << "1,5";
    QTest::newRow("exponent") << "1e3";
    QTest::newRow("one past the largest") << "2147483648";
    QTest::newRow("one below the smallest") << "-2147483649";
    QTest::newRow("far too large") << "99999999999999999999999";
    QTest::newRow("hex past the largest") << "$80000000";
    // Hex is a magnitude, not a bit pattern: this is 4294967295, not -1.
    QTest::newRow("hex all ones") << "$FFFFFFFF";
    QTest::newRow("line feed after the digits") << "12\n";
    // QChar::digitValue knows these as 3 and 4, so a reader built on it would return 34. The same
    // goes for the full-width row below.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0663\u0664");
    QTest::newRow("full-width digits") << QString::fromUtf8("\uFF11\uFF12");
}

void IntegerConversionTest::refusesEverythingElse()
{
    QFETCH(QString, text);
    QCOMPARE(tryStrToInt(text), std::nullopt);
}

void IntegerConversionTest::strToIntRaisesASentenceNamingTheText_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("junk") << "12a";
    QTest::newRow("too large") << "2147483648";
}

void IntegerConversionTest::strToIntRaisesASentenceNamingTheText()
{
    QFETCH(QString, text);
    try {
        strToInt(text);
        // Reached only when strToInt returns normally.
        QFAIL("No ConversionError was raised");
    } catch (const ConversionError& error) {
        // The text stands in the sentence unchanged between quotes, so the empty row expects a
        // pair of quotes with nothing inside.
        QCOMPARE(QString::fromUtf8(error.what()),
                 QLatin1Char('"') + text + QStringLiteral("\" is not a whole number."));
    }
}

QTEST_APPLESS_MAIN(IntegerConversionTest)
#include "tst_integer_conversion.moc"
