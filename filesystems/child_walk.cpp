#include "child_walk.h"

#include "interrupted_calls.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <stop_token>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

[[noreturn]] void fail(int code, const std::string& what)
{
    throw std::system_error(code, std::generic_category(), what);
}

// A file in memory that holds input, its offset at the start.
int inputFile(const std::string& input)
{
    const int fd = ::memfd_create("ombrix-walk-input", MFD_CLOEXEC);
    if (fd < 0)
        fail(errno, "Cannot hand the walk what it needs");
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t wrote = retryInterrupted(
            [&] { return ::write(fd, input.data() + done, input.size() - done); });
        if (wrote <= 0) {
            const int code = wrote < 0 ? errno : ENOSPC;
            ::close(fd);
            fail(code, "Cannot hand the walk what it needs");
        }
        done += static_cast<size_t>(wrote);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// This process's environment with settings (NAME=value) in place of any of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings)
{
    std::vector<std::string> all;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view line = *entry;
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

// Starts program with arguments and environment: its standard input empty, its standard output
// output, input (when there is any) its descriptor 3, no other descriptor of this process, and
// every signal as a new program has it.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, int output, int input)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, input >= 0 ? 4 : 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    if (error != 0)
        fail(error, "Cannot start the walk program \"" + program + "\"");
    return child;
}

} // namespace

std::vector<std::string> ChildFaults::arguments() const
{
    std::vector<std::string> said;
    if (hangAtStart)
        said.emplace_back("--hang");
    if (crashAtStart)
        said.emplace_back("--crash");
    if (spinAtStart)
        said.emplace_back("--spin");
    if (hoardAtStart)
        said.emplace_back("--hoard");
    if (crashAfterReadPast >= 0) {
        said.emplace_back("--crash-after-read-past");
        said.push_back(std::to_string(crashAfterReadPast));
    }
    return said;
}

ChildFaults ChildFaults::fromArguments(const std::vector<std::string>& arguments)
{
    ChildFaults faults;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--hang")
            faults.hangAtStart = true;
        else if (argument == "--crash")
            faults.crashAtStart = true;
        else if (argument == "--spin")
            faults.spinAtStart = true;
        else if (argument == "--hoard")
            faults.hoardAtStart = true;
        else if (argument == "--crash-after-read-past" && i + 1 < arguments.size()) {
            const std::string& number = arguments[++i];
            const auto [end, error] = std::from_chars(
                number.data(), number.data() + number.size(), faults.crashAfterReadPast);
            if (error != std::errc() || end != number.data() + number.size())
                throw std::invalid_argument("Not an offset: \"" + number + "\".");
        } else
            throw std::invalid_argument("Not an option of the walk: \"" + argument + "\".");
    }
    return faults;
}

std::int64_t walk_limits::processorSeconds(std::chrono::milliseconds timeLimit)
{
    const std::int64_t wholeSeconds = (std::max<std::int64_t>(timeLimit.count(), 0) + 999) / 1000;
    return wholeSeconds + extraProcessorSeconds;
}

std::string ChildEnding::abnormalEnd() const
{
    if (timedOut || stopped || !waitFailure.empty())
        return {};
    // The kernel sends SIGXCPU at the processor time limit, SIGKILL a second later if that did
    // not end it.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return "used all the " + std::to_string(processorSeconds)
            + " s of processor time it may use and was stopped";
    if (WIFSIGNALED(status))
        return "stopped with signal " + std::to_string(WTERMSIG(status)) + " ("
            + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) == walk_limits::outOfMemoryStatus)
        return "needed more than the " + std::to_string(walk_limits::addressSpace >> 30)
            + " GiB of memory it may use and was stopped";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "failed with status " + std::to_string(WEXITSTATUS(status));
    return {};
}

std::string secondsText(std::chrono::milliseconds time)
{
    return std::to_string(time.count() / 1000) + "." + std::to_string(time.count() % 1000 / 100)
        + " s";
}

std::string walkProgram()
{
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (self.empty())
        return OMBRIX_WALK_INSTALLED;
    const std::filesystem::path installed = walkProgramBeside(self);
    // Only a program of this build uses the build's walk program: an installed one never runs a
    // program from wherever it was built. The build folder is named as the build was started,
    // perhaps through a symbolic link, where the kernel names the running program by its real
    // path.
    if (::access(installed.c_str(), X_OK) != 0 && liesWithin(self, OMBRIX_BUILD_DIR)
        && ::access(OMBRIX_WALK_IN_BUILD, X_OK) == 0)
        return OMBRIX_WALK_IN_BUILD;
    return installed;
}

std::filesystem::path walkProgramBeside(const std::filesystem::path& program)
{
    return (program.parent_path() / OMBRIX_WALK_FROM_BINDIR).lexically_normal();
}

bool liesWithin(const std::filesystem::path& file, const std::filesystem::path& folder)
{
    std::error_code failed;
    const std::filesystem::path realFile = std::filesystem::weakly_canonical(file, failed);
    if (failed)
        return false;
    const std::filesystem::path realFolder = std::filesystem::weakly_canonical(folder, failed);
    if (failed)
        return false;
    // A folder named with a slash at its end has an empty last part.
    const std::filesystem::path within
        = realFolder.filename().empty() ? realFolder.parent_path() : realFolder;
    auto [folderAt, fileAt]
        = std::mismatch(within.begin(), within.end(), realFile.begin(), realFile.end());
    return folderAt == within.end() && fileAt != realFile.end();
}

ChildEnding runInChild(const std::vector<std::string>& arguments, const std::string& input,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine,
    std::stop_token stop)
{
    ChildEnding ending;
    ending.processorSeconds = walk_limits::processorSeconds(timeLimit);
    if (stop.stop_requested()) {
        ending.stopped = true;
        return ending;
    }
    const std::string program = walkProgram();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail(errno, "Cannot make a pipe for the walk");
    Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);
    // Written to when a stop is asked for, by the thread that asks: the wait below wakes at once.
    const Descriptor stopAsked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopAsked.get() < 0)
        fail(errno, "Cannot make a way to stop the walk");
    const std::stop_callback onStop(stop, [fd = stopAsked.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(fd, &one, sizeof one);
    });
    const Descriptor given(input.empty() ? -1 : inputFile(input));
    const std::string parent = std::string(walkParentVariable) + "=" + std::to_string(::getpid());
    const std::string seconds
        = std::string(walkProcessorSecondsVariable) + "=" + std::to_string(ending.processorSeconds);
    const std::vector<std::string> environment = environmentWith({parent, seconds});
    const pid_t child = spawn(program, arguments, environment, writing.get(), given.get());
    writing.close();

    bool stopChild = false;
    std::string pending;
    const Clock::time_point deadline = Clock::now() + timeLimit;
    char buffer[65536];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ending.timedOut = true;
            stopChild = true;
            break;
        }
        pollfd waiting[2] {{reading.get(), POLLIN, 0}, {stopAsked.get(), POLLIN, 0}};
        const int ready
            = ::poll(waiting, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            ending.waitFailure = std::strerror(errno);
            stopChild = true;
            break;
        }
        if (stop.stop_requested()) {
            ending.stopped = true;
            stopChild = true;
            break;
        }
        if (ready <= 0 || waiting[0].revents == 0)
            continue;
        const ssize_t got
            = retryInterrupted([&] { return ::read(reading.get(), buffer, sizeof buffer); });
        if (got <= 0)
            break; // the child has ended (or the pipe failed, which ends it too)
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            takeLine(std::string_view(pending).substr(start, end - start));
        pending.erase(0, start);
    }
    reading.close();
    if (stopChild)
        ::kill(child, SIGKILL);
    while (::waitpid(child, &ending.status, 0) < 0 && errno == EINTR) { }
    return ending;
}
