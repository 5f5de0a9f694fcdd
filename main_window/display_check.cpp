#include "display_check.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace display_check {

namespace {

QtMessageHandler replacedHandler = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        replacedHandler(type, context, message);
        return;
    }
    // Qt's own warnings before this one (qt.qpa.xcb: could not connect to display ...) have
    // given the platform's reason; its fatal text only suggests reinstalling.
    std::fputs("ombrix: cannot open its window, because Qt could not open the display (see "
               "the messages above).\n",
        stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

bool hasWaylandDisplay(const QProcessEnvironment& environment)
{
    if (!environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return true;
    // A Wayland client without WAYLAND_DISPLAY connects to the socket wayland-0.
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    return !runtime.isEmpty()
        && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("wayland-0")));
}

} // namespace

QString missingDisplay(
    const QString& platform, const QString& display, const QProcessEnvironment& environment)
{
    const bool x11 = !display.isEmpty() || !environment.value(QStringLiteral("DISPLAY")).isEmpty();
    const QString requested
        = platform.isEmpty() ? environment.value(QStringLiteral("QT_QPA_PLATFORM")) : platform;
    if (requested.trimmed().isEmpty()) {
        if (x11 || !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
            return {};
        return QStringLiteral("ombrix: cannot open its window, because no display is set "
                              "(DISPLAY and WAYLAND_DISPLAY are empty).");
    }
    // A list such as "wayland;xcb" is tried in order, each name with its options after ':'.
    QStringList needs;
    for (const QString& entry : requested.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (name == QLatin1String("xcb")) {
            if (x11)
                return {};
            needs << QStringLiteral("DISPLAY");
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (hasWaylandDisplay(environment))
                return {};
            needs << QStringLiteral("WAYLAND_DISPLAY");
        } else {
            // offscreen, vnc, eglfs, linuxfb and the like need no display variable.
            return {};
        }
    }
    // Nothing but separators: Qt decides, and says what it could not do.
    if (needs.isEmpty())
        return {};
    needs.removeDuplicates();
    return QStringLiteral("ombrix: cannot open its window on the platform \"%1\", because %2 %3 "
                          "not set.")
        .arg(requested, needs.join(QStringLiteral(" and ")),
            needs.size() > 1 ? QStringLiteral("are") : QStringLiteral("is"));
}

QtMessageHandler exitOnFatalMessages()
{
    replacedHandler = qInstallMessageHandler(onQtMessage);
    return replacedHandler;
}

} // namespace display_check
