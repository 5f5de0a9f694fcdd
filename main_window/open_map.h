#pragma once

#include <QString>

class MapView;
class QWidget;

// "Open map…": lets the user pick a GNU ddrescue mapfile, starting in folder, and shows it in
// view, with its current position outlined and no slow areas, without a copy. A file that
// cannot be read or taken goes to the error report with the reader's sentence, and the view
// keeps what it showed. Returns whether a map was shown; false also when the user cancels.
// Dialog and report go through UserSink::current().
bool openMapFile(MapView& view, QWidget* parent, const QString& folder);

// Shows the mapfile at path in view. Throws IoError or MapfileError, the view unchanged.
void showMapFile(MapView& view, const QString& path);
