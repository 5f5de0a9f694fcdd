#pragma once

#include "used_space.h"

#include <memory>
#include <optional>

// Where a sector stage searches: the whole map; only the used space once it is known (a stage
// kept to it has nothing to do on a source without a filesystem known); or, after the used space
// had its own, everything but it, so that no sector is retried more often than asked.
class Reach
{
public:
    enum class Part { whole, usedSpace, rest };

    Reach() = default;
    Reach(std::shared_ptr<const UsedSpace> usedSpace, Part part)
        : usedSpace_(std::move(usedSpace))
        , part_(part)
    { }

    std::optional<MapRange> forward(const RescueMap& map, BlockState state, std::int64_t from) const
    {
        switch (partNow()) {
        case Part::usedSpace:
            return findForwardIn(map, state, from, usedSpace_->domain);
        case Part::rest:
            return findForwardOutside(map, state, from, usedSpace_->domain);
        case Part::whole:
            break;
        }
        if (part_ == Part::usedSpace)
            return std::nullopt;
        return map.findForward(state, from);
    }

    std::optional<MapRange> backward(
        const RescueMap& map, BlockState state, std::int64_t before) const
    {
        switch (partNow()) {
        case Part::usedSpace:
            return findBackwardIn(map, state, before, usedSpace_->domain);
        case Part::rest:
            return findBackwardOutside(map, state, before, usedSpace_->domain);
        case Part::whole:
            break;
        }
        if (part_ == Part::usedSpace)
            return std::nullopt;
        return map.findBackward(state, before);
    }

private:
    // The part searched now: the whole map while the used space is not known.
    Part partNow() const { return usedSpace_ && usedSpace_->known() ? part_ : Part::whole; }

    std::shared_ptr<const UsedSpace> usedSpace_;
    Part part_ = Part::whole;
};
