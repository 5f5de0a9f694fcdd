#include "private_display.h"

#include <QStandardPaths>

PrivateDisplay::PrivateDisplay()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        whyNot_ = QStringLiteral("Xvfb is not installed");
        return;
    }
    server_.setStandardErrorFile(QProcess::nullDevice());
    // -displayfd: the server picks a free display number and writes it on its output.
    server_.start(xvfb,
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
            QStringLiteral("tcp")});
    if (!server_.waitForStarted(10000)) {
        whyNot_ = QStringLiteral("Xvfb does not start: ") + server_.errorString();
        return;
    }
    QByteArray number;
    while (!number.contains('\n') && server_.waitForReadyRead(10000))
        number += server_.readAllStandardOutput();
    number = number.trimmed();
    if (number.isEmpty()) {
        whyNot_ = QStringLiteral("Xvfb did not tell its display number");
        return;
    }
    display_ = QStringLiteral(":") + QString::fromLatin1(number);
}

PrivateDisplay::~PrivateDisplay()
{
    if (server_.state() == QProcess::NotRunning)
        return;
    server_.terminate();
    if (!server_.waitForFinished(5000)) {
        server_.kill();
        server_.waitForFinished(5000);
    }
}
