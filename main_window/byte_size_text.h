#pragma once

#include <QString>

#include <cstdint>

class QLocale;

// A number of bytes for people, in the locale's number format: "512 bytes", "48 KiB",
// "1.5 MiB", "2 TiB". Binary units, at most one decimal, cut rather than rounded, so that a
// total never shows more than there is ("2 TiB rescued" is never 512 bytes short).
QString byteSizeText(std::int64_t bytes, const QLocale& locale);

// Every byte counted, with the locale's digit grouping: "1,572,864 bytes", "1 byte".
QString exactByteText(std::int64_t bytes, const QLocale& locale);
