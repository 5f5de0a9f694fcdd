#pragma once

#include "rescue_map.h"

#include <chrono>
#include <cstdint>
#include <vector>

// Where the reads of a rescue were slow: a read that took over a second, or that went at less
// than a tenth of the rescue's average rate so far (and took more than a few milliseconds, so
// that the noise of reads from the cache does not count). Neighbouring areas are joined. The
// worker's own: it times every read that delivered bytes.
class SlowAreas
{
public:
    // Forgets every area and the average, for a rescue that opens.
    void clear();

    // A read of length bytes at offset that took took; nothing for length <= 0.
    void note(std::int64_t offset, std::int64_t length, std::chrono::steady_clock::duration took);

    // The areas, in the order the reads met them; only pos and size count.
    const std::vector<MapRange>& areas() const { return areas_; }

private:
    std::chrono::steady_clock::duration readTime_ {}; // spent in the reads noted
    std::int64_t bytesTimed_ = 0; // the bytes of those reads
    std::vector<MapRange> areas_;
};
