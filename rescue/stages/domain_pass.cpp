/*
 * Reads a domain's untried bytes block by block, its lead ahead of its ranges. begin() copies both
 * into one walk and counts what is untried. Each step() then reads one piece and cuts it off the
 * walk.
 */
#include "domain_pass.h"

#include <algorithm>

void DomainPass::begin(const StageReads& reads)
{
    walk_.clear();
    next_ = 0;
    left_ = 0;
    position_ = 0;
    ended_ = !domain_->known();
    if (ended_)
        return;
    walk_ = domain_->lead;
    walk_.insert(walk_.end(), domain_->ranges.begin(), domain_->ranges.end());
    for (const ByteRange& range : domain_->ranges)
        reads.map().forEachIn(range.pos, range.end(), [&](const MapRange& piece) {
            if (piece.state == BlockState::nonTried)
                left_ += std::min(piece.end(), range.end()) - std::max(piece.pos, range.pos);
        });
}

bool DomainPass::step(StageReads& reads)
{
    // A domain cleared meanwhile (the user chose nothing first after all) has nothing left.
    if (ended_ || !domain_->known()) {
        ended_ = true;
        return false;
    }
    const RescueMap& map = reads.map();
    while (next_ < walk_.size()) {
        ByteRange& range = walk_[next_];
        const auto untried = map.findForward(BlockState::nonTried, range.pos);
        if (!untried || untried->pos >= range.end()) {
            ++next_;
            continue;
        }
        // An aligned start still gets a full block: with blocks of 4096, starts at 4096 and 5000
        // both end at 8192.
        const std::int64_t blockEnd = roundUp(untried->pos + 1, reads.blockSize());
        const std::int64_t end = std::min({blockEnd, untried->end(), range.end()});
        readBlockForTrimming(reads, untried->pos, end - untried->pos);
        left_ = std::max<std::int64_t>(0, left_ - (end - untried->pos));
        position_ = end;
        // size is set before pos, which end() depends on; moving on even where bytes stayed
        // untried keeps the walk from repeating them.
        range.size = range.end() - end;
        range.pos = end;
        return true;
    }
    ended_ = true;
    return false;
}
