#pragma once

#include <QByteArray>
#include <QString>

// Bytes that differ from block to block and from byte to byte, so that a block copied to the
// wrong offset or a stale buffer shows.
QByteArray patternBytes(qint64 size, quint32 seed = 1);

// Writes bytes to path; fails the running test when it cannot.
bool writeFile(const QString& path, const QByteArray& bytes);

// The whole content of path, or an empty array when it cannot be read.
QByteArray readFile(const QString& path);

// How many file descriptors this process has open: a file left open shows as one more.
int openDescriptors();
