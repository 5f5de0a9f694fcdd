/*
 * Reads a text by hand in one pass from left to right: blanks, sign, base prefix, then digits up
 * to the end. tryStrToInt reports a failure as an empty optional, and strToInt turns that into an
 * exception, so both accept the same texts.
 */
#include "integer_conversion.h"

#include <cstdint>

std::optional<int> tryStrToInt(QStringView text)
{
    qsizetype at = 0;
    while (at < text.size() && text[at] == QLatin1Char(' '))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == QLatin1Char('+') || text[at] == QLatin1Char('-'))) {
        negative = text[at] == QLatin1Char('-');
        ++at;
    }
    int base = 10;
    if (at < text.size()
        && (text[at] == QLatin1Char('$') || text[at].toLower() == QLatin1Char('x'))) {
        base = 16;
        ++at;
    } else if (at + 1 < text.size() && text[at] == QLatin1Char('0')
        && text[at + 1].toLower() == QLatin1Char('x')) {
        base = 16;
        at += 2;
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", ends here.
    if (at == text.size())
        return std::nullopt;
    std::int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = QChar(text[at]).toLower().unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        if (digit < 0)
            return std::nullopt;
        magnitude = magnitude * base + digit;
        // One past INT32_MAX is let through for "-2147483648"; the same digits without the minus
        // fail the range check below. Testing after each digit keeps a long text from overflowing
        // the 64-bit magnitude.
        if (magnitude > std::int64_t {INT32_MAX} + 1)
            return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

int strToInt(QStringView text)
{
    if (const auto value = tryStrToInt(text))
        return *value;
    throw ConversionError("\"" + text.toString().toStdString() + "\" is not a whole number.");
}
