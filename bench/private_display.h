#pragma once

#include <QProcess>
#include <QString>

// An X server of the benchmark's own (Xvfb), so that copies on xcb paint to a real display
// without touching the user's. Stopped when this object goes.
class PrivateDisplay
{
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool isReady() const { return !display_.isEmpty(); }
    QString whyNot() const { return whyNot_; }

    // The DISPLAY value of the server, e.g. ":7".
    QString display() const { return display_; }

    // The server's CPU time so far (user and system), in seconds; -1 when it cannot be read.
    // What the server spends on a window's painting is CPU the window's process does not show.
    double serverCpuSeconds() const;

private:
    QProcess server_;
    QString display_;
    QString whyNot_;
};
