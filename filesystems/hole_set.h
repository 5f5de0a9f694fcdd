#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class RescueMap;

// The copy's bytes that the rescue did not get: every range of the map that is not finished,
// and whatever lies past the map's end (the copy has nothing of the source there). Ranges are
// [begin, end) byte offsets in the copy.
class HoleSet
{
public:
    using Range = std::pair<std::int64_t, std::int64_t>;

    HoleSet() = default;
    explicit HoleSet(const RescueMap& map);
    // For tests and views: the holes as given, which must be sorted and must not overlap.
    HoleSet(std::vector<Range> holes, std::int64_t mapEnd);

    // The holes as bytes, to hand to another process of this program, and back. fromBytes
    // throws std::invalid_argument for bytes that are not such a set.
    std::string bytes() const;
    static HoleSet fromBytes(std::string_view bytes);

    bool empty() const { return holes_.empty(); }
    // The map's end: the source's length.
    std::int64_t mapEnd() const { return mapEnd_; }

    // Bytes of the holes inside the union of ranges (which may be unsorted, overlapping or
    // empty): each byte counted once. Sorts ranges in place.
    std::int64_t bytesIn(std::vector<Range>& ranges) const;

    // Bytes of the holes inside [begin, end).
    std::int64_t bytesIn(std::int64_t begin, std::int64_t end) const;

    // The holes inside [begin, end), clipped to it, in order; past the map's end counts as one.
    std::vector<Range> holesIn(std::int64_t begin, std::int64_t end) const;

private:
    std::vector<Range> holes_; // sorted, disjoint
    std::int64_t mapEnd_ = 0;
};
