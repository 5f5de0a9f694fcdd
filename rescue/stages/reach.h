#pragma once

#include "domain.h"

#include <memory>
#include <optional>
#include <vector>

// Where a sector stage searches: the whole map; or inside one domain (a stage kept to it has
// nothing to do until it is known); and in either case outside other domains once they are known
// (those whose stages came before, each with sector stages of its own), so that no sector is
// retried more often than asked.
class Reach
{
public:
    using Domains = std::vector<std::shared_ptr<const Domain>>;

    // The whole map.
    Reach() = default;
    // Inside inside (null: the whole map), outside each of outside.
    explicit Reach(std::shared_ptr<const Domain> inside, Domains outside = {})
        : inside_(std::move(inside))
        , outside_(std::move(outside))
    { }
    // The whole map but outside.
    static Reach outside(Domains outside) { return Reach(nullptr, std::move(outside)); }

    std::optional<MapRange> forward(const RescueMap& map, BlockState state, std::int64_t from) const
    {
        if (inside_ && !inside_->known())
            return std::nullopt;
        const std::vector<ByteRange>& ranges = searched();
        if (inside_)
            return findForwardIn(map, state, from, ranges);
        return ranges.empty() ? map.findForward(state, from)
                              : findForwardOutside(map, state, from, ranges);
    }

    std::optional<MapRange> backward(
        const RescueMap& map, BlockState state, std::int64_t before) const
    {
        if (inside_ && !inside_->known())
            return std::nullopt;
        const std::vector<ByteRange>& ranges = searched();
        if (inside_)
            return findBackwardIn(map, state, before, ranges);
        return ranges.empty() ? map.findBackward(state, before)
                              : findBackwardOutside(map, state, before, ranges);
    }

private:
    // Inside a domain: its ranges without those of the others; else the others' ranges, to be
    // kept out of. Worked out again only when a domain has become known or changed since; the
    // check allocates nothing, since a sector stage searches once a sector.
    const std::vector<ByteRange>& searched() const
    {
        if (upToDate())
            return searched_;
        versions_.clear();
        if (inside_)
            versions_.push_back(versionOf(inside_));
        for (const auto& domain : outside_)
            versions_.push_back(versionOf(domain));
        std::vector<ByteRange> excluded;
        for (const auto& domain : outside_)
            if (domain && domain->known())
                excluded.insert(excluded.end(), domain->ranges.begin(), domain->ranges.end());
        excluded = mergedRanges(std::move(excluded));
        searched_ = inside_ ? rangesWithout(inside_->ranges, excluded) : std::move(excluded);
        return searched_;
    }

    // A domain's version as searched_ counts it: -1 while it is not known.
    static int versionOf(const std::shared_ptr<const Domain>& domain)
    {
        return domain && domain->known() ? domain->version : -1;
    }

    bool upToDate() const
    {
        if (versions_.size() != outside_.size() + (inside_ ? 1 : 0))
            return false;
        std::size_t at = 0;
        if (inside_ && versions_[at++] != versionOf(inside_))
            return false;
        for (const auto& domain : outside_)
            if (versions_[at++] != versionOf(domain))
                return false;
        return true;
    }

    std::shared_ptr<const Domain> inside_;
    Domains outside_;
    // Of the domains when searched_ was worked out; none before it first was (a reach of the
    // whole map has no domain, and is up to date with nothing to search outside).
    mutable std::vector<int> versions_;
    mutable std::vector<ByteRange> searched_;
};
