#pragma once

#include "source_reads.h"
#include "uring_reads.h"

#include <memory>
#include <stop_token>

// The source's reads through io_uring (UringReads): the bytes stay in the queue's buffers, from
// which the copy is written; a stop leaves a read the kernel holds behind; blocks along a run
// are read ahead.
class UringSourceReads final : public SourceReads
{
public:
    UringSourceReads(FileRecord& source, std::unique_ptr<UringReads> queue, std::int64_t blockSize,
        std::int64_t sectorSize, std::stop_token stop)
        : SourceReads(source, blockSize, sectorSize)
        , queue_(std::move(queue))
        , stop_(std::move(stop))
    { }

    bool leavesHungReadsBehind() const override { return true; }
    bool readsAhead() const override { return true; }
    bool readsAheadFrom(std::int64_t offset) const override;
    void readAhead(std::int64_t begin, std::int64_t end, std::int64_t blockSize) override;
    bool readsUnderWay() override { return queue_->readsUnderWay(); }

private:
    SourceRead readWhole(std::int64_t begin, std::int64_t count, std::int64_t unit) override;

    std::unique_ptr<UringReads> queue_;
    std::stop_token stop_;
};
