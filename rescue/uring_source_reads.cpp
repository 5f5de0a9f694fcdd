/*
 * Hands the source's reads and read-aheads to the io_uring queue, with the stop token for the
 * reads that are waited for, and keeps the source's position in step with what came.
 */
#include "uring_source_reads.h"

#include "file_record.h"

#include <cstring>

SourceRead UringSourceReads::readWhole(std::int64_t begin, std::int64_t count, std::int64_t unit)
{
    const UringReads::Read read = queue_->read(source_.descriptor(), count, begin, unit, stop_);
    // A read left behind has no bytes to hand on, and the source's position stays.
    if (read.outcome == UringReads::Outcome::leftBehind)
        return {nullptr, begin, 0, 0, true};
    // As the file layer's block read leaves it: zeros past what came, the position past it.
    std::memset(read.data + read.bytes, 0, static_cast<std::size_t>(count - read.bytes));
    source_.seek(begin + read.bytes);
    return {read.data, begin, read.bytes, read.error};
}

bool UringSourceReads::readsAheadFrom(std::int64_t offset) const
{
    return queue_->readsAheadFrom(source_.descriptor(), offset);
}

void UringSourceReads::readAhead(std::int64_t begin, std::int64_t end, std::int64_t blockSize)
{
    queue_->readAhead(source_.descriptor(), begin, end, blockSize);
}
