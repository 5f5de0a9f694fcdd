#include "private_display.h"

#include <QFile>
#include <QStandardPaths>

#include <unistd.h>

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

double PrivateDisplay::serverCpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(server_.processId()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command's name, which ends at the last ')': utime and stime are the
    // 14th and 15th fields of the line, the 12th and 13th after it.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}
