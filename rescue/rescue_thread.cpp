#include "rescue_thread.h"

#include "rescue.h"

#include <stdexcept>
#include <string>

#include <stdexcept>
#include <string>

RescueThread::~RescueThread()
{
    requestStop();
    join();
}

void RescueThread::start(std::shared_ptr<Rescue> rescue, StepHook afterStep)
{
    join();
    error_ = nullptr;
    running_.store(true, std::memory_order_release);
    stop_ = std::stop_source();
    thread_ = std::jthread([this, rescue = std::move(rescue), afterStep = std::move(afterStep),
                               stop = stop_.get_token()] {
        try {
            bool more;
            do {
                more = rescue->step();
                if (afterStep)
                    afterStep();
            } while (more && !stop.stop_requested());
            rescue->finish();
        } catch (const std::exception& raised) {
            // A map that could not be saved either is told in the same report.
            const std::string mapNotSaved = rescue->closeAfterError();
            error_ = mapNotSaved.empty() ? std::current_exception()
                                         : std::make_exception_ptr(std::runtime_error(
                                             std::string(raised.what()) + " " + mapNotSaved));
        } catch (...) {
            error_ = std::current_exception();
            rescue->closeAfterError();
        }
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

void RescueThread::join()
{
    if (thread_.joinable())
        thread_.join();
}
