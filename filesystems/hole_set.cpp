#include "hole_set.h"

#include "rescue_map.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

HoleSet::HoleSet(const RescueMap& map)
    : mapEnd_(map.size())
{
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
    auto it = std::upper_bound(holes_.begin(), holes_.end(), begin,
        [](std::int64_t pos, const Range& hole) { return pos < hole.second; });
    for (; it != holes_.end() && it->first < std::min(end, mapEnd_); ++it)
        found.emplace_back(std::max(begin, it->first), std::min({end, mapEnd_, it->second}));
    if (end > mapEnd_) {
        const std::int64_t from = std::max(begin, mapEnd_);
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
        const std::int64_t from = std::max(begin, covered);
        if (from < end) {
            total += bytesIn(from, end);
            covered = end;
        }
    }
    return total;
}

// The map's end, then each hole's begin and end: 64-bit numbers in this machine's order.
std::string HoleSet::bytes() const
{
    std::string bytes((1 + 2 * holes_.size()) * sizeof(std::int64_t), '\0');
    char* at = bytes.data();
    const auto put = [&at](std::int64_t number) {
        std::memcpy(at, &number, sizeof number);
        at += sizeof number;
    };
    put(mapEnd_);
    for (const auto& [begin, end] : holes_) {
        put(begin);
        put(end);
    }
    return bytes;
}

HoleSet HoleSet::fromBytes(std::string_view bytes)
{
    constexpr size_t number = sizeof(std::int64_t);
    if (bytes.size() < number || (bytes.size() / number - 1) % 2 != 0 || bytes.size() % number)
        throw std::invalid_argument("The holes handed over are " + std::to_string(bytes.size())
            + " bytes long, which is not a whole set.");
    std::vector<std::int64_t> numbers(bytes.size() / number);
    std::memcpy(numbers.data(), bytes.data(), bytes.size());
    std::vector<Range> holes;
    holes.reserve(numbers.size() / 2);
    for (size_t i = 1; i < numbers.size(); i += 2) {
        if (numbers[i] > numbers[i + 1] || (!holes.empty() && numbers[i] < holes.back().second))
            throw std::invalid_argument("The holes handed over are not sorted and apart.");
        holes.emplace_back(numbers[i], numbers[i + 1]);
    }
    return HoleSet(std::move(holes), numbers[0]);
}
