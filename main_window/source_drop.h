#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QUrl;
class QWidget;

// Lets the user drop the file or disk to copy anywhere on a window, its fields included.
// Exactly one local regular file or block device is taken and handed on; anything else that
// carries files (a folder, several files, a file elsewhere than on this computer, a path that
// cannot be examined) is refused with one sentence that says why. A drag of plain text is left
// to the window's fields as before.
class SourceDrop : public QObject
{
    Q_OBJECT

public:
    using SourceHandler = std::function<void(const QString& path)>;
    using RefusalHandler = std::function<void(const QString& sentence)>;

    // Makes window accept drops and watches the drops on it and on its controls. Owned by
    // window.
    SourceDrop(QWidget* window, SourceHandler onSource, RefusalHandler onRefusal);

    // What a drop of urls comes to: the path to copy, or the sentence why nothing was taken.
    // Exactly one of the two is set.
    struct Verdict
    {
        QString path;
        QString refusal;
    };
    static Verdict judge(const QList<QUrl>& urls);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isOnWindow(QObject* object) const;

    QWidget* window_ = nullptr;
    SourceHandler onSource_;
    RefusalHandler onRefusal_;
};
