/*
 * Chooses how a rescue reads its source and fits each request to the units the source can
 * transfer. Opening tries io_uring first when it is wanted and falls back to pread. After that, a
 * read widens the request to whole units, lets the chosen kind fetch it, and cuts the result back
 * to the bytes asked for.
 */
#include "source_reads.h"

#include "file_record.h"
#include "pread_source_reads.h"
#include "stage.h"
#include "uring_source_reads.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

namespace {

bool uringRefusedByEnvironment()
{
    const char* noUring = std::getenv("OMBRIX_NO_IO_URING");
    return noUring && *noUring && std::string_view(noUring) != "0";
}

} // namespace

SourceReads::Opened SourceReads::open(FileRecord& source, std::byte* buffer, std::int64_t blockSize,
    std::int64_t sectorSize, bool throughUring, std::stop_token stop)
{
    Opened opened;
    if (throughUring && !uringRefusedByEnvironment()) {
        // Room for the largest read (a block, a sector of the sector passes, a sample of the
        // check before a resume) with the sectors around it that direct reads take whole; and
        // for about half a megabyte of blocks read ahead, at least two.
        const std::int64_t unit = source.transferUnit();
        const std::int64_t largest = std::max<std::int64_t>({blockSize, sectorSize, 4096});
        constexpr std::int64_t readAheadBytes = 512 * 1024;
        // One slot more than the blocks read ahead: blocks of 102400 bytes give 5 + 1 slots, while
        // blocks of 1 MiB give 0, raised to 2, and so 3 slots.
        const int slots
            = 1 + static_cast<int>(std::clamp<std::int64_t>(readAheadBytes / blockSize, 2, 32));
        std::string whyNot;
        if (auto queue = UringReads::create(whyNot, roundUp(largest, unit) + 2 * unit, slots)) {
            opened.reads = std::make_unique<UringSourceReads>(
                source, std::move(queue), blockSize, sectorSize, std::move(stop));
            return opened;
        }
        static std::atomic<bool> refusalSaid {false};
        // The exchange lets just one caller see false, even when several rescues open at once on
        // different threads.
        if (!refusalSaid.exchange(true))
            opened.note = "The source is read through pread: the system refuses io_uring (" + whyNot
                + "), so a read that hangs in the kernel holds a stop until it returns.";
    }
    opened.reads = std::make_unique<PreadSourceReads>(source, buffer, blockSize, sectorSize);
    return opened;
}

SourceRead SourceReads::read(std::int64_t offset, std::int64_t length)
{
    const std::int64_t unit = source_.transferUnit();
    // With units of 512, 100 bytes at 1000 are read as 512 to 1536.
    const std::int64_t begin = offset / unit * unit;
    const std::int64_t end = roundUp(offset + length, unit);
    source_.seek(begin);
    SourceRead read = readWhole(begin, end - begin, unit);
    // Returned before the shift below, since data is null here.
    if (read.leftBehind)
        return read;
    const std::int64_t lead = offset - begin;
    read.data += lead;
    read.offset = offset;
    // The lead does not count as delivered: in that example it is 488 bytes, so 300 delivered give
    // 0 and the full 1024 give 536, cut to 100.
    read.delivered = std::clamp<std::int64_t>(read.delivered - lead, 0, length);
    return read;
}

void SourceReads::readDirectAfterAFailure()
{
    if (directTried_ || source_.isDirect())
        return;
    // Set before the block size is looked at, so the choice is made once, whichever way it goes.
    directTried_ = true;
    if (blockSize_ % sectorSize_ != 0)
        return;
    source_.readDirectFromNow();
}
