#pragma once

#include "rescue.h"

#include <QString>
#include <QStringList>

#include <optional>

// What "ombrix --no-window [OPTIONS] SOURCE COPY" asks for.
struct NoWindowOptions
{
    std::string source;
    std::string copy; // the copy's path: COPY, or the window's name for it when COPY is a folder
    Rescue::Settings settings;
};

// The outcome of reading the arguments: the options, or the status to end with at once and the
// text for standard output (--help) or standard error (a usage error: one sentence and the
// usage).
struct NoWindowCommand
{
    std::optional<NoWindowOptions> options;
    int exitStatus = 0;
    QString output;
    QString errors;
};

// Reads the arguments after the program's name (--no-window among them, anywhere). Paths keep
// their bytes: arguments are given as the system gave them. Nothing is opened or created.
NoWindowCommand parseNoWindow(const QList<QByteArray>& arguments);

// The options' help, for "ombrix --help" too.
QString noWindowHelp();

// "64K" → 65536, "1M" → 1048576, "4096" → 4096; nothing for anything else.
std::optional<long long> byteCount(const QString& text);
