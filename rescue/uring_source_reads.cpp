/*
 * Serves reads of the source through queue_, passing source_'s descriptor with each request and
 * keeping source_'s position in step with what came.
 */
#include "uring_source_reads.h"

#include "file_record.h"

#include <cstring>

SourceRead UringSourceReads::readWhole(std::int64_t begin, std::int64_t count, std::int64_t unit)
{
    std::byte* data = nullptr;
    std::int64_t got = 0;
    int code = 0;
    const auto outcome
        = queue_->read(source_.descriptor(), count, begin, unit, stop_, data, got, code);
    // Returns before the memset and the seek: this outcome hands out no data and leaves the
    // position alone.
    if (outcome == UringReads::Outcome::leftBehind)
        return {nullptr, begin, 0, 0, true};
    // As the file layer's block read leaves it: zeros past what came, the position past it.
    std::memset(data + got, 0, static_cast<std::size_t>(count - got));
    source_.seek(begin + got);
    // A short read that did not fail carries code 0, so got is what shows it.
    return {data, begin, got, outcome == UringReads::Outcome::failed ? code : 0};
}

bool UringSourceReads::readsAheadFrom(std::int64_t offset) const
{
    return queue_->readsAheadFrom(source_.descriptor(), offset);
}

void UringSourceReads::readAhead(std::int64_t begin, std::int64_t end, std::int64_t blockSize)
{
    queue_->readAhead(source_.descriptor(), begin, end, blockSize);
}
