/*
 * Converts a path's bytes to shown text and back. The way back tries the plain encoding first,
 * then rebuilds the path name by name, listing a folder by the bytes already resolved for it.
 */
#include "path_bytes.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace {

bool exists(const QByteArray& path)
{
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return ::lstat(path.constData(), &status) == 0;
}

// The one entry of folder whose name shows as name, or nothing when none or several do.
QByteArray entryShownAs(const QByteArray& folder, const QString& name)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(
        ::opendir(folder.isEmpty() ? "." : folder.constData()), ::closedir);
    if (!listing)
        return {};
    QByteArray found;
    int matches = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const QByteArray entryName(entry->d_name);
        if (shownPath(entryName) == name) {
            found = entryName;
            ++matches;
        }
    }
    // Names with different undecodable bytes can show alike; an empty result makes the caller give
    // up rather than guess.
    return matches == 1 ? found : QByteArray();
}

} // namespace

QString shownPath(const QByteArray& bytes)
{
    return QFile::decodeName(bytes);
}

QByteArray pathBytes(const QString& shown)
{
    const QByteArray encoded = QFile::encodeName(shown);
    if (exists(encoded) || !shown.contains(QChar::ReplacementCharacter))
        return encoded;
    QByteArray resolved;
    const QStringList names = shown.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            resolved += '/';
        const QString& name = names.at(i);
        QByteArray bytes = QFile::encodeName(name);
        if (name.contains(QChar::ReplacementCharacter)) {
            // Drops the trailing slash: "/mnt/" gives "/mnt", while a lone "/" leaves nothing and
            // is put back on the next line.
            const QByteArray folder = i == 0 ? QByteArray(".") : resolved.chopped(1);
            const QByteArray entry = entryShownAs(folder.isEmpty() ? "/" : folder, name);
            if (entry.isEmpty())
                return encoded;
            bytes = entry;
        }
        resolved += bytes;
    }
    return resolved;
}
