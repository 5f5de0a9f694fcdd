#pragma once

#include "used_space.h"

#include <memory>
#include <optional>

// Where a sector stage searches: the whole map, or only the used space once it is known (a
// stage kept to it has nothing to do on a source without a filesystem known).
class Reach
{
public:
    Reach() = default;
    explicit Reach(std::shared_ptr<const UsedSpace> usedSpace)
        : usedSpace_(std::move(usedSpace))
    { }

    bool keptToUsedSpace() const { return usedSpace_ != nullptr; }

    std::optional<MapRange> forward(const RescueMap& map, BlockState state, std::int64_t from) const
    {
        if (!usedSpace_)
            return map.findForward(state, from);
        if (!usedSpace_->known())
            return std::nullopt;
        return findForwardIn(map, state, from, usedSpace_->domain);
    }

    std::optional<MapRange> backward(
        const RescueMap& map, BlockState state, std::int64_t before) const
    {
        if (!usedSpace_)
            return map.findBackward(state, before);
        if (!usedSpace_->known())
            return std::nullopt;
        return findBackwardIn(map, state, before, usedSpace_->domain);
    }

private:
    std::shared_ptr<const UsedSpace> usedSpace_;
};
