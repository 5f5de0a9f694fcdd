/*
 * Writes byte counts as text, scaled to a binary unit or exact; the scaled form hands counts below
 * 1024, negative ones included, to the exact one.
 */
#include "byte_size_text.h"

#include <QLocale>

#include <array>

QString byteSizeText(std::int64_t bytes, const QLocale& locale)
{
    static const std::array<const char*, 6> units {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return exactByteText(bytes, locale);
    std::size_t index = 0;
    std::uint64_t unit = 1024;
    // Stops at the largest unit that fits: 1,048,575 stays in KiB (1023 whole, 1023 * 10 / 1024 =
    // 9 tenths), while 1,048,576 moves on to 1 MiB.
    while (index + 1 < units.size() && static_cast<std::uint64_t>(bytes) / unit >= 1024) {
        unit *= 1024;
        ++index;
    }
    const std::uint64_t whole = static_cast<std::uint64_t>(bytes) / unit;
    // The remainder is below 2^60, so ten times it still fits.
    const std::uint64_t tenths = static_cast<std::uint64_t>(bytes) % unit * 10 / unit;
    const QString number = tenths == 0
        ? locale.toString(static_cast<qulonglong>(whole))
        : locale.toString(static_cast<double>(whole) + static_cast<double>(tenths) / 10, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[index]);
}

QString exactByteText(std::int64_t bytes, const QLocale& locale)
{
    return locale.toString(static_cast<qlonglong>(bytes))
        + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
}
