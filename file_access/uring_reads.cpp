#include "uring_reads.h"

#include "io_error.h"

#include <liburing.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

// A ring with one read at a time and the buffer the kernel reads into.
struct UringReads::Queue
{
    io_uring ring {};
    bool ringMade = false;
    void* buffer = nullptr;
    std::int64_t capacity = 0;
    std::chrono::steady_clock::time_point submitted {};

    ~Queue()
    {
        if (ringMade)
            io_uring_queue_exit(&ring);
        std::free(buffer);
    }

    // True once the kernel has completed the read under way.
    bool completed()
    {
        io_uring_cqe* done = nullptr;
        if (io_uring_peek_cqe(&ring, &done) != 0 || done == nullptr)
            return false;
        io_uring_cqe_seen(&ring, done);
        return true;
    }
};

namespace {

// The longest read one submission makes; longer ones are made in pieces.
constexpr std::int64_t pieceSize = 1 << 20;
// How often a wait looks whether a stop was asked for.
constexpr long stopCheckNanoseconds = 20'000'000;

// The queues whose reads were left behind. Never destroyed: at exit a read may still be in the
// kernel, writing into one of their buffers.
struct LeftBehind
{
    std::mutex mutex;
    std::vector<std::unique_ptr<UringReads::Queue>> queues; // guarded by mutex

    // Frees the queues whose reads have completed. Caller holds mutex.
    void reap()
    {
        std::erase_if(queues, [](const std::unique_ptr<UringReads::Queue>& queue) {
            return queue->completed();
        });
    }
};

LeftBehind& leftBehind()
{
    static auto* queues = new LeftBehind;
    return *queues;
}

} // namespace

std::unique_ptr<UringReads> UringReads::create(std::string& whyNot)
{
    {
        LeftBehind& kept = leftBehind();
        std::lock_guard lock(kept.mutex);
        kept.reap();
    }
    auto queue = std::make_unique<Queue>();
    const int result = io_uring_queue_init(2, &queue->ring, 0);
    if (result < 0) {
        whyNot = std::strerror(-result);
        return nullptr;
    }
    queue->ringMade = true;
    if (::posix_memalign(&queue->buffer, 4096, pieceSize) != 0) {
        whyNot = std::strerror(ENOMEM);
        return nullptr;
    }
    queue->capacity = pieceSize;
    return std::unique_ptr<UringReads>(new UringReads(std::move(queue)));
}

UringReads::UringReads(std::unique_ptr<Queue> queue)
    : queue_(std::move(queue))
{ }

UringReads::~UringReads() = default;

UringReads::Outcome UringReads::read(int fd, void* buffer, std::int64_t count,
    std::int64_t offset, std::int64_t unit, std::stop_token stop, std::int64_t& bytes, int& error)
{
    if (!queue_) {
        // The last queue was left behind: a new one for what comes next.
        std::string whyNot;
        auto fresh = create(whyNot);
        if (!fresh)
            throw IoError(ENOSYS, "Cannot read through io_uring any more: " + whyNot);
        queue_ = std::move(fresh->queue_);
    }
    auto* into = static_cast<char*>(buffer);
    bytes = 0;
    error = 0;
    while (bytes < count) {
        const std::int64_t asked = std::min(count - bytes, queue_->capacity);
        io_uring_sqe* entry = io_uring_get_sqe(&queue_->ring);
        if (entry == nullptr)
            throw IoError(EBUSY, "Cannot queue a read through io_uring: the queue is full.");
        io_uring_prep_read(entry, fd, queue_->buffer, static_cast<unsigned>(asked),
            static_cast<std::uint64_t>(offset + bytes));
        const int submitted = io_uring_submit(&queue_->ring);
        if (submitted < 0)
            throw IoError(-submitted,
                std::string("Cannot queue a read through io_uring: ") + std::strerror(-submitted));
        queue_->submitted = std::chrono::steady_clock::now();
        int result = 0;
        for (;;) {
            io_uring_cqe* done = nullptr;
            __kernel_timespec wait {0, stopCheckNanoseconds};
            const int waited = io_uring_wait_cqe_timeout(&queue_->ring, &done, &wait);
            if (waited == 0) {
                result = done->res;
                io_uring_cqe_seen(&queue_->ring, done);
                break;
            }
            if (waited != -ETIME && waited != -EINTR)
                throw IoError(-waited,
                    std::string("Cannot wait for a read through io_uring: ")
                        + std::strerror(-waited));
            if (stop.stop_requested()) {
                LeftBehind& kept = leftBehind();
                std::lock_guard lock(kept.mutex);
                kept.queues.push_back(std::move(queue_));
                return Outcome::leftBehind;
            }
        }
        if (result < 0) {
            error = -result;
            return Outcome::failed;
        }
        if (result == 0)
            break;
        std::memcpy(into + bytes, queue_->buffer, static_cast<std::size_t>(result));
        bytes += result;
        // A direct read short of whole units met the end of a file; asking again there would
        // be a request the kernel refuses.
        if (unit > 1 && result % unit != 0)
            break;
    }
    return Outcome::read;
}

std::optional<std::chrono::steady_clock::duration> UringReads::oldestLeftBehind()
{
    LeftBehind& kept = leftBehind();
    std::lock_guard lock(kept.mutex);
    kept.reap();
    if (kept.queues.empty())
        return std::nullopt;
    auto oldest = kept.queues.front()->submitted;
    for (const auto& queue : kept.queues)
        oldest = std::min(oldest, queue->submitted);
    return std::chrono::steady_clock::now() - oldest;
}
