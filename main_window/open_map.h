#pragma once

#include <QString>

#include <functional>

struct Mapfile;
class MapView;
class QWidget;

// "Open map…": lets the user pick a GNU ddrescue mapfile, starting in folder, and shows it in
// view, with its current position outlined and no slow areas, without a copy. A file that
// cannot be read or taken goes to the error report with the reader's sentence, and the view
// keeps what it showed. Returns whether a map was shown; false also when the user cancels.
// Dialog and report go through UserSink::current().
bool openMapFile(MapView& view, QWidget* parent, const QString& folder);

// The same, handing the map shown and its path to opened.
bool openMapFile(MapView& view, QWidget* parent, const QString& folder,
    const std::function<void(const QString& path, Mapfile& map)>& opened);

// Shows the mapfile at path in view, and returns it. Throws IoError or MapfileError, the view
// unchanged.
Mapfile showMapFile(MapView& view, const QString& path);
