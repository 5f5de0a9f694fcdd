#include "source_drop.h"

#include "path_bytes.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// A drop copies from the file and never moves it: the source of a rescue must stay where it
// is. A drag that offers neither a copy nor a link is not taken.
bool takeAsCopy(QDropEvent* event)
{
    for (const Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
        if (event->possibleActions() & action) {
            event->setDropAction(action);
            event->accept();
            return true;
        }
    }
    event->ignore();
    return false;
}

} // namespace

SourceDrop::SourceDrop(QWidget* window, SourceHandler onSource, RefusalHandler onRefusal)
    : QObject(window)
    , window_(window)
    , onSource_(std::move(onSource))
    , onRefusal_(std::move(onRefusal))
{
    // A drop lands on the control under the pointer that accepts drops (the source and
    // destination fields and the log do), else on the window; watching the application's
    // events sees it wherever it lands.
    window->setAcceptDrops(true);
    qApp->installEventFilter(this);
}

SourceDrop::Verdict SourceDrop::judge(const QList<QUrl>& urls)
{
    if (urls.size() > 1)
        return {{},
            QStringLiteral("The %1 dropped files were not taken: drop one file or disk at a "
                           "time.")
                .arg(urls.size())};
    if (urls.isEmpty())
        return {{}, QStringLiteral("The drop was not taken: it carried no file.")};
    const QUrl& url = urls.constFirst();
    if (!url.isLocalFile())
        return {{},
            QStringLiteral("The dropped %1 was not taken: only a file on this computer can be "
                           "copied.")
                .arg(url.toDisplayString())};
    const QString path = url.toLocalFile();
    struct stat status;
    if (::stat(pathBytes(path).constData(), &status) < 0) {
        const int code = errno;
        return {{},
            QStringLiteral("The dropped %1 was not taken: %2.")
                .arg(path, QString::fromLocal8Bit(std::strerror(code)))};
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        return {path, {}};
    if (S_ISDIR(status.st_mode))
        return {{},
            QStringLiteral("The dropped folder %1 was not taken: drop one file or disk from "
                           "it.")
                .arg(path)};
    return {{},
        QStringLiteral("The dropped %1 was not taken: it is neither a file nor a disk.").arg(path)};
}

bool SourceDrop::isOnWindow(QObject* object) const
{
    return object->isWidgetType() && static_cast<QWidget*>(object)->window() == window_;
}

bool SourceDrop::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    auto* drop = static_cast<QDropEvent*>(event);
    if (!drop->mimeData() || !drop->mimeData()->hasUrls() || !isOnWindow(watched))
        return false;
    if (type != QEvent::Drop) {
        takeAsCopy(drop);
        return true;
    }
    const Verdict verdict = judge(drop->mimeData()->urls());
    if (verdict.path.isEmpty()) {
        drop->ignore();
        onRefusal_(verdict.refusal);
        return true;
    }
    if (takeAsCopy(drop))
        onSource_(verdict.path);
    return true;
}
