/*
 * Runs a helper program as a child process and reads what it prints. startWalk spawns it with a
 * fixed layout of descriptors, takeLines splits its output into lines and hands them to a callback
 * until an end line, the end of the output, a deadline or a stop, and reap collects its exit
 * status. The pid from startWalk has to reach reap in the end, or the ended child stays a zombie.
 * A stop token becomes a readable descriptor through StopAsked, so that one poll waits for output
 * and stop alike.
 */
#include "child_process.h"

#include "child_walk.h"
#include "interrupted_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace child_process {

namespace {

// This process's environment with settings (NAME=value) in place of any of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings)
{
    std::vector<std::string> all;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view line = *entry;
        // The names are compared with their "=", so a setting "AB=1" replaces "AB=2" but leaves
        // "A=2" alone. An entry without "=" gives an empty prefix, as npos + 1 wraps to 0, and is
        // kept.
        const bool replaced
            = std::any_of(settings.begin(), settings.end(), [&](const std::string& setting) {
                  return line.substr(0, line.find('=') + 1)
                      == std::string_view(setting).substr(0, setting.find('=') + 1);
              });
        if (!replaced)
            all.emplace_back(line);
    }
    all.insert(all.end(), settings.begin(), settings.end());
    return all;
}

} // namespace

void Descriptor::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Forgetting the number makes a second close do nothing, rather than close a descriptor that
    // has since been given the same number.
    fd_ = -1;
}

void fail(int code, const std::string& what)
{
    throw std::system_error(code, std::generic_category(), what);
}

namespace {

int newEventFd()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        fail(errno, "Cannot make a way to stop the walk");
    return fd;
}

} // namespace

// The callback holds the bare descriptor number, so the eventfd must exist before it is
// registered: with a stop already asked for, the callback runs right here in the constructor.
StopAsked::StopAsked(std::stop_token stop)
    : fd_(newEventFd())
    , onStop_(stop, Wake {fd_.get()})
{ }

void StopAsked::Wake::operator()() const noexcept
{
    // An eventfd takes writes of eight bytes. Nothing here reads the counter back, so the
    // descriptor stays readable after the stop.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(fd, &one, sizeof one);
}

// A negative requests, input or handed means there is none. The child sees requests as 0, output
// as 1, input as 3 and handed as 4; its descriptor 2 stays this process's own.
pid_t startWalk(const std::vector<std::string>& arguments, std::int64_t processorSeconds,
    int requests, int output, int input, int handed)
{
    const std::string program = walkProgram();
    const std::string parent = std::string(walkParentVariable) + "=" + std::to_string(::getpid());
    const std::string seconds
        = std::string(walkProcessorSecondsVariable) + "=" + std::to_string(processorSeconds);
    const std::vector<std::string> environment = environmentWith({parent, seconds});

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (requests >= 0)
        posix_spawn_file_actions_adddup2(&actions, requests, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    // Descriptor 3 is the input's place even without one, so that a handed descriptor is
    // always 4.
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 3);
    else if (handed >= 0)
        posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_RDONLY, 0);
    if (handed >= 0)
        posix_spawn_file_actions_adddup2(&actions, handed, 4);
    // Closes everything above the last place in use: from 5 with a handed descriptor, from 4 with
    // only an input, from 3 with neither.
    posix_spawn_file_actions_addclosefrom_np(&actions, handed >= 0 ? 5 : input >= 0 ? 4 : 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals would otherwise pass through exec to the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv and envp only point into program, arguments and environment, which therefore have to
    // live until the spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    pid_t child = -1;
    const int error
        = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code rather than setting errno.
    if (error != 0)
        fail(error, "Cannot start the walk program \"" + program + "\"");
    return child;
}

TakenLines takeLines(int reading, std::chrono::steady_clock::time_point deadline,
    const std::function<void(std::string_view)>& takeLine, std::stop_token stop,
    std::string_view endLine)
{
    using Clock = std::chrono::steady_clock;
    TakenLines taken;
    if (stop.stop_requested()) {
        taken.end = LinesEnd::stopped;
        return taken;
    }
    const StopAsked stopAsked(stop);

    std::string pending;
    char buffer[65536];
    for (;;) {
        // The deadline covers the whole call, not each line. The cast drops fractions, so under
        // one millisecond left counts as timed out.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            taken.end = LinesEnd::timedOut;
            break;
        }
        pollfd waiting[2] {{reading, POLLIN, 0}, {stopAsked.get(), POLLIN, 0}};
        // Each wait lasts a second at most, which also keeps the count within int; with 2.5
        // seconds left and no output, the loop polls about three times.
        const int ready
            = ::poll(waiting, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            taken.end = LinesEnd::waitFailed;
            taken.failure = std::strerror(errno);
            break;
        }
        if (stop.stop_requested()) {
            taken.end = LinesEnd::stopped;
            break;
        }
        if (ready <= 0 || waiting[0].revents == 0)
            continue;
        const ssize_t got
            = retryInterrupted([&] { return ::read(reading, buffer, sizeof buffer); });
        if (got <= 0) {
            // The child has ended (or the pipe failed, which ends it too).
            taken.end = LinesEnd::closed;
            taken.leftOver = !pending.empty();
            break;
        }
        taken.any = true;
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        bool answered = false;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            // The view points into pending, which is erased below: takeLine must copy what it
            // wants to keep.
            const std::string_view line = std::string_view(pending).substr(start, end - start);
            if (!endLine.empty() && line == endLine) {
                answered = true;
                start = end + 1;
                break;
            }
            takeLine(line);
        }
        pending.erase(0, start);
        if (answered) {
            taken.end = LinesEnd::answered;
            // With "END" as endLine, "a\nEND\nb" hands over "a", then ends as answered with "b"
            // left over.
            taken.leftOver = !pending.empty();
            break;
        }
        // Keeps a line without an end from growing pending: 2.5 times maxLine goes out as two
        // pieces, and the last half waits for more.
        for (; pending.size() >= maxLine; pending.erase(0, maxLine))
            takeLine(std::string_view(pending).substr(0, maxLine));
    }
    return taken;
}

// Blocks until the child has ended, however long that takes without kill. The result is the raw
// wait status, to be read with WIFEXITED and the like.
int reap(pid_t child, bool kill)
{
    if (kill)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

} // namespace child_process
