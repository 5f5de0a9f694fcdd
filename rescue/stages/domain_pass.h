#pragma once

#include "domain.h"
#include "stage.h"

#include <memory>
#include <vector>

// A domain before the rest: what leads it first (the filesystems' structures, for the used
// space), then all of it, each in order, block by block at the user's block size, skipping what
// is tried. A domain not known has nothing here. kind names it: the used space, the files chosen
// first.
class DomainPass final : public Stage
{
public:
    DomainPass(RescueStage kind, std::shared_ptr<const Domain> domain)
        : Stage(kind, RescuePhase::copying)
        , domain_(std::move(domain))
    { }

    void begin(const StageReads& reads) override;
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap&) const override { return !ended_; }
    std::int64_t bytesLeft(const RescueMap&) const override { return left_; }

private:
    std::shared_ptr<const Domain> domain_;
    std::vector<ByteRange> walk_; // the lead, then the whole domain
    std::size_t next_ = 0;
    std::int64_t left_ = 0; // not tried bytes of the domain, as counted at the start
    bool ended_ = false;
};
