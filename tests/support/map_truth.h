#pragma once

#include "damaged_media.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class RescueMap;

// What a damaged source really holds and where its reads fail, to hold a rescue's copy and map
// against. Each check below returns an empty string when they agree, else a sentence naming the
// first offset where they do not, for QVERIFY2:
//
//     const QString wrong = rescueDisagreement(map, copy, truth, 4096);
//     QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
class SourceTruth
{
public:
    // The image served by media: the kernel fails whole 4 KiB pages through FUSE.
    SourceTruth(QByteArray bytes, const DamagedMedia& media);
    // The same image through a loop device that reads its file directly: only the sectors of
    // failureSize bytes that hold a bad byte fail.
    SourceTruth(QByteArray bytes, QList<DamagedMedia::Range> bad, qint64 failureSize);

    const QByteArray& bytes() const { return bytes_; }
    qint64 size() const { return bytes_.size(); }
    // The first offset in [offset, offset + length) whose read fails, or -1 when none does.
    qint64 firstUnreadable(qint64 offset, qint64 length) const;
    bool isReadable(qint64 offset, qint64 length) const { return firstUnreadable(offset, length) < 0; }

private:
    QByteArray bytes_;
    std::function<qint64(qint64, qint64)> firstUnreadable_;
};

// The copy against the source, in units of unit bytes: a readable unit holds the source's
// bytes at its own offset; an unreadable one holds zeros from its first unreadable byte on,
// never another block's bytes (what it holds before that byte is not looked at). Counts the
// unreadable units in unreadableUnits when given.
QString copyDisagreement(const QByteArray& copy, const SourceTruth& truth, qint64 unit,
    qint64* unreadableUnits = nullptr);

// The readable units alone: each holds the source's bytes. For a rescue stopped before its
// last pass, or one whose unreadable units are not this check's business.
QString readableCopyDisagreement(const QByteArray& copy, const SourceTruth& truth, qint64 unit);

// A finished rescue against the truth, sector by sector: the map and the copy as big as the
// source, no sector split between two of the map's ranges, every readable sector rescued and
// the source's in the copy, every unreadable one bad and zeros in the copy.
QString rescueDisagreement(
    const RescueMap& map, const QByteArray& copy, const SourceTruth& truth, qint64 sector);

// What a map claims, whoever made it and however far it got: every rescued range readable and
// the source's in the copy, every sector of a bad range unreadable. Ranges of other states
// claim nothing.
QString mapClaimsDisagreement(
    const RescueMap& map, const QByteArray& copy, const SourceTruth& truth, qint64 sector);
