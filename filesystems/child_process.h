#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// What starting ombrix-walk and taking its lines needs, for a walk that runs once
// (runInChild) and for one kept for look after look (KeptWalk) alike.

namespace child_process {

// Closes a file descriptor when it goes out of scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : fd_(fd)
    { }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    // Hands the descriptor over: it is no longer closed here.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

private:
    int fd_;
};

// Throws std::system_error for code, with what as its message.
[[noreturn]] void fail(int code, const std::string& what);

// A descriptor that becomes readable once a stop is asked for through stop (at once when one
// was asked for already), written to by the thread that asks: a poll that waits on it beside
// the child's wakes at once. Throws std::system_error when the system gives no eventfd.
class StopAsked
{
public:
    explicit StopAsked(std::stop_token stop);
    int get() const { return fd_.get(); }

private:
    struct Wake
    {
        int fd;
        void operator()() const noexcept;
    };
    Descriptor fd_;
    std::stop_callback<Wake> onStop_;
};

// Starts ombrix-walk with arguments, told in its environment its parent (this process) and the
// processor time it may use: requests (when not negative) as its standard input and output as
// its standard output, input (when not negative) its descriptor 3, handed (when not negative)
// its descriptor 4, no other descriptor of this process, and every signal as a new program has
// it. Throws std::system_error when it cannot.
pid_t startWalk(const std::vector<std::string>& arguments, std::int64_t processorSeconds,
    int requests, int output, int input, int handed = -1);

// How taking a child's lines ended.
enum class LinesEnd {
    closed, // the child closed its output (it has ended, or is about to)
    answered, // the line endLine came
    timedOut,
    stopped, // through the stop token
    waitFailed, // poll failed; failure says why
};

struct TakenLines
{
    LinesEnd end = LinesEnd::closed;
    bool any = false; // whether any bytes came
    bool leftOver = false; // bytes came after endLine, or a line was cut off by the end
    std::string failure; // why the wait failed
};

// Hands each line read from reading (without its line feed) to takeLine until the child closes
// its output, the line endLine comes (when not empty; not handed on), deadline has passed or a
// stop is asked for through stop (at once, from any thread). A line longer than maxLine bytes is
// handed on in pieces of that size, so that no output makes this process hold more.
TakenLines takeLines(int reading, std::chrono::steady_clock::time_point deadline,
    const std::function<void(std::string_view)>& takeLine, std::stop_token stop,
    std::string_view endLine = {});

// The longest line takeLines holds.
constexpr std::size_t maxLine = std::size_t(1) << 20;

// Kills child with SIGKILL (when kill is set) and waits for it; returns its status as waitpid
// gives it.
int reap(pid_t child, bool kill);

} // namespace child_process
