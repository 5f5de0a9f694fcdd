#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

// How fast a copy goes: the current rate over the last few seconds and the average since the
// start, from samples of the bytes read taken now and then (at frame rate by the window).
class RateMeter
{
public:
    using Clock = std::chrono::steady_clock;

    explicit RateMeter(Clock::duration window = std::chrono::seconds(3))
        : window_(window)
    { }

    // Starts measuring anew, bytes having been read before.
    void start(Clock::time_point now, std::int64_t bytes = 0);

    // Notes that bytes in all had been read at now.
    void sample(Clock::time_point now, std::int64_t bytes);

    // Bytes per second over the last few seconds; nothing before half a second of samples.
    std::optional<double> currentRate() const;

    // Bytes per second since the start; nothing before half a second or before any byte.
    std::optional<double> averageRate() const;

    // The time bytesLeft take at the average rate; nothing while the rate is unknown.
    std::optional<std::chrono::seconds> timeLeft(std::int64_t bytesLeft) const;

private:
    struct Sample
    {
        Clock::time_point at;
        std::int64_t bytes;
    };

    static std::optional<double> rateBetween(const Sample& from, const Sample& to);

    Clock::duration window_;
    Sample first_ {};
    std::deque<Sample> recent_;
};
