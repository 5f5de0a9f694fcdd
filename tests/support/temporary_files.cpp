#include "temporary_files.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThreadPool>

QByteArray patternBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        // Unsigned 32-bit arithmetic wraps, so a seed gives the same bytes on every run; a top
        // byte of 0x40 is stored as 0x41.
        state = state * 1664525u + 1013904223u;
        // Never zero, so that a zero in a copy always means "not read".
        bytes[i] = static_cast<char>((state >> 24) | 1);
    }
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qWarning("Cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An empty file gives the same result as an unreadable one.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int openDescriptors()
{
    // Qt paints and converts large images on its global thread pool, whose threads each hold an
    // eventfd until they expire; they are let go first, so that only descriptors that stay count.
    QThreadPool::globalInstance()->waitForDone();
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}
