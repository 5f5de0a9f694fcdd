#include "changed_spans.h"

#include <algorithm>
#include <iterator>

void ChangedSpans::add(std::int64_t from, std::int64_t to)
{
    if (from >= to || everything_)
        return;
    // The first span that ends at or after from is the first that may join.
    auto at = spans_.upper_bound(from);
    if (at != spans_.begin() && std::prev(at)->second >= from)
        --at;
    while (at != spans_.end() && at->first <= to) {
        from = std::min(from, at->first);
        to = std::max(to, at->second);
        at = spans_.erase(at);
    }
    spans_.emplace_hint(at, from, to);
    if (spans_.size() > maxSpans_) {
        everything_ = true;
        spans_.clear();
    }
}

std::vector<ByteRange> ChangedSpans::spans() const
{
    std::vector<ByteRange> list;
    list.reserve(spans_.size());
    for (const auto& [from, to] : spans_)
        list.push_back({from, to - from});
    return list;
}

void ChangedSpans::clear()
{
    everything_ = false;
    spans_.clear();
}
