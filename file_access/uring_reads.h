#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// Reads of a source through io_uring, so that the one who waits for a read can give up on it.
// A read that hangs in the kernel (a dying disk's error handling can hold one for minutes)
// cannot be cancelled, neither through pread nor through io_uring; but a read submitted through
// io_uring can be left behind, where a thread blocked in pread cannot leave. A queue left
// behind, with its buffer, is kept aside and never reused or freed until the kernel completes
// its read (then reaped by a later call), and the process can end at once meanwhile.
class UringReads
{
public:
    // A queue of its own; null, with the reason in whyNot, where the system refuses io_uring
    // (a container's seccomp rules, kernel.io_uring_disabled, an old kernel).
    static std::unique_ptr<UringReads> create(std::string& whyNot);

    ~UringReads();
    UringReads(const UringReads&) = delete;
    UringReads& operator=(const UringReads&) = delete;

    enum class Outcome {
        read, // bytes were read: fewer than count only at the end of the file
        failed, // error is the system's code; bytes were delivered before it
        leftBehind, // a stop was asked for while the kernel held the read
    };

    // Reads up to count bytes at offset of fd into buffer, asking again after a short count
    // (a read that stops at a bad page then fails on it, as with pread), and waits until the
    // read completes or a stop is asked for. On leftBehind, buffer holds nothing of the read
    // under way (the kernel writes into a buffer of the queue's own). Direct reads: offset and
    // count are whole units of unit bytes (1 for reads that are not direct), and a short read
    // that is not whole units met the end of the file. Throws IoError when the queue fails.
    Outcome read(int fd, void* buffer, std::int64_t count, std::int64_t offset,
        std::int64_t unit, std::stop_token stop, std::int64_t& bytes, int& error);

    // How long the oldest read left behind by any queue of this process has been in the
    // kernel; nothing when none is any more.
    static std::optional<std::chrono::steady_clock::duration> oldestLeftBehind();

    struct Queue;

private:
    explicit UringReads(std::unique_ptr<Queue> queue);

    std::unique_ptr<Queue> queue_;
};
