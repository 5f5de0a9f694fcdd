#pragma once

#include <chrono>
#include <cstdint>

// The percentage of the source's whole blocks that lies behind blockNumber; above 100 when the
// position passed the last whole block. A source shorter than one block (no whole block) is
// 100 once it has been read. Raises std::overflow_error when blockNumber × 100 is out of range.
std::int64_t percentDone(std::int64_t blockNumber, std::int64_t totalBlocks);

// Says when an interval has passed since the last time it said so. Used to paint progress at
// most once a screen frame and to let the window handle events about once a millisecond,
// whatever the block size.
class Pacer
{
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(Clock::duration interval)
        : interval_(interval)
    { }

    // True, and starts a new interval, when interval has passed since the last true (or since
    // restart); always true for a zero interval.
    bool due()
    {
        const auto now = Clock::now();
        if (now - last_ < interval_)
            return false;
        last_ = now;
        return true;
    }

    void restart() { last_ = Clock::now(); }

    Clock::duration interval() const { return interval_; }
    void setInterval(Clock::duration interval) { interval_ = interval; }

private:
    Clock::duration interval_;
    Clock::time_point last_ {};
};
