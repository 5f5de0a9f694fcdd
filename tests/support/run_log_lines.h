#pragma once

#include <QRegularExpression>
#include <QStringList>

// The lines of a run log with their times replaced by "T", so they compare exactly otherwise.
inline QStringList withoutTimes(QStringList lines)
{
    static const QRegularExpression time(
        QStringLiteral("^(Start time:|End time:|Total COPY TIME=|Average rate:).*$"));
    for (QString& line : lines)
        line.replace(time, QStringLiteral("\\1T"));
    return lines;
}
