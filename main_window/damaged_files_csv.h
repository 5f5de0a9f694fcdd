#pragma once

#include <QByteArray>

struct DamageReport;

// The damaged files as CSV (RFC 4180): a heading line, then one line per file with its path
// (a folder whose contents cannot all be known ending in "/"), its size and the bytes not
// rescued in it, in bytes. Fields are quoted when they hold a comma, a quote or a line break;
// lines end in CR LF. UTF-8.
QByteArray damagedFilesCsv(const DamageReport& report);
