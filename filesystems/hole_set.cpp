/*
 * Answers which bytes of a copy were not rescued, and carries that answer to another process as a
 * stream of numbers. A HoleSet holds the holes as sorted, disjoint ranges, so queries find the
 * first relevant one by binary search and go forward from there. HoleStream makes the stream from
 * the map piece by piece: first a count, then pairs of begin and end. HoleSetReader puts the
 * numbers together again from pieces cut anywhere, checks each hole against the one before and the
 * map's end, and gives up the finished set once the bytes have ended.
 */
#include "hole_set.h"

#include "rescue_map.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// The room a reader makes at once for the holes it is told of: past this (256 MiB of holes) it
// grows as they come, so that a count that says more than comes costs no more than that.
constexpr std::int64_t mostRoomAtOnce = std::int64_t(1) << 24;

void put(std::string& bytes, std::int64_t number)
{
    char at[sizeof number];
    std::memcpy(at, &number, sizeof number);
    bytes.append(at, sizeof number);
}

} // namespace

HoleSet::HoleSet(const RescueMap& map)
    : mapEnd_(map.size())
{
    // Ranges of different unfinished states that touch stay separate holes here, so count() can be
    // higher than for the same map sent through HoleStream, which joins them.
    map.forEachIn(0, map.size(), [this](const MapRange& range) {
        if (range.state != BlockState::finished)
            holes_.emplace_back(range.pos, range.end());
    });
}

HoleSet::HoleSet(std::vector<Range> holes, std::int64_t mapEnd)
    : holes_(std::move(holes))
    , mapEnd_(mapEnd)
{ }

std::int64_t HoleSet::bytesIn(std::int64_t begin, std::int64_t end) const
{
    if (begin >= end)
        return 0;
    std::int64_t total = 0;
    // What lies past the map's end is missing in full: with a map of 100 bytes, [90, 130) counts
    // 30 bytes here and leaves [90, 100) for the search below.
    if (end > mapEnd_) {
        total += end - std::max(begin, mapEnd_);
        end = mapEnd_;
        if (begin >= end)
            return total;
    }
    // The first hole that ends after begin.
    auto it = std::upper_bound(holes_.begin(), holes_.end(), begin,
        [](std::int64_t pos, const Range& hole) { return pos < hole.second; });
    for (; it != holes_.end() && it->first < end; ++it)
        total += std::min(end, it->second) - std::max(begin, it->first);
    return total;
}

std::vector<HoleSet::Range> HoleSet::holesIn(std::int64_t begin, std::int64_t end) const
{
    std::vector<Range> found;
    if (begin >= end)
        return found;
    // Searching by hole end works because sorted, disjoint holes have ascending ends too.
    auto it = std::upper_bound(holes_.begin(), holes_.end(), begin,
        [](std::int64_t pos, const Range& hole) { return pos < hole.second; });
    for (; it != holes_.end() && it->first < std::min(end, mapEnd_); ++it)
        found.emplace_back(std::max(begin, it->first), std::min({end, mapEnd_, it->second}));
    if (end > mapEnd_) {
        const std::int64_t from = std::max(begin, mapEnd_);
        // A hole that reaches the map's end joins the part past it: with a map of 100 bytes and a
        // hole [90, 100), asking for [80, 120) gives the single range [90, 120).
        if (!found.empty() && found.back().second == from)
            found.back().second = end;
        else
            found.emplace_back(from, end);
    }
    return found;
}

std::int64_t HoleSet::bytesIn(std::vector<Range>& ranges) const
{
    std::sort(ranges.begin(), ranges.end());
    std::int64_t total = 0;
    std::int64_t covered = std::numeric_limits<std::int64_t>::min(); // end of what was counted
    for (const auto& [begin, end] : ranges) {
        // Sorted by begin, a range can only overlap what is already covered at its front, so [0,
        // 10) and [5, 20) are counted as [0, 10) and [10, 20). A range inside an earlier one, or
        // an empty one, adds nothing.
        const std::int64_t from = std::max(begin, covered);
        if (from < end) {
            total += bytesIn(from, end);
            covered = end;
        }
    }
    return total;
}

HoleStream::HoleStream(const RescueMap& map)
    : map_(map)
{
    piece_.reserve((2 * holesPerPiece + 1) * sizeof(std::int64_t));
}

std::string_view HoleStream::next()
{
    piece_.clear();
    if (!counted_) {
        // The count goes out alone, even when it is 0, so an empty piece can only mean the end.
        counted_ = true;
        // Every range not rescued, at most: those that touch go as one.
        put(piece_,
            static_cast<std::int64_t>(map_.rangeCount()) - map_.areas(BlockState::finished));
        return piece_;
    }
    std::size_t holes = 0;
    std::int64_t begin = -1; // the hole being made, [begin, end)
    std::int64_t end = -1;
    // Only a finished range closes a hole, so neighbouring unfinished ranges merge; this relies on
    // the map's ranges following one another without gaps.
    map_.visitFrom(from_, [&](const MapRange& range) {
        if (range.state == BlockState::finished) {
            if (begin >= 0) {
                put(piece_, begin);
                put(piece_, end);
                begin = -1;
                if (++holes == holesPerPiece) {
                    // The next piece resumes at this finished range, outside any hole, so no hole
                    // is split between two pieces.
                    from_ = range.pos;
                    return false;
                }
            }
            return true;
        }
        if (begin < 0)
            begin = range.pos;
        end = range.end();
        return true;
    });
    if (begin >= 0) {
        // The map ended within a hole.
        put(piece_, begin);
        put(piece_, end);
        ++holes;
    }
    // The visit reached the map's end, so the next call finds nothing and returns an empty piece.
    // The second test covers a full piece whose last hole was closed by the map's end.
    if (holes < holesPerPiece || begin >= 0)
        from_ = map_.size();
    given_ += static_cast<std::int64_t>(holes);
    return piece_;
}

HoleSetReader::HoleSetReader(std::int64_t mapEnd)
{
    if (mapEnd < 0)
        throw std::invalid_argument(
            "A map of " + std::to_string(mapEnd) + " bytes has no holes to hand over.");
    set_.mapEnd_ = mapEnd;
}

void HoleSetReader::take(std::string_view bytes)
{
    constexpr std::size_t size = sizeof(std::int64_t);
    while (!bytes.empty()) {
        // Takes no more than the current number still lacks; a number cut between two calls waits
        // in partial_.
        const std::size_t taken = std::min(size - partialBytes_, bytes.size());
        std::memcpy(partial_ + partialBytes_, bytes.data(), taken);
        partialBytes_ += taken;
        bytes.remove_prefix(taken);
        if (partialBytes_ == size) {
            std::int64_t number;
            std::memcpy(&number, partial_, size);
            partialBytes_ = 0;
            takeNumber(number);
        }
    }
}

void HoleSetReader::takeNumber(std::int64_t number)
{
    if (!counted_) {
        if (number < 0)
            throw std::invalid_argument(
                "The holes handed over say there are " + std::to_string(number) + " of them.");
        counted_ = true;
        announced_ = number;
        set_.holes_.reserve(static_cast<std::size_t>(std::min(number, mostRoomAtOnce)));
        return;
    }
    // After the count, numbers alternate between a hole's begin and its end.
    if (!haveBegin_) {
        begin_ = number;
        haveBegin_ = true;
        return;
    }
    haveBegin_ = false;
    std::vector<HoleSet::Range>& holes = set_.holes_;
    // A begin equal to the previous end passes, as does an empty hole; overlap or disorder would
    // break the binary searches.
    if (begin_ < 0 || begin_ > number || number > set_.mapEnd_
        || (!holes.empty() && begin_ < holes.back().second))
        throw std::invalid_argument(
            "The holes handed over are not sorted and apart within the map of "
            + std::to_string(set_.mapEnd_) + " bytes.");
    if (static_cast<std::int64_t>(holes.size()) == announced_)
        throw std::invalid_argument("The holes handed over are more than the "
            + std::to_string(announced_) + " they said.");
    holes.emplace_back(begin_, number);
}

HoleSet HoleSetReader::finish()
{
    // Fewer holes than announced are accepted, since the count is an upper bound. No bytes at all
    // is an error: an empty set still has its count.
    if (!counted_ || haveBegin_ || partialBytes_ != 0)
        throw std::invalid_argument("The holes handed over end within a hole, which is not a "
                                    "whole set.");
    // The set is moved out, so the reader is spent after this.
    return std::move(set_);
}
