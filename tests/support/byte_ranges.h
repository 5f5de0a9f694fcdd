#pragma once

#include "filesystem_probe.h"
#include "rescue_map.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

// Byte ranges as the tests reckon with them, written here rather than taken from the program, so
// that what a test expects of the program's ranges does not rest on the program's own code.
namespace byte_ranges {

using Ranges = std::vector<ByteRange>;

// The ranges sorted, those that touch or overlap joined, empty ones left out.
inline Ranges unite(Ranges ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.pos < b.pos; });
    Ranges joined;
    for (const ByteRange& range : ranges) {
        if (range.size <= 0)
            continue;
        if (!joined.empty() && range.pos <= joined.back().end())
            joined.back().size = std::max(joined.back().end(), range.end()) - joined.back().pos;
        else
            joined.push_back(range);
    }
    return joined;
}

inline Ranges unite(Ranges a, const Ranges& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return unite(std::move(a));
}

// What of a (joined) is not in b (joined).
inline Ranges subtract(const Ranges& a, const Ranges& b)
{
    Ranges left;
    std::size_t j = 0;
    for (const ByteRange& range : a) {
        std::int64_t pos = range.pos;
        while (j < b.size() && b[j].end() <= pos)
            ++j;
        for (std::size_t k = j; k < b.size() && b[k].pos < range.end(); ++k) {
            if (b[k].pos > pos)
                left.push_back({pos, b[k].pos - pos});
            pos = std::max(pos, b[k].end());
        }
        if (pos < range.end())
            left.push_back({pos, range.end() - pos});
    }
    return left;
}

// Whether ranges hold every byte of wanted.
inline bool covers(const Ranges& ranges, const Ranges& wanted)
{
    return subtract(unite(wanted), unite(ranges)).empty();
}

inline bool covers(const Ranges& ranges, qint64 pos, qint64 size)
{
    return covers(ranges, Ranges {{pos, size}});
}

// The first few ranges as "pos+size", for a failure's message.
inline QString describe(const Ranges& ranges, std::size_t most = 8)
{
    QStringList parts;
    for (std::size_t i = 0; i < ranges.size() && i < most; ++i)
        parts << QStringLiteral("%1+%2").arg(ranges[i].pos).arg(ranges[i].size);
    if (ranges.size() > most)
        parts << QStringLiteral("and %1 more").arg(ranges.size() - most);
    return parts.join(' ');
}

// The bytes the map gives state, joined.
inline Ranges inState(const RescueMap& map, BlockState state)
{
    Ranges found;
    for (const MapRange& range : map.ranges())
        if (range.state == state)
            found.push_back({range.pos, range.size});
    return unite(std::move(found));
}

// The bytes the map calls tried: any state but non-tried.
inline Ranges triedIn(const RescueMap& map)
{
    Ranges tried;
    for (const MapRange& range : map.ranges())
        if (range.state != BlockState::nonTried)
            tried.push_back({range.pos, range.size});
    return unite(std::move(tried));
}

} // namespace byte_ranges
