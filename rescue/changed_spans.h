#pragma once

#include "filesystem_probe.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The spans of a map marked since the last clear(), merged where they touch, up to a bound:
// past maxSpans spans it keeps none and says only that everything changed, so that what it holds
// stays bounded however scattered the marks are. O(log spans) an add.
class ChangedSpans
{
public:
    explicit ChangedSpans(std::size_t maxSpans)
        : maxSpans_(maxSpans)
    { }

    // [from, to) changed; an empty span is nothing.
    void add(std::int64_t from, std::int64_t to);

    // More spans changed than the bound: spans() says nothing then.
    bool everything() const { return everything_; }

    // The spans in order, neighbours that touch joined.
    std::vector<ByteRange> spans() const;

    std::size_t count() const { return spans_.size(); }

    void clear();

private:
    std::size_t maxSpans_;
    bool everything_ = false;
    std::map<std::int64_t, std::int64_t> spans_; // start → end
};
