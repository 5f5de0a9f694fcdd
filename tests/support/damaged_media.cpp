#include "damaged_media.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>

#include <algorithm>

namespace {

QString hex(qint64 value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

DamagedMedia::DamagedMedia(
    const QString& dir, const QString& imagePath, QList<Range> badRanges, int readDelayMilliseconds)
    : dir_(dir)
    , mountPoint_(dir + QStringLiteral("/damaged"))
    , badRanges_(std::move(badRanges))
{
    std::sort(badRanges_.begin(), badRanges_.end(),
        [](const Range& a, const Range& b) { return a.offset < b.offset; });
    size_ = QFileInfo(imagePath).size();
    mount(imagePath, readDelayMilliseconds);
}

DamagedMedia::~DamagedMedia()
{
    unmount();
}

QString DamagedMedia::path() const
{
    return mountPoint_ + QStringLiteral("/nbd");
}

bool DamagedMedia::writeMapfile(const QString& path, qint64 size, const QList<Range>& badRanges)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "# Mapfile of a test image\n"
        << "# current_pos  current_status  current_pass\n"
        << "0x00000000     +               1\n"
        << "#      pos        size  status\n";
    qint64 at = 0;
    for (const Range& bad : badRanges) {
        const qint64 begin = std::clamp<qint64>(bad.offset, at, size);
        const qint64 end = std::clamp<qint64>(bad.offset + bad.length, begin, size);
        if (begin > at)
            out << hex(at) << "  " << hex(begin - at) << "  +\n";
        if (end > begin)
            out << hex(begin) << "  " << hex(end - begin) << "  -\n";
        at = std::max(at, end);
    }
    if (size > at)
        out << hex(at) << "  " << hex(size - at) << "  +\n";
    return out.status() == QTextStream::Ok;
}

void DamagedMedia::mount(const QString& imagePath, int readDelayMilliseconds)
{
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
        whyNot_ = QStringLiteral("there is no /dev/fuse");
        return;
    }
    for (const char* tool : {"nbdfuse", "nbdkit", "fusermount3"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            whyNot_ = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
            return;
        }
    }
    const QString mapfile = dir_ + QStringLiteral("/damage.map");
    if (!writeMapfile(mapfile, size_, badRanges_) || !QDir().mkpath(mountPoint_)) {
        whyNot_ = QStringLiteral("cannot prepare %1").arg(dir_);
        return;
    }
    server_ = std::make_unique<QProcess>();
    server_->setProcessChannelMode(QProcess::MergedChannels);
    server_->setStandardOutputFile(dir_ + QStringLiteral("/nbdfuse.log"));
    QStringList arguments {QStringLiteral("-r"), mountPoint_, QStringLiteral("--command"),
        QStringLiteral("nbdkit"), QStringLiteral("-s")};
    if (readDelayMilliseconds > 0)
        arguments << QStringLiteral("--filter=delay");
    arguments << QStringLiteral("--filter=ddrescue") << QStringLiteral("file")
              << QStringLiteral("file=") + QFileInfo(imagePath).absoluteFilePath()
              << QStringLiteral("ddrescue-mapfile=") + mapfile;
    if (readDelayMilliseconds > 0)
        arguments << QStringLiteral("delay-read=%1ms").arg(readDelayMilliseconds);
    server_->start(QStringLiteral("nbdfuse"), arguments);
    if (!server_->waitForStarted(10000)) {
        whyNot_ = QStringLiteral("nbdfuse does not start: ") + server_->errorString();
        return;
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        if (QFileInfo(path()).size() == size_ && size_ > 0) {
            ready_ = true;
            return;
        }
        if (server_->state() == QProcess::NotRunning)
            break;
        QThread::msleep(20);
    }
    QFile log(dir_ + QStringLiteral("/nbdfuse.log"));
    log.open(QIODevice::ReadOnly);
    whyNot_ = QStringLiteral("nbdfuse did not serve the image: ")
        + QString::fromLocal8Bit(log.readAll());
}

void DamagedMedia::unmount()
{
    if (!server_)
        return;
    if (server_->state() != QProcess::NotRunning) {
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mountPoint_});
        if (!server_->waitForFinished(10000)) {
            server_->kill();
            server_->waitForFinished(5000);
            QProcess::execute(QStringLiteral("fusermount3"),
                {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint_});
        }
    }
    server_.reset();
    ready_ = false;
}

qint64 DamagedMedia::firstUnreadable(qint64 offset, qint64 length) const
{
    const qint64 end = std::min(offset + length, size_);
    for (const Range& bad : badRanges_) {
        // The kernel fails whole pages.
        const qint64 badBegin = bad.offset / pageSize * pageSize;
        const qint64 badEnd = (bad.offset + bad.length + pageSize - 1) / pageSize * pageSize;
        if (badBegin < end && badEnd > offset)
            return std::max(badBegin, offset);
    }
    return -1;
}

bool DamagedMedia::isReadable(qint64 offset, qint64 length) const
{
    return firstUnreadable(offset, length) < 0;
}
