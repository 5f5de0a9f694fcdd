#pragma once

#include "rescue.h"
#include "run_rescue.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

// A rescue on a thread of its own, and the handle the one who started it holds: the worker
// opens the rescue and runs it (runRescue); the handle offers what may be asked of a running
// rescue from another thread (its snapshot, a stop, a picture of its map) and, once the
// worker has ended, the rescue itself. Nobody ever waits on the worker but join() and the
// destructor: a read stuck in the kernel cannot be cancelled, so a stop takes effect when the
// read under way returns.
class RescueThread
{
public:
    // Called on the worker after every step; for tests that show every step.
    using StepHook = std::function<void()>;
    // Called on the worker once a rescue that opened has ended well and no stop was asked
    // for, before isRunning() turns false: for work on the finished copy that the one who
    // started it must not wait for. A stop asked for meanwhile (a close) comes through the
    // token, so that the work ends at once rather than hold the program's end.
    using EndHook = std::function<void(const Rescue&, std::stop_token)>;

    RescueThread() = default;
    ~RescueThread();
    RescueThread(const RescueThread&) = delete;
    RescueThread& operator=(const RescueThread&) = delete;

    // Starts a worker that opens a new rescue with settings, then steps it until it is done or
    // a stop was asked for, then finishes it. An error on the way (opening included) closes
    // the rescue's files, saving its map when it can, and is kept for error(). Joins an
    // earlier, ended worker first.
    void start(const Rescue::Settings& settings, StepHook afterStep = {}, EndHook atEnd = {});

    // Asks the worker to stop after the step under way (after its first, while it opens).
    void requestStop();

    // True from start() until the worker has ended.
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // The error that ended the rescue, once the worker has ended; null for none.
    std::exception_ptr error() const;

    // Waits for the worker to end; one whose rescue left a read in the kernel is let go once it
    // has done its work, since its thread's exit waits for that read.
    void join();

    // Where the running rescue stands; any thread. Its opened field says when what open()
    // found (resumed(), notes(), ...) may be read through rescue().
    RescueSnapshot snapshot() const;

    // Asks for a picture of the map, which the worker makes between two steps; takePicture()
    // then hands it over once. Any thread.
    void requestPicture();
    std::optional<MapPicture> takePicture();

    // Asks for the map's changes since the last take (MapChanges), which the worker makes
    // between two steps; takeMapChanges() then hands them over once, and once the worker has
    // ended, the last of them. Any thread.
    void requestMapChanges();
    std::optional<MapChanges> takeMapChanges();

    // Hands the running rescue files to read next, through all its stages, as byte ranges of the
    // source (Rescue::chooseFirst); no ranges clear an earlier choice. Any thread; nothing
    // before the first start(). Raises IoError when the rescue has ended and COPY.first.map
    // cannot be written.
    void chooseFirst(std::vector<ByteRange> domain);

    // The rescue: once the worker has ended, all of it; while it runs, only what open() found,
    // and only once snapshot().opened says it has opened. Null before the first start().
    const Rescue* rescue() const { return rescue_.get(); }

private:
    std::shared_ptr<Rescue> rescue_;
    std::stop_source stop_; // made before the worker starts, so a stop while it opens counts
    std::jthread thread_;
    std::atomic<bool> running_ {false};
    std::exception_ptr error_; // written by the worker before running_ turns false
    bool leftAReadBehind_ = false; // likewise
};
