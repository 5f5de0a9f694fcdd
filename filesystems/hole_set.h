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

    bool empty() const { return holes_.empty(); }
    std::size_t count() const { return holes_.size(); }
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
    friend class HoleSetReader;

    std::vector<Range> holes_; // sorted, disjoint
    std::int64_t mapEnd_ = 0;
};

// How the holes of a map go to another process of this program (the walk's child), as bytes:
// the number of holes to come (at most; for the reader to make room), then each hole's begin
// and end, 64-bit numbers in this machine's order; the end of the bytes ends the set. The map's
// end goes apart, on the child's command line. Holes that touch are sent as one.

// The program's side: the bytes made a piece at a time, as the child takes them, from the map
// itself, so that no list of the holes is ever made (a map of millions of ranges has millions
// of holes). The map must stay as it is, and alive, while pieces are taken.
class HoleStream
{
public:
    // At most this many holes a piece: 64 KiB.
    static constexpr std::size_t holesPerPiece = 4096;

    explicit HoleStream(const RescueMap& map);
    HoleStream(const HoleStream&) = delete;
    HoleStream& operator=(const HoleStream&) = delete;

    // The next bytes, valid until the next call; empty once every hole has been given.
    std::string_view next();

    // The holes given so far.
    std::int64_t given() const { return given_; }

private:
    const RescueMap& map_;
    std::int64_t from_ = 0; // where the next piece starts looking
    bool counted_ = false; // the count went out
    std::string piece_;
    std::int64_t given_ = 0;
};

// The child's side: takes the bytes in pieces of any size as they come.
class HoleSetReader
{
public:
    // The holes of a map of mapEnd bytes; throws std::invalid_argument for a negative one.
    explicit HoleSetReader(std::int64_t mapEnd);

    // Takes the next bytes. Throws std::invalid_argument for holes that are not sorted and
    // apart, or that leave the map.
    void take(std::string_view bytes);

    // The set, once every byte has been taken. Throws std::invalid_argument when the bytes end
    // within a number or a hole, or held more holes than they said.
    HoleSet finish();

private:
    void takeNumber(std::int64_t number);

    HoleSet set_;
    bool counted_ = false;
    std::int64_t announced_ = 0;
    bool haveBegin_ = false;
    std::int64_t begin_ = 0;
    char partial_[sizeof(std::int64_t)] {};
    std::size_t partialBytes_ = 0;
};
