#include "kept_walk.h"

#include "child_process.h"
#include "interrupted_calls.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace child_process;

namespace {

// A request as the kept child reads it: the number of arguments, then each argument, each
// ended by a NUL byte (an argument may be empty; none holds a NUL).
std::string request(const std::vector<std::string>& arguments)
{
    std::string bytes = std::to_string(arguments.size());
    bytes += '\0';
    for (const std::string& argument : arguments) {
        bytes += argument;
        bytes += '\0';
    }
    return bytes;
}

// Sends all of bytes; false when the child cannot take them (it has gone).
bool sendAll(int socket, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = retryInterrupted(
            [&] { return ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL); });
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

KeptWalk::~KeptWalk()
{
    if (child_ > 0)
        end(true);
}

void KeptWalk::start(std::int64_t processorSeconds)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail(errno, "Cannot make a way to talk to the walk");
    Descriptor ours(ends[0]);
    const Descriptor theirs(ends[1]);
    child_ = startWalk({"looks"}, processorSeconds, theirs.get(), theirs.get(), -1);
    socket_ = ours.release();
    startedBy_ = std::this_thread::get_id();
    processorSeconds_ = processorSeconds;
    ++starts_;
}

int KeptWalk::end(bool kill)
{
    ::close(socket_);
    socket_ = -1;
    const int status = reap(child_, kill);
    child_ = -1;
    return status;
}

ChildEnding KeptWalk::run(const std::vector<std::string>& arguments,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine,
    std::stop_token stop)
{
    ChildEnding ending;
    ending.processorSeconds = walk_limits::processorSeconds(timeLimit);
    if (stop.stop_requested()) {
        ending.stopped = true;
        return ending;
    }
    const std::string asked = request(arguments);
    for (int attempt = 0;; ++attempt) {
        // A child started by a thread that has ended is being killed by the kernel; one for
        // another time limit has another processor time.
        if (child_ > 0
            && (startedBy_ != std::this_thread::get_id()
                || processorSeconds_ != ending.processorSeconds))
            end(true);
        if (child_ > 0) {
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                ::close(socket_);
                socket_ = -1;
                child_ = -1;
            }
        }
        if (child_ < 0)
            start(ending.processorSeconds);
        const auto deadline = std::chrono::steady_clock::now() + timeLimit;
        const bool sent = sendAll(socket_, asked);
        TakenLines taken;
        if (sent) {
            try {
                taken = takeLines(socket_, deadline, takeLine, stop, walkAnswerEnd);
            } catch (...) {
                end(true);
                throw;
            }
        }
        if (taken.end == LinesEnd::answered) {
            // What follows an answer is no request's: a child that says it is not trusted with
            // another.
            if (taken.leftOver)
                end(true);
            return ending;
        }
        ending.status = end(!sent || taken.end != LinesEnd::closed);
        if (taken.end == LinesEnd::closed && !taken.any && attempt == 0 && WIFEXITED(ending.status)
            && WEXITSTATUS(ending.status) == 0)
            continue; // it left before it took the request
        ending.timedOut = taken.end == LinesEnd::timedOut;
        ending.stopped = taken.end == LinesEnd::stopped;
        ending.waitFailure = taken.failure;
        return ending;
    }
}
