/*
 * Derives both rates from running byte totals: the current one between the ends of a sliding queue
 * of samples, the average from the sample start() set, which also yields the time left.
 */
#include "rate_meter.h"

#include <cmath>

namespace {
// Spans below this give no rate, which also keeps rateBetween from dividing by zero.
constexpr auto shortest = std::chrono::milliseconds(500);
}

void RateMeter::start(Clock::time_point now, std::int64_t bytes)
{
    first_ = {now, bytes};
    recent_.clear();
    recent_.push_back(first_);
}

void RateMeter::sample(Clock::time_point now, std::int64_t bytes)
{
    recent_.push_back({now, bytes});
    // Keep one sample at or before the window's start, so the rate spans the whole window.
    while (recent_.size() > 2 && now - recent_[1].at >= window_)
        recent_.pop_front();
}

std::optional<double> RateMeter::rateBetween(const Sample& from, const Sample& to)
{
    const auto elapsed = to.at - from.at;
    if (elapsed < shortest)
        return std::nullopt;
    return (to.bytes - from.bytes) / std::chrono::duration<double>(elapsed).count();
}

std::optional<double> RateMeter::currentRate() const
{
    if (recent_.empty())
        return std::nullopt;
    // Right after start() both ends are the same sample, so there is no rate.
    return rateBetween(recent_.front(), recent_.back());
}

std::optional<double> RateMeter::averageRate() const
{
    if (recent_.empty() || recent_.back().bytes <= first_.bytes)
        return std::nullopt;
    return rateBetween(first_, recent_.back());
}

std::optional<std::chrono::seconds> RateMeter::timeLeft(std::int64_t bytesLeft) const
{
    const auto rate = averageRate();
    if (!rate || *rate <= 0)
        return std::nullopt;
    // A negative remainder counts as none; 1000 bytes at 400 a second, 2.5 s, rounds to 3.
    return std::chrono::seconds(std::llround(std::max<std::int64_t>(bytesLeft, 0) / *rate));
}
