/*
 * Turns a damage report into CSV bytes: a heading, then one row per file in the report's order.
 */
#include "damaged_files_csv.h"

#include "damage_report.h"
#include "damaged_files_log.h"

namespace {

QByteArray field(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n')
        && !bytes.contains('\r'))
        return bytes;
    // Quotes inside a field are doubled before the outer pair goes on: a"b becomes "a""b".
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

} // namespace

QByteArray damagedFilesCsv(const DamageReport& report)
{
    QByteArray csv("Path,Size,Bytes not rescued\r\n");
    for (const DamagedFile& file : report.files)
        csv += field(damagedFileName(file)) + ',' + QByteArray::number(qint64(file.size)) + ','
            + QByteArray::number(qint64(file.bytesNotRescued)) + "\r\n";
    return csv;
}
