/*
 * Checks a rescued copy and its map against a source whose bytes and unreadable places are known.
 * Both SourceTruth constructors reduce the damage to one function that gives the first unreadable
 * offset in a stretch, or -1, and the checks ask nothing else about where it lies. A check returns
 * an empty string when all agrees, otherwise a message about the first disagreement it meets.
 */
#include "map_truth.h"

#include "rescue_map.h"

#include <algorithm>

// The function keeps a reference to media, which therefore has to outlive this object and its
// copies.
SourceTruth::SourceTruth(QByteArray bytes, const DamagedMedia& media)
    : bytes_(std::move(bytes))
    , firstUnreadable_([&media](qint64 offset, qint64 length) {
        return media.firstUnreadable(offset, length);
    })
{
}

SourceTruth::SourceTruth(QByteArray bytes, QList<DamagedMedia::Range> bad, qint64 failureSize)
    : bytes_(std::move(bytes))
    , firstUnreadable_([bad = std::move(bad), failureSize](qint64 offset, qint64 length) {
        qint64 first = -1;
        for (const DamagedMedia::Range& range : bad) {
            // A bad range spoils every failure unit it touches, so it is widened to whole units:
            // with units of 4096, 512 bad bytes at 5120 make 4096 to 8192 unreadable.
            const qint64 begin = range.offset / failureSize * failureSize;
            const qint64 end
                = (range.offset + range.length + failureSize - 1) / failureSize * failureSize;
            if (begin < offset + length && end > offset) {
                // A range may begin before the stretch asked about, so the answer is held to
                // offset or later. The ranges may come in any order, as the smallest hit is kept.
                const qint64 at = std::max(begin, offset);
                first = first < 0 ? at : std::min(first, at);
            }
        }
        return first;
    })
{
}

qint64 SourceTruth::firstUnreadable(qint64 offset, qint64 length) const
{
    // A stretch that runs past the end of the source is cut there.
    return firstUnreadable_(offset, std::min(length, size() - offset));
}

namespace {

QString sizesDisagree(const char* what, qint64 size, qint64 truth)
{
    return QStringLiteral("The %1 holds %2 bytes, the source %3").arg(what).arg(size).arg(truth);
}

// Checks unit by unit; unreadable units are checked only when checkUnreadable is true.
QString checkCopy(const QByteArray& copy, const SourceTruth& truth, qint64 unit,
    bool checkUnreadable, qint64* unreadableUnits)
{
    if (copy.size() != truth.size())
        return sizesDisagree("copy", copy.size(), truth.size());
    qint64 unreadable = 0;
    for (qint64 offset = 0; offset < truth.size(); offset += unit) {
        // The last unit may be shorter: 1000 bytes in units of 512 are checked as 512 and 488.
        const qint64 length = std::min(unit, truth.size() - offset);
        const qint64 bad = truth.firstUnreadable(offset, length);
        if (bad < 0) {
            if (copy.mid(offset, length) != truth.bytes().mid(offset, length))
                return QStringLiteral("The readable %1 bytes at %2 differ from the source's")
                    .arg(length)
                    .arg(offset);
            continue;
        }
        ++unreadable;
        const qint64 end = offset + length;
        // Zeros are expected from the first unreadable byte to the end of the unit: in a unit of
        // 4096 at 0 that fails at 512, this looks at 512 to 4096.
        if (checkUnreadable && copy.mid(bad, end - bad) != QByteArray(end - bad, '\0'))
            return QStringLiteral("The copy holds more than zeros in %1 to %2, which cannot be read")
                .arg(bad)
                .arg(end);
    }
    // Set only when the whole copy agrees; after a disagreement the caller's variable keeps its
    // old value.
    if (unreadableUnits)
        *unreadableUnits = unreadable;
    return {};
}

} // namespace

QString copyDisagreement(
    const QByteArray& copy, const SourceTruth& truth, qint64 unit, qint64* unreadableUnits)
{
    return checkCopy(copy, truth, unit, true, unreadableUnits);
}

QString readableCopyDisagreement(const QByteArray& copy, const SourceTruth& truth, qint64 unit)
{
    return checkCopy(copy, truth, unit, false, nullptr);
}

// Expects a completed rescue: each sector has to be finished or badSector, whichever fits the
// source, so one in any other state is a disagreement. The copy is compared last, once the map has
// passed.
QString rescueDisagreement(
    const RescueMap& map, const QByteArray& copy, const SourceTruth& truth, qint64 sector)
{
    if (map.size() != truth.size())
        return sizesDisagree("map", map.size(), truth.size());
    for (qint64 at = 0; at < truth.size(); at += sector) {
        const qint64 length = std::min(sector, truth.size() - at);
        const MapRange range = map.rangeAt(at);
        // The range has to reach the end of the sector, so that one state holds for all of it.
        if (range.end() < at + length)
            return QStringLiteral("The map splits the sector at %1").arg(at);
        if (truth.isReadable(at, length) && range.state != BlockState::finished)
            return QStringLiteral("The readable sector at %1 is not rescued").arg(at);
        if (!truth.isReadable(at, length) && range.state != BlockState::badSector)
            return QStringLiteral("The unreadable sector at %1 is not bad").arg(at);
    }
    return copyDisagreement(copy, truth, sector);
}

// Checks only what the map claims. Ranges in states other than finished and badSector are passed
// over, so a rescue that is still under way can agree too.
QString mapClaimsDisagreement(
    const RescueMap& map, const QByteArray& copy, const SourceTruth& truth, qint64 sector)
{
    if (map.size() != truth.size())
        return sizesDisagree("map", map.size(), truth.size());
    for (const MapRange& range : map.ranges()) {
        if (range.state == BlockState::finished) {
            if (!truth.isReadable(range.pos, range.size))
                return QStringLiteral("The map calls %1 to %2 rescued, but it cannot be read")
                    .arg(range.pos)
                    .arg(range.end());
            if (copy.mid(range.pos, range.size) != truth.bytes().mid(range.pos, range.size))
                return QStringLiteral("The copy's bytes %1 to %2, rescued, differ from the source's")
                    .arg(range.pos)
                    .arg(range.end());
        }
        if (range.state == BlockState::badSector) {
            // Sectors are counted from the start of the range, and the last is cut at its end:
            // 1024 to 2048 in sectors of 512 is checked at 1024 and 1536. A single readable one
            // refutes the claim.
            for (qint64 at = range.pos; at < range.end(); at += sector) {
                if (truth.isReadable(at, std::min(sector, range.end() - at)))
                    return QStringLiteral("The map calls the sector at %1 bad, but it can be read")
                        .arg(at);
            }
        }
    }
    return {};
}
