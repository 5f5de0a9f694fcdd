#pragma once

#include "gauge.h"
#include "map_legend.h"
#include "map_view.h"
#include "spin_edit.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLatin1StringView>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QWidget>

// The window's controls as a test reaches them: by their objectNames, as the user's tools and
// screen readers find them, never through the window's members. A control the window does not
// have, by that name and kind, is null. Found anew each time: a test that keeps none sees the
// window as it stands.
class WindowControls
{
    const QObject* window_;

    template <typename Control> Control* find(const char* name) const
    {
        return window_->findChild<Control*>(QLatin1StringView(name));
    }

public:
    explicit WindowControls(const QObject& window)
        : window_(&window)
    { }

    QLabel* const Image1 = find<QLabel>("Image1");
    QTabWidget* const PageControl1 = find<QTabWidget>("PageControl1");
    QWidget* const TabSheet1 = find<QWidget>("TabSheet1");
    QPlainTextEdit* const Memo = find<QPlainTextEdit>("Memo");
    QSplitter* const splitter = find<QSplitter>("splitter");
    MapView* const mapView = find<MapView>("mapView");
    MapLegend* const mapLegend = find<MapLegend>("mapLegend");
    QPushButton* const btOpenMap = find<QPushButton>("btOpenMap");
    QPushButton* const btDamagedFiles = find<QPushButton>("btDamagedFiles");
    QFrame* const Panel2 = find<QFrame>("Panel2");
    QLabel* const lbcr = find<QLabel>("lbcr");
    QLabel* const lberr = find<QLabel>("lberr");
    QLabel* const lbrate = find<QLabel>("lbrate");
    Gauge* const pie = find<Gauge>("pie");
    QFrame* const Panel1 = find<QFrame>("Panel1");
    QLabel* const lbFile = find<QLabel>("lbFile");
    QLineEdit* const edFileName = find<QLineEdit>("edFileName");
    QPushButton* const btStart = find<QPushButton>("btStart");
    QPushButton* const btDisk = find<QPushButton>("btDisk");
    QWidget* const TabSheet2 = find<QWidget>("TabSheet2");
    QLabel* const Label1 = find<QLabel>("Label1");
    QLineEdit* const edDestFile = find<QLineEdit>("edDestFile");
    QLabel* const Label2 = find<QLabel>("Label2");
    SpinEdit* const seBuf = find<SpinEdit>("seBuf");
    QCheckBox* const cbkb = find<QCheckBox>("cbkb");
    QCheckBox* const cbResume = find<QCheckBox>("cbResume");
    QCheckBox* const cbTrim = find<QCheckBox>("cbTrim");
    QLabel* const lbRetries = find<QLabel>("lbRetries");
    SpinEdit* const seRetries = find<SpinEdit>("seRetries");
    QCheckBox* const cbSkip = find<QCheckBox>("cbSkip");
    QCheckBox* const cbUsedFirst = find<QCheckBox>("cbUsedFirst");
    QCheckBox* const cbFreeSpace = find<QCheckBox>("cbFreeSpace");
    QMenu* const PopupMenu1 = find<QMenu>("PopupMenu1");
    QAction* const clear1 = find<QAction>("clear1");
};

// The controls of window (a TForm1).
inline WindowControls controls(const QObject& window)
{
    return WindowControls(window);
}
