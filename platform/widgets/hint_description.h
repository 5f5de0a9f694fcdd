#pragma once

#include <QObject>

class QWidget;

// Keeps a widget's accessible description equal to its tool tip, whenever the tool tip
// changes. Qt would read the tool tip as the description anyway, but only setting the
// description tells assistive technology that it changed (the Start button's hint turns into
// "STOP copy" while a copy runs).
class HintDescription : public QObject
{
    Q_OBJECT

public:
    // Makes widget's description follow its tool tip from now on; owned by widget.
    static void attach(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit HintDescription(QWidget* widget);
    void follow();

    QWidget* widget_ = nullptr;
};
