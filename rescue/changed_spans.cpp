#include "changed_spans.h"

#include <algorithm>
#include <iterator>

void ChangedSpans::add(std::int64_t from, std::int64_t to)
{
    if (from >= to || everything_)
        return;
    // The common case, a mark that goes on where the last span ends (the passes read in order):
    // that span grows in place.
    if (!spans_.empty()) {
        const auto last = std::prev(spans_.end());
        if (from >= last->first && from <= last->second) {
            last->second = std::max(last->second, to);
            return;
        }
    }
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
