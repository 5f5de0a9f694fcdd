#pragma once

#include "source_reads.h"

// The source's reads through pread, into the rescue's buffer. A read that hangs in the kernel
// holds the thread, and so a stop, until it returns.
class PreadSourceReads final : public SourceReads
{
public:
    // buffer: room for the largest read with the sectors around it, aligned for direct reads.
    PreadSourceReads(
        FileRecord& source, std::byte* buffer, std::int64_t blockSize, std::int64_t sectorSize)
        : SourceReads(source, blockSize, sectorSize)
        , buffer_(buffer)
    { }

private:
    SourceRead readWhole(std::int64_t begin, std::int64_t count, std::int64_t unit) override;

    std::byte* buffer_;
};
