/*
 * Both openMapFile() forms come down to one path: the user picks a file, showMapFile() reads it
 * and then changes the view, and a std::exception on the way becomes an error report and false.
 */
#include "open_map.h"

#include "map_view.h"
#include "mapfile.h"
#include "user_sink.h"

#include <QFile>

#include <exception>

bool openMapFile(MapView& view, QWidget* parent, const QString& folder)
{
    return openMapFile(view, parent, folder, {});
}

bool openMapFile(MapView& view, QWidget* parent, const QString& folder,
    const std::function<void(const QString& path, Mapfile& map)>& opened)
{
    const std::optional<QString> path = UserSink::current().chooseFile(parent, folder);
    if (!path)
        return false;
    try {
        Mapfile shown = showMapFile(view, *path);
        if (opened)
            opened(*path, shown);
        return true;
    } catch (const std::exception& error) {
        UserSink::current().reportError(parent, QString::fromLocal8Bit(error.what()));
        return false;
    }
}

Mapfile showMapFile(MapView& view, const QString& path)
{
    // Read before the view is touched: a throw here leaves the old map and its slow areas in
    // place.
    Mapfile mapfile = mapfile::read(QFile::encodeName(path).toStdString());
    view.setSlowAreas({});
    view.setMap(mapfile.map, mapfile.currentPos);
    return mapfile;
}
