#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

class FileRecord;

// What one read of the source gave: the bytes asked for at offset, at data, of which the first
// delivered were read and the rest are zeros. error is the system's code when the read failed
// (after delivering those), 0 when it read (fewer bytes only past the end of the source).
// leftBehind: a stop was asked for while the kernel held the read, which is left to it; nothing
// was delivered then and data is null. data holds until the next read.
struct SourceRead
{
    const std::byte* data = nullptr;
    std::int64_t offset = 0;
    std::int64_t delivered = 0;
    int error = 0;
    bool leftBehind = false;

    bool failed() const { return error != 0; }
};

// The reads of a rescue's source, through io_uring (UringSourceReads) or pread
// (PreadSourceReads): the same reads with the same result, but through io_uring a stop never
// waits for a read that hangs in the kernel, and blocks along a run may be read ahead. open()
// chooses between them, the one place that does. Each read is one request of the source,
// so that a failed read is one read that failed.
class SourceReads
{
public:
    // The reads of source open for a rescue (its descriptor stays the source's own), and a
    // sentence for the user when they are not the ones asked for.
    struct Opened
    {
        std::unique_ptr<SourceReads> reads;
        std::string note;
    };

    // Through io_uring when throughUring says so, the environment has no OMBRIX_NO_IO_URING
    // (set to anything but 0: for a kernel whose io_uring misbehaves) and the system allows it;
    // else through pread into buffer, which holds a block of blockSize bytes and the sectors
    // around it. The sentence about a system that refuses io_uring is said once per process.
    // A stop asked for through stop gives up a read the kernel holds, where it can.
    static Opened open(FileRecord& source, std::byte* buffer, std::int64_t blockSize,
        std::int64_t sectorSize, bool throughUring, std::stop_token stop);

    virtual ~SourceReads() = default;
    SourceReads(const SourceReads&) = delete;
    SourceReads& operator=(const SourceReads&) = delete;

    // Reads length bytes at offset (a piece within one block of the block size, or of at most
    // 4096 bytes), as the file layer's block read does: what came before a failure, or all there
    // was, and zeros after. Direct reads take whole sectors, so a piece that is not is read with
    // the sectors around it. The source's position is left past what was read.
    SourceRead read(std::int64_t offset, std::int64_t length);

    // True when a stop gives up a read the kernel holds rather than waiting for it.
    virtual bool leavesHungReadsBehind() const { return false; }

    // True when blocks can be read ahead along a run.
    virtual bool readsAhead() const { return false; }
    // True when reads ahead go along a run whose next block starts at offset.
    virtual bool readsAheadFrom(std::int64_t) const { return false; }
    // Reads ahead [begin, end) in blocks of blockSize, for the reads of those blocks that follow
    // (UringReads::readAhead).
    virtual void readAhead(std::int64_t, std::int64_t, std::int64_t) { }
    // True when reads ahead are still in the kernel: the reads' end leaves them behind.
    virtual bool readsUnderWay() { return false; }

    // A file read through the kernel's cache costs more than one failed read for each bad page
    // read: the kernel reads ahead of what was asked, into the bad area, and tries a page that
    // failed once more itself. Once the source has shown a bad sector it is read directly, as a
    // disk is, so that every read asked for is one read of the source; a healthy file keeps the
    // cache's speed. Blocks that are not whole pages would each be read with the pages around
    // them, every page of the source more than once, so those stay with the cache. For the
    // reader who found a read failed; once.
    void readDirectAfterAFailure();

protected:
    SourceReads(FileRecord& source, std::int64_t blockSize, std::int64_t sectorSize)
        : source_(source)
        , blockSize_(blockSize)
        , sectorSize_(sectorSize)
    { }

    // Reads count bytes at begin, whole units of unit bytes (1 when the reads are not direct),
    // asking again after a short count: a SourceRead of [begin, begin + count). The source's
    // position is at begin, and is left past what was delivered.
    virtual SourceRead readWhole(std::int64_t begin, std::int64_t count, std::int64_t unit) = 0;

    FileRecord& source_;

private:
    std::int64_t blockSize_;
    std::int64_t sectorSize_;
    bool directTried_ = false;
};
