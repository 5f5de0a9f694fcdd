#pragma once

#include <QList>
#include <QProcess>
#include <QString>

#include "needs.h"

#include <memory>

// A file whose chosen byte ranges really fail to read, with EIO from the kernel: an image
// served by nbdkit's ddrescue filter, which fails every read touching a range that its
// mapfile marks bad, and exposed as a file by nbdfuse. The kernel reads through FUSE in whole
// 4 KiB pages, so a page that touches a bad range cannot be read at all.
//
// Needs /dev/fuse, nbdfuse and nbdkit. Where they are missing, isReady() is false and
// whyNot() says why; REQUIRE_DAMAGED_MEDIA skips the test then, except on CI (CI=true),
// where it fails: CI must really read damaged media.
class DamagedMedia
{
public:
    struct Range
    {
        qint64 offset;
        qint64 length;
    };

    static constexpr qint64 pageSize = 4096;

    // Serves the existing image file imagePath with the bad ranges; dir holds the mapfile
    // and the mount point and must outlive this object. With a read delay every read the
    // kernel sends the server takes that long first, as on a drive that struggles.
    DamagedMedia(const QString& dir, const QString& imagePath, QList<Range> badRanges,
        int readDelayMilliseconds = 0);
    ~DamagedMedia();
    DamagedMedia(const DamagedMedia&) = delete;
    DamagedMedia& operator=(const DamagedMedia&) = delete;

    bool isReady() const { return ready_; }
    QString whyNot() const { return whyNot_; }

    // The damaged file, as big as the image.
    QString path() const;

    // A read that reached the server, as the kernel sent it (after its cache made its own).
    struct Read
    {
        qint64 offset;
        qint64 length;
        bool failed;
    };

    // Every read that reached the server so far, in the order it answered them.
    QList<Read> readsServed() const;

    // Of those, the reads that failed.
    qsizetype failedReadsServed() const;

    // True when every byte of [offset, offset + length) can be read.
    bool isReadable(qint64 offset, qint64 length) const;

    // The first unreadable offset in [offset, offset + length), or -1 when there is none.
    qint64 firstUnreadable(qint64 offset, qint64 length) const;

    // Writes a GNU ddrescue mapfile that marks badRanges bad in an image of size bytes.
    static bool writeMapfile(const QString& path, qint64 size, const QList<Range>& badRanges);

private:
    void mount(const QString& imagePath, int readDelayMilliseconds);
    void unmount();
    QString readLogPath() const;

    QString dir_;
    QString mountPoint_;
    qint64 size_ = 0;
    QList<Range> badRanges_;
    std::unique_ptr<QProcess> server_;
    bool ready_ = false;
    QString whyNot_;
};

#define REQUIRE_DAMAGED_MEDIA(media)                                                               \
    REQUIRE_OR_SKIP((media).isReady(), QStringLiteral("No damaged media here: ") + (media).whyNot())
