/*
 * Serves an image file through a FUSE mount on which chosen byte ranges fail to read, so that
 * tests meet a damaged medium. The constructor sorts the ranges, takes the image's size and
 * mounts; the outcome is either ready_ or a reason in whyNot_. The damage is described to nbdkit
 * in a ddrescue mapfile, and nbdkit's log later tells which reads arrived and how they ended. From
 * the same ranges the class also works out where a read should fail.
 */
#include "damaged_media.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>
#include <QThread>

#include <algorithm>

namespace {

// At least eight digits, padded with zeros: 4096 becomes 0x00001000. Larger values grow wider and
// are not cut.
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
    // writeMapfile and firstUnreadable both walk the ranges in ascending order and depend on this
    // sort. The size must be known before mount() too, which writes it into the map and waits for
    // a file of that size.
    std::sort(badRanges_.begin(), badRanges_.end(),
        [](const Range& a, const Range& b) { return a.offset < b.offset; });
    size_ = QFileInfo(imagePath).size();
    mount(imagePath, readDelayMilliseconds);
}

DamagedMedia::~DamagedMedia()
{
    unmount();
}

// nbdfuse shows the image as a file named nbd inside the mount folder.
QString DamagedMedia::path() const
{
    return mountPoint_ + QStringLiteral("/nbd");
}

// Covers 0 to size without gaps, given ranges sorted by offset. With size 12288 and a bad range of
// 4096 bytes at 4096, it writes three lines of 4096 bytes each: +, -, +.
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
        // Clamping from at trims what an earlier range already covered, and clamping to size trims
        // what lies past the end: after 0+100, the range 50+100 adds just 100 to 150. As at never
        // passes size, the bounds given to clamp stay in order.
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
    // The checks up to here and the preparation below return before server_ exists, so unmount()
    // then has nothing to do.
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
    // Both output streams go to one file, which is read back for whyNot_ when the mount does not
    // come up.
    server_->setProcessChannelMode(QProcess::MergedChannels);
    server_->setStandardOutputFile(dir_ + QStringLiteral("/nbdfuse.log"));
    QStringList arguments {QStringLiteral("-r"), mountPoint_, QStringLiteral("--command"),
        QStringLiteral("nbdkit"), QStringLiteral("-s")};
    // The log filter comes first, so it sees every read as the kernel sent it and its outcome.
    arguments << QStringLiteral("--filter=log");
    // Placed inside the log filter, so the delay falls between the log's line for a read and the
    // line for its answer.
    if (readDelayMilliseconds > 0)
        arguments << QStringLiteral("--filter=delay");
    arguments << QStringLiteral("--filter=ddrescue") << QStringLiteral("file")
              << QStringLiteral("file=") + QFileInfo(imagePath).absoluteFilePath()
              << QStringLiteral("ddrescue-mapfile=") + mapfile
              << QStringLiteral("logfile=") + readLogPath();
    // Bound to the same condition as the filter: without it the key would reach the file plugin,
    // which does not know it.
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
        // The mount is up once the file shows its full size. A missing file has size 0 as well, so
        // an empty image is never taken for ready. A new QFileInfo each round avoids a cached
        // size.
        if (QFileInfo(path()).size() == size_ && size_ > 0) {
            ready_ = true;
            return;
        }
        if (server_->state() == QProcess::NotRunning)
            break;
        QThread::msleep(20);
    }
    // After a timeout the server may still run; it stays in server_ for unmount() to end.
    QFile log(dir_ + QStringLiteral("/nbdfuse.log"));
    log.open(QIODevice::ReadOnly);
    whyNot_ = QStringLiteral("nbdfuse did not serve the image: ")
        + QString::fromLocal8Bit(log.readAll());
}

void DamagedMedia::unmount()
{
    // Makes a second call harmless, such as the destructor's after an explicit unmount.
    if (!server_)
        return;
    if (server_->state() != QProcess::NotRunning) {
        // A read a test left in the kernel (through io_uring) keeps the mount busy until it is
        // answered. Then the mount is detached at once: nbdfuse answers that read and ends when
        // the last file open on it is closed.
        if (QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mountPoint_})
            != 0)
            QProcess::execute(QStringLiteral("fusermount3"),
                {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint_});
        // nbdfuse ends within milliseconds of the unmount, unless a read sent before it still
        // waits in nbdkit's delay (up to the delay asked for, 20 s in some tests): nothing reads
        // the media any more, so it is ended after a few seconds.
        if (!server_->waitForFinished(3000)) {
            // A killed nbdfuse cannot take down its own mount, so it is detached once more; the
            // result is ignored, since the mount may be gone already.
            server_->kill();
            server_->waitForFinished(5000);
            QProcess::execute(QStringLiteral("fusermount3"),
                {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint_});
        }
    }
    server_.reset();
    ready_ = false;
}

// Beside the mount, not in it, so the log can still be read after unmounting.
QString DamagedMedia::readLogPath() const
{
    return dir_ + QStringLiteral("/reads.log");
}

// nbdkit's log filter writes a line when a read comes and one when it is answered:
//   ... connection=1 Read id=7 offset=0xff000 count=0x2000 ...
//   ... connection=1 ...Read id=7 return=-1 error=EIO
QList<DamagedMedia::Read> DamagedMedia::readsServed() const
{
    QFile file(readLogPath());
    QList<Read> served;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return served;
    static const QRegularExpression asked(
        QStringLiteral(R"( Read id=(\d+) offset=0x([0-9a-f]+) count=0x([0-9a-f]+) )"));
    static const QRegularExpression answered(
        QStringLiteral(R"( \.\.\.Read id=(\d+) return=(-?\d+))"));
    // Reads under way at once are paired with their answers by id. The list is therefore in the
    // order of the answers, and a read not yet answered is left out.
    QHash<qint64, Read> waiting;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine());
        if (const auto match = asked.match(line); match.hasMatch()) {
            // The captures leave out the 0x, hence base 16: ff000 gives 1044480 and 2000 gives
            // 8192.
            waiting.insert(match.captured(1).toLongLong(),
                {match.captured(2).toLongLong(nullptr, 16), match.captured(3).toLongLong(nullptr, 16),
                    false});
        } else if (const auto match = answered.match(line); match.hasMatch()) {
            Read read = waiting.take(match.captured(1).toLongLong());
            read.failed = match.captured(2) != QStringLiteral("0");
            served.append(read);
        }
    }
    return served;
}

qsizetype DamagedMedia::failedReadsServed() const
{
    const QList<Read> served = readsServed();
    return std::count_if(served.begin(), served.end(), [](const Read& r) { return r.failed; });
}

// Returns the first offset within the read that should fail, or -1. As the ranges are sorted, the
// first that overlaps is the lowest. With pages of 4096 bytes, a bad range of 100 bytes at 5000
// spoils 4096 to 8192: a read of 8192 bytes at 0 gives 4096, one of 10 bytes at 6000 gives 6000.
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
    // Offset 0 is a valid place for damage, so the test is for a negative result, not for zero.
    return firstUnreadable(offset, length) < 0;
}
