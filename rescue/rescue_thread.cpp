#include "rescue_thread.h"

RescueThread::~RescueThread()
{
    requestStop();
    join();
}

void RescueThread::start(const Rescue::Settings& settings, StepHook afterStep, EndHook atEnd)
{
    join();
    error_ = nullptr;
    rescue_ = std::make_shared<Rescue>();
    running_.store(true, std::memory_order_release);
    // A stop request can't be withdrawn, so a reused source could stop the new run at once.
    stop_ = std::stop_source();
    // The captured shared_ptr keeps the Rescue alive for a detached thread after rescue_ is
    // replaced.
    thread_ = std::jthread([this, settings, rescue = rescue_, afterStep = std::move(afterStep),
                               atEnd = std::move(atEnd), stop = stop_.get_token()] {
        RunHooks hooks;
        hooks.afterStep = afterStep;
        error_ = runRescue(*rescue, settings, stop, hooks);
        if (!error_ && atEnd && !stop.stop_requested() && rescue->snapshot().opened)
            atEnd(*rescue, stop);
        leftAReadBehind_ = rescue->leftAReadBehind();
        running_.store(false, std::memory_order_release);
    });
}

void RescueThread::requestStop()
{
    stop_.request_stop();
}

std::exception_ptr RescueThread::error() const
{
    return isRunning() ? nullptr : error_;
}

// Detaches only once running_ is false, when the worker no longer touches this object's members.
void RescueThread::join()
{
    if (!thread_.joinable())
        return;
    // A thread that submitted a read through io_uring waits for it as it exits, in the
    // kernel; its work is done, and nobody waits for that.
    if (!isRunning() && leftAReadBehind_)
        thread_.detach();
    else
        thread_.join();
}

RescueSnapshot RescueThread::snapshot() const
{
    return rescue_ ? rescue_->snapshot() : RescueSnapshot {};
}

void RescueThread::requestPicture()
{
    if (rescue_)
        rescue_->requestMap();
}

std::optional<MapPicture> RescueThread::takePicture()
{
    return rescue_ ? rescue_->takeMap() : std::nullopt;
}

void RescueThread::requestMapChanges()
{
    if (rescue_)
        rescue_->requestMapChanges();
}

std::optional<MapChanges> RescueThread::takeMapChanges()
{
    if (!rescue_)
        return std::nullopt;
    // The worker has ended: its rescue is the caller's, and so are the changes of its end.
    if (!isRunning())
        rescue_->makeLastMapChanges();
    return rescue_->takeMapChanges();
}

void RescueThread::chooseFirst(std::vector<ByteRange> domain)
{
    if (rescue_)
        rescue_->chooseFirst(std::move(domain));
}
