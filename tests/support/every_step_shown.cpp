#include "every_step_shown.h"

#include "tform1.h"

#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace {

// Shared by the worker, which waits in it, and the window's thread, which lets it go.
struct Gate
{
    std::mutex mutex;
    std::condition_variable_any shown;
    std::int64_t done = 0; // steps the worker has made; guarded by mutex
    std::int64_t shownUpTo = 0; // steps the window has shown; guarded by mutex
};

} // namespace

RescueSession::StepHook everyStepShown(TForm1& form)
{
    auto gate = std::make_shared<Gate>();
    TForm1* window = &form;
    // The window's end stops its copy and waits for the worker before it is gone, so the
    // worker never posts to a window that no longer exists.
    return [gate, window](std::stop_token stop) {
        std::unique_lock lock(gate->mutex);
        if (stop.stop_requested())
            return;
        const std::int64_t step = ++gate->done;
        QMetaObject::invokeMethod(
            window,
            [gate, window] {
                // The steps done so far are counted before the window shows where the copy
                // stands, so that no step is let go that it did not show.
                std::int64_t done = 0;
                {
                    std::lock_guard counted(gate->mutex);
                    done = gate->done;
                }
                window->showStep();
                {
                    std::lock_guard counted(gate->mutex);
                    gate->shownUpTo = std::max(gate->shownUpTo, done);
                }
                gate->shown.notify_all();
            },
            Qt::QueuedConnection);
        gate->shown.wait(lock, stop, [&] { return gate->shownUpTo >= step; });
    };
}
