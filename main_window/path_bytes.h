#pragma once

#include <QByteArray>
#include <QString>

// Paths on Linux are bytes. A name that is not valid text in the locale's encoding (a file from
// an old FAT card, "caf\xe9.bin") shows in a field with a replacement character, and that text
// cannot be encoded back into the name. These keep to the bytes.

// The text a field shows for a path's bytes.
QString shownPath(const QByteArray& bytes);

// The bytes of the path a field shows. Text that names something as it is encoded is taken
// as it is. Otherwise each name in it that holds a character the locale could not decode is
// looked up among the entries of its folder, and the entry whose name shows the same is taken
// when there is exactly one. Text that names nothing either way is encoded as it is.
QByteArray pathBytes(const QString& shown);
