#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// Reads of a source through io_uring, so that the one who waits for a read can give up on it.
// A read that hangs in the kernel (a dying disk's error handling can hold one for minutes)
// cannot be cancelled, neither through pread nor through io_uring; but a read submitted through
// io_uring can be left behind, where a thread blocked in pread cannot leave. A queue left
// behind, with its buffers, is kept aside and never reused or freed until the kernel completes
// its reads (then reaped by a later call), and the process can end at once meanwhile.
//
// The kernel reads into the queue's own buffers (registered with the ring where the system lets
// it), and the caller takes the bytes from there: nothing is copied out. A reader that goes
// through a run of blocks in order may have the queue read ahead along it, several reads under
// way at once and submitted together, while the caller writes the block before.
class UringReads
{
public:
    // A queue of its own for reads of up to capacity bytes, with room for slots reads under way
    // (at least 1); null, with the reason in whyNot, where the system refuses io_uring (a
    // container's seccomp rules, kernel.io_uring_disabled, an old kernel).
    static std::unique_ptr<UringReads> create(
        std::string& whyNot, std::int64_t capacity = std::int64_t {1} << 20, int slots = 1);

    // Reads still under way (read ahead and not taken) are left to the kernel, as on a stop.
    ~UringReads();
    UringReads(const UringReads&) = delete;
    UringReads& operator=(const UringReads&) = delete;

    enum class Outcome {
        read, // bytes were read: fewer than count only at the end of the file
        failed, // error is the system's code; bytes were delivered before it
        leftBehind, // a stop was asked for while the kernel held the read
    };

    // What one read gave. data points at the bytes, in a buffer of the queue's that the caller
    // may change and use until its next call; null on leftBehind. bytes: how many were read
    // (before the failure, on failed). error: the system's code on failed, else 0.
    struct Read
    {
        Outcome outcome = Outcome::read;
        std::byte* data = nullptr;
        std::int64_t bytes = 0;
        int error = 0;
    };

    // Reads up to count bytes (at most the capacity) at offset of fd, asking again after a short
    // count (a read that stops at a bad page then fails on it, as with pread), and waits until
    // the read completes or a stop is asked for. A read ahead of the same piece is taken instead
    // of reading again; any other read drops the reads ahead. Direct reads: offset and count are
    // whole units of unit bytes (1 for reads that are not direct), and a short read that is not
    // whole units met the end of the file. Throws IoError when the queue fails, or for a count
    // beyond its capacity.
    Read read(
        int fd, std::int64_t count, std::int64_t offset, std::int64_t unit, std::stop_token stop);

    // Reads ahead the run [begin, end) of fd in blocks of blockSize (the first one up to the
    // next multiple of blockSize, the last one cut at end), in that order, as many at once as
    // the queue has room for, for the reads of those blocks that follow. Replaces the run
    // before, dropping its reads ahead, unless this one goes on from where that one stands.
    void readAhead(int fd, std::int64_t begin, std::int64_t end, std::int64_t blockSize);

    // True when the queue reads ahead along a run of fd whose next block starts at offset.
    bool readsAheadFrom(int fd, std::int64_t offset) const;

    // True when reads ahead are still in the kernel: destroying the queue leaves them behind.
    bool readsUnderWay();

    // How long the oldest read left behind by any queue of this process has been in the
    // kernel; nothing when none is any more.
    static std::optional<std::chrono::steady_clock::duration> oldestLeftBehind();

    struct Queue;

private:
    explicit UringReads(std::unique_ptr<Queue> queue);

    void leaveBehind();

    std::unique_ptr<Queue> queue_;
    std::int64_t capacity_ = 0;
    int slots_ = 1;
};
