#include "uring_reads.h"

#include "io_error.h"

#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// How often a wait looks whether a stop was asked for, where the ring cannot poll for the stop.
constexpr long stopCheckNanoseconds = 20'000'000;
// The completion of the poll for a stop (liburing's own timeouts take the value above it).
constexpr std::uint64_t stopPollData = ~std::uint64_t {0} - 1;
// Each read's buffer starts on a page, as direct reads want it.
constexpr std::int64_t page = 4096;

std::int64_t roundUpTo(std::int64_t value, std::int64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

} // namespace

// A ring, the buffers the kernel reads into (one per read under way), and the run read ahead.
struct UringReads::Queue
{
    struct Slot
    {
        enum class State {
            free,
            ahead, // read ahead along the run, not taken yet
            taken, // the caller's, until its next read
            dropped, // read ahead and no longer wanted; free once the kernel is done with it
        };
        State state = State::free;
        bool inFlight = false; // submitted, its completion not seen yet
        int fd = -1;
        std::int64_t offset = 0;
        std::int64_t count = 0;
        int result = 0; // of the last completion: bytes, or minus the system's code
        std::chrono::steady_clock::time_point submitted {};
    };

    io_uring ring {};
    bool ringMade = false;
    bool registered = false; // the buffers are the ring's fixed buffer 0
    std::byte* buffers = nullptr;
    std::int64_t stride = 0; // bytes from one slot's buffer to the next
    std::vector<Slot> slots;
    int inFlight = 0;
    int prepared = 0; // reads queued in the ring and not yet submitted
    int taken = -1; // the slot whose bytes the caller holds
    int stopFd = -1; // an eventfd that a stop makes readable; -1 where there is none
    bool stopPollable = true; // false once the ring refused to poll it
    bool stopPolled = false; // the ring's poll for it is under way

    // The run read ahead: the blocks from runNext (not submitted yet) to runEnd.
    int runFd = -1;
    std::int64_t runNext = 0;
    std::int64_t runEnd = 0;
    std::int64_t runBlock = 0;
    std::deque<int> ahead; // slots read ahead, in the run's order

    ~Queue()
    {
        if (ringMade)
            io_uring_queue_exit(&ring);
        if (stopFd >= 0)
            ::close(stopFd);
        std::free(buffers);
    }

    std::byte* bufferOf(int slot) { return buffers + slot * stride; }

    // Takes in every completion the kernel has posted, without waiting.
    void reap()
    {
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* done = nullptr;
        io_uring_for_each_cqe(&ring, head, done)
        {
            ++seen;
            const std::uint64_t data = io_uring_cqe_get_data64(done);
            if (data == stopPollData) {
                stopPolled = false;
                // Where the ring cannot poll it, waits look for a stop now and then instead.
                if (done->res < 0)
                    stopPollable = false;
                continue;
            }
            const auto index = static_cast<std::size_t>(data);
            if (index >= slots.size())
                continue; // a wait's own timeout, where the kernel lacks timed waits
            Slot& slot = slots[index];
            slot.inFlight = false;
            slot.result = done->res;
            --inFlight;
            if (slot.state == Slot::State::dropped)
                slot.state = Slot::State::free;
        }
        io_uring_cq_advance(&ring, seen);
    }

    // True once the kernel has completed every read under way.
    bool completed()
    {
        reap();
        return inFlight == 0;
    }

    std::chrono::steady_clock::time_point oldestSubmitted() const
    {
        auto oldest = std::chrono::steady_clock::time_point::max();
        for (const Slot& slot : slots) {
            if (slot.inFlight)
                oldest = std::min(oldest, slot.submitted);
        }
        return oldest;
    }

    int freeSlot() const
    {
        for (std::size_t index = 0; index < slots.size(); ++index) {
            if (slots[index].state == Slot::State::free)
                return static_cast<int>(index);
        }
        return -1;
    }

    int freeCount() const
    {
        return static_cast<int>(std::count_if(slots.begin(), slots.end(),
            [](const Slot& slot) { return slot.state == Slot::State::free; }));
    }

    // Queues a read of count bytes at offset of fd into the slot's buffer from byte at on.
    void prepare(int index, int fd, std::int64_t offset, std::int64_t count, std::int64_t at)
    {
        io_uring_sqe* entry = io_uring_get_sqe(&ring);
        if (entry == nullptr) {
            submit();
            entry = io_uring_get_sqe(&ring);
        }
        if (entry == nullptr)
            throw IoError(EBUSY, "Cannot queue a read through io_uring: the queue is full.");
        std::byte* into = bufferOf(index) + at;
        const auto length = static_cast<unsigned>(count);
        const auto from = static_cast<std::uint64_t>(offset);
        if (registered)
            io_uring_prep_read_fixed(entry, fd, into, length, from, 0);
        else
            io_uring_prep_read(entry, fd, into, length, from);
        io_uring_sqe_set_data64(entry, static_cast<std::uint64_t>(index));
        Slot& slot = slots[static_cast<std::size_t>(index)];
        slot.inFlight = true;
        slot.submitted = std::chrono::steady_clock::now();
        ++inFlight;
        ++prepared;
    }

    // Hands the queued reads to the kernel in one call.
    void submit()
    {
        if (prepared == 0)
            return;
        const int submitted = io_uring_submit(&ring);
        if (submitted < 0)
            throw IoError(-submitted,
                std::string("Cannot queue a read through io_uring: ") + std::strerror(-submitted));
        prepared = 0;
    }

    // Waits for the next completion; false when a stop was asked for first. The ring polls
    // the stop's eventfd, which a stop makes readable, so the wait sleeps until a read
    // completes or a stop comes; where it cannot, the wait wakes now and then to look.
    bool awaitCompletion(const std::stop_token& stop)
    {
        const int before = inFlight;
        if (before == 0)
            return true;
        if (stopFd >= 0 && stopPollable && !stopPolled) {
            io_uring_sqe* entry = io_uring_get_sqe(&ring);
            if (entry != nullptr) {
                io_uring_prep_poll_add(entry, stopFd, POLLIN);
                io_uring_sqe_set_data64(entry, stopPollData);
                ++prepared;
                stopPolled = true;
                submit();
            }
        }
        const std::stop_callback wake(stop, [fd = stopFd] {
            if (fd >= 0)
                (void)::eventfd_write(fd, 1);
        });
        for (;;) {
            io_uring_cqe* done = nullptr;
            __kernel_timespec wait {0, stopCheckNanoseconds};
            const int waited = stopPolled ? io_uring_wait_cqe(&ring, &done)
                                          : io_uring_wait_cqe_timeout(&ring, &done, &wait);
            if (waited == 0) {
                reap();
                if (inFlight < before)
                    return true;
            } else if (waited != -ETIME && waited != -EINTR) {
                throw IoError(-waited,
                    std::string("Cannot wait for a read through io_uring: ")
                        + std::strerror(-waited));
            }
            if (stop.stop_requested())
                return false;
        }
    }

    // The reads ahead are no longer wanted: those the kernel still holds are let go when it
    // is done with them.
    void dropAhead()
    {
        for (int index : ahead) {
            Slot& slot = slots[static_cast<std::size_t>(index)];
            slot.state = slot.inFlight ? Slot::State::dropped : Slot::State::free;
        }
        ahead.clear();
        runFd = -1;
    }

    // Where the run's next block to be taken starts.
    std::int64_t nextTaken() const
    {
        return ahead.empty() ? runNext : slots[static_cast<std::size_t>(ahead.front())].offset;
    }

    // Queues reads of the run's next blocks; with many slots (small blocks) in batches, only
    // once half of them are free or none is read ahead any more, so that one system call
    // submits several.
    void refill()
    {
        if (runFd < 0 || runNext >= runEnd)
            return;
        const int free = freeCount();
        const auto room = static_cast<int>(slots.size());
        if (free == 0 || (!ahead.empty() && room >= 8 && 2 * free < room))
            return;
        const std::int64_t capacity = stride;
        for (int index = freeSlot(); index >= 0 && runNext < runEnd; index = freeSlot()) {
            const std::int64_t blockEnd = std::min(roundUpTo(runNext + 1, runBlock), runEnd);
            if (blockEnd - runNext > capacity) {
                runNext = runEnd;
                break;
            }
            Slot& slot = slots[static_cast<std::size_t>(index)];
            slot.state = Slot::State::ahead;
            slot.fd = runFd;
            slot.offset = runNext;
            slot.count = blockEnd - runNext;
            prepare(index, runFd, slot.offset, slot.count, 0);
            ahead.push_back(index);
            runNext = blockEnd;
        }
    }
};

namespace {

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

std::unique_ptr<UringReads> UringReads::create(
    std::string& whyNot, std::int64_t capacity, int slots)
{
    {
        LeftBehind& kept = leftBehind();
        std::lock_guard lock(kept.mutex);
        kept.reap();
    }
    slots = std::max(slots, 1);
    auto queue = std::make_unique<Queue>();
    // Entries for the reads under way, the poll for a stop, and a timed wait on an old kernel.
    const int result = io_uring_queue_init(static_cast<unsigned>(slots + 2), &queue->ring, 0);
    if (result < 0) {
        whyNot = std::strerror(-result);
        return nullptr;
    }
    queue->ringMade = true;
    queue->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    queue->stride = roundUpTo(std::max<std::int64_t>(capacity, 1), page);
    const auto bytes = static_cast<std::size_t>(queue->stride * slots);
    void* buffers = nullptr;
    if (::posix_memalign(&buffers, page, bytes) != 0) {
        whyNot = std::strerror(ENOMEM);
        return nullptr;
    }
    queue->buffers = static_cast<std::byte*>(buffers);
    queue->slots.resize(static_cast<std::size_t>(slots));
    // Fixed buffers spare the kernel mapping the buffer at each read; where the locked-memory
    // limit refuses them, the reads go into the same buffers as plain ones.
    iovec whole {buffers, bytes};
    queue->registered = io_uring_register_buffers(&queue->ring, &whole, 1) == 0;
    auto reads = std::unique_ptr<UringReads>(new UringReads(std::move(queue)));
    reads->capacity_ = capacity;
    reads->slots_ = slots;
    return reads;
}

UringReads::UringReads(std::unique_ptr<Queue> queue)
    : queue_(std::move(queue))
{ }

UringReads::~UringReads()
{
    if (queue_ && !queue_->completed())
        leaveBehind();
}

void UringReads::leaveBehind()
{
    LeftBehind& kept = leftBehind();
    std::lock_guard lock(kept.mutex);
    kept.queues.push_back(std::move(queue_));
}

bool UringReads::readsUnderWay()
{
    return queue_ && !queue_->completed();
}

UringReads::Read UringReads::read(
    int fd, std::int64_t count, std::int64_t offset, std::int64_t unit, std::stop_token stop)
{
    Read done;
    if (count > capacity_)
        throw IoError(EINVAL,
            "Cannot read " + std::to_string(count) + " bytes through io_uring at once: its "
                + "buffers hold " + std::to_string(capacity_) + ".");
    if (!queue_) {
        // The last queue was left behind: a new one for what comes next.
        std::string whyNot;
        auto fresh = create(whyNot, capacity_, slots_);
        if (!fresh)
            throw IoError(ENOSYS, "Cannot read through io_uring any more: " + whyNot);
        queue_ = std::move(fresh->queue_);
    }
    Queue& queue = *queue_;
    using State = Queue::Slot::State;
    if (queue.taken >= 0)
        queue.slots[static_cast<std::size_t>(queue.taken)].state = State::free;
    queue.taken = -1;
    queue.reap();
    int index = -1;
    if (!queue.ahead.empty()) {
        const Queue::Slot& first = queue.slots[static_cast<std::size_t>(queue.ahead.front())];
        if (first.fd == fd && first.offset == offset && first.count == count) {
            index = queue.ahead.front();
            queue.ahead.pop_front();
        } else {
            queue.dropAhead();
        }
    } else if (queue.runFd >= 0 && (queue.runFd != fd || queue.runNext != offset)) {
        queue.dropAhead();
    }
    if (index < 0) {
        // Reads ahead that were dropped may hold every slot until the kernel is done with them.
        while ((index = queue.freeSlot()) < 0) {
            queue.submit();
            if (!queue.awaitCompletion(stop)) {
                leaveBehind();
                return {Outcome::leftBehind};
            }
        }
        queue.slots[static_cast<std::size_t>(index)].fd = fd;
        queue.slots[static_cast<std::size_t>(index)].offset = offset;
        queue.slots[static_cast<std::size_t>(index)].count = count;
        queue.prepare(index, fd, offset, count, 0);
        if (queue.runFd == fd && queue.runNext == offset)
            queue.runNext = std::min(queue.runEnd, offset + count);
    }
    queue.slots[static_cast<std::size_t>(index)].state = State::taken;
    queue.taken = index;
    queue.refill();
    queue.submit();
    Queue::Slot& slot = queue.slots[static_cast<std::size_t>(index)];
    for (;;) {
        while (slot.inFlight) {
            if (!queue.awaitCompletion(stop)) {
                leaveBehind();
                return {Outcome::leftBehind};
            }
        }
        const int result = slot.result;
        if (result < 0) {
            done.error = -result;
            break;
        }
        if (result == 0)
            break;
        done.bytes += result;
        // A direct read short of whole units met the end of a file; asking again there would
        // be a request the kernel refuses.
        if (done.bytes >= count || (unit > 1 && result % unit != 0))
            break;
        queue.prepare(index, fd, offset + done.bytes, count - done.bytes, done.bytes);
        queue.submit();
    }
    done.data = queue.bufferOf(index);
    // Reads ahead of a failing area would reach a disk merged with their neighbours into
    // requests that one bad sector fails whole: after a failure the run ends.
    if (done.error != 0) {
        queue.dropAhead();
        done.outcome = Outcome::failed;
    }
    return done;
}

void UringReads::readAhead(int fd, std::int64_t begin, std::int64_t end, std::int64_t blockSize)
{
    if (!queue_ || blockSize <= 0 || begin >= end)
        return;
    Queue& queue = *queue_;
    const bool goesOn = queue.runFd == fd && queue.runBlock == blockSize && queue.runEnd == end
        && queue.nextTaken() == begin;
    if (!goesOn) {
        queue.dropAhead();
        queue.runFd = fd;
        queue.runNext = begin;
        queue.runEnd = end;
        queue.runBlock = blockSize;
    }
    queue.refill();
    queue.submit();
}

bool UringReads::readsAheadFrom(int fd, std::int64_t offset) const
{
    return queue_ && queue_->runFd == fd && queue_->nextTaken() == offset
        && (queue_->runNext < queue_->runEnd || !queue_->ahead.empty());
}

std::optional<std::chrono::steady_clock::duration> UringReads::oldestLeftBehind()
{
    LeftBehind& kept = leftBehind();
    std::lock_guard lock(kept.mutex);
    kept.reap();
    if (kept.queues.empty())
        return std::nullopt;
    auto oldest = kept.queues.front()->oldestSubmitted();
    for (const auto& queue : kept.queues)
        oldest = std::min(oldest, queue->oldestSubmitted());
    return std::chrono::steady_clock::now() - oldest;
}
