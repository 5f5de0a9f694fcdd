#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

class Rescue;

// Runs a rescue on a thread of its own, step after step, until it is done or asked to stop.
// Nobody ever waits on it but its destructor: a read stuck in the kernel cannot be cancelled,
// so a stop takes effect when the read under way returns.
class RescueThread
{
public:
    // Called on the worker after every step; for tests that show every step.
    using StepHook = std::function<void()>;

    RescueThread() = default;
    ~RescueThread();
    RescueThread(const RescueThread&) = delete;
    RescueThread& operator=(const RescueThread&) = delete;

    // Starts the worker on an opened rescue: at least one step, then steps until the rescue is
    // done or a stop was asked for, then the rescue's finish(). An error raised on the way
    // closes the rescue's files (saving its map when it can) and is kept for error(). Joins
    // an earlier, ended worker first.
    void start(std::shared_ptr<Rescue> rescue, StepHook afterStep = {});

    // Asks the worker to stop after the step under way.
    void requestStop();

    // True from start() until the worker has ended.
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // The error that ended the rescue, once the worker has ended; null for none.
    std::exception_ptr error() const;

    // Waits for the worker to end.
    void join();

private:
    std::stop_source stop_; // made before the worker starts, so its first step can be stopped
    std::jthread thread_;
    std::atomic<bool> running_ {false};
    std::exception_ptr error_; // written by the worker before running_ turns false
};
