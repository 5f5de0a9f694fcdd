// A resume behind a map of millions of ranges, Ombrix's program against GNU ddrescue's on the
// same files: a 1 GiB source whose first 1 GiB - 64 MiB a map of 1,000,000 (5,000,000) ranges
// calls rescued and bad by turns (about 1 KiB, and 200 bytes, each), the last 64 MiB not tried,
// the copy holding the rescued bytes. Each round lays a fresh copy and map and runs
//   ombrix --no-window --no-used-first --retries 0 SOURCE COPY
//   ddrescue -q -r0 SOURCE COPY COPY.map
// (one pass over the untried bytes, the bad ones left: the same reads for both) and a fresh
// rescue of the same 64 MiB alone. Prints, min beside median: the time, the peak memory
// (ru_maxrss) and the CPU time of each process, and the pace of the part read (its bytes per
// second, from the first read of the 64 MiB to the last, as inotify reports the reads of the
// source; a program that puts its map in place before its first block, as Ombrix does, reads
// only the opening's few samples before that) against the fresh rescue's. Not a test: it
// prints figures and checks nothing.

#include "pattern_file.h"
#include "statistics.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t sourceSize = std::int64_t {1} << 30;
constexpr std::int64_t tailSize = std::int64_t {64} << 20; // the bytes every run reads
constexpr std::int64_t behindSize = sourceSize - tailSize;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// One process run to its end.
struct Run
{
    double seconds = 0;
    double cpuSeconds = 0; // user + system, from wait4
    double peakMegabytes = 0; // ru_maxrss
    double readSeconds = 0; // from the first read of the 64 MiB to the last
    int exitStatus = -1;
};

// The times at which the file was read, as inotify tells them while a process runs, and when a
// map was first put in place (renamed to mapPath) in its folder.
class ReadWatch
{
public:
    ReadWatch(const std::string& path, const std::string& mapPath)
        : mapName_(std::filesystem::path(mapPath).filename().string())
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || (readWatch_ = ::inotify_add_watch(fd_, path.c_str(), IN_ACCESS)) < 0)
            fail("Cannot watch the reads of " + path);
        const std::string folder = std::filesystem::path(mapPath).parent_path().string();
        if (!mapPath.empty()
            && (folderWatch_
                   = ::inotify_add_watch(fd_, folder.empty() ? "." : folder.c_str(), IN_MOVED_TO))
                < 0)
            fail("Cannot watch the folder of " + mapPath);
        thread_ = std::thread([this] { watch(); });
    }
    ~ReadWatch()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // The span of the last run of reads with no pause over gap between two of them, among those
    // after the map was first put in place, if it was: the reads of the 64 MiB, after those an
    // opening makes (a resume reads a few samples of the rescued bytes, then saves its map,
    // before its first block; a save quicker than gap would otherwise join the two).
    double lastRunSeconds(Clock::duration gap)
    {
        std::lock_guard lock(mutex_);
        std::size_t begin = 0;
        if (mapPlaced_)
            begin = static_cast<std::size_t>(
                std::lower_bound(times_.begin(), times_.end(), *mapPlaced_) - times_.begin());
        if (begin == times_.size())
            return 0;
        std::size_t first = times_.size() - 1;
        while (first > begin && times_[first] - times_[first - 1] <= gap)
            --first;
        return std::chrono::duration<double>(times_.back() - times_[first]).count();
    }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[4096];
        while (!stop_) {
            pollfd ready {fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            const auto now = Clock::now();
            bool read = false;
            bool placed = false;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->wd == readWatch_)
                    read = true;
                else if (event->wd == folderWatch_ && event->len > 0 && mapName_ == event->name)
                    placed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            std::lock_guard lock(mutex_);
            if (read)
                times_.push_back(now);
            if (placed && !mapPlaced_)
                mapPlaced_ = now;
        }
    }

    int fd_ = -1;
    int readWatch_ = -1;
    int folderWatch_ = -1;
    std::string mapName_;
    std::atomic<bool> stop_ {false};
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::optional<Clock::time_point> mapPlaced_;
    std::thread thread_;
};

// Runs the program with its output to logPath, and times it; the reads of watched, when
// given, are timed too.
Run runProgram(const std::vector<std::string>& arguments, const std::string& logPath,
    const std::string& watched, const std::string& mapPath = {})
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::optional<ReadWatch> reads;
    if (!watched.empty())
        reads.emplace(watched, mapPath);
    Run run;
    const auto started = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        fail("Cannot start " + arguments[0]);
    }
    int status = 0;
    rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            fail("Cannot wait for " + arguments[0]);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (reads)
        run.readSeconds = reads->lastRunSeconds(std::chrono::milliseconds(50));
    return run;
}

void flushFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        fail("Cannot flush " + path);
    ::close(fd);
}

// A copy of the first length bytes of from at to, flushed, so that no run pays for its writes.
void layCopy(const std::string& from, const std::string& to, std::int64_t length)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("Cannot open " + from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        fail("Cannot create " + to);
    std::vector<char> buffer(1 << 20);
    for (std::int64_t at = 0; at < length;) {
        const ssize_t got = ::pread(in, buffer.data(),
            static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), length - at)), at);
        if (got <= 0)
            fail("Cannot read " + from);
        if (::pwrite(out, buffer.data(), static_cast<std::size_t>(got), at) != got)
            fail("Cannot write " + to);
        at += got;
    }
    if (::fsync(out) != 0)
        fail("Cannot flush " + to);
    ::close(in);
    ::close(out);
}

// The map of an earlier rescue in GNU ddrescue 1.27's layout: ranges rescued ('+') and bad
// ('-') by turns over the first bytes, the 64 MiB after them not tried ('?').
void writeMap(const std::string& path, std::int64_t ranges)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        fail("Cannot create " + path);
    std::fprintf(out,
        "# Mapfile. Created by GNU ddrescue version 1.27\n"
        "# current_pos  current_status  current_pass\n"
        "0x%08" PRIX64 "     ?               1\n"
        "#      pos        size  status\n",
        static_cast<std::uint64_t>(behindSize));
    for (std::int64_t k = 0; k < ranges; ++k) {
        const std::int64_t from = behindSize * k / ranges;
        const std::int64_t to = behindSize * (k + 1) / ranges;
        std::fprintf(out, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n",
            static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from),
            k % 2 == 0 ? '+' : '-');
    }
    std::fprintf(out, "0x%08" PRIX64 "  0x%08" PRIX64 "  ?\n",
        static_cast<std::uint64_t>(behindSize), static_cast<std::uint64_t>(tailSize));
    if (std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0 || std::fclose(out) != 0)
        fail("Cannot write " + path);
}

struct Case
{
    std::string name;
    std::int64_t ranges; // 0: a fresh rescue of the 64 MiB alone
};

struct Figures
{
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::vector<double> peak;
    std::vector<double> pace; // MB/s of the part read
    std::vector<double> syncSeconds; // ddrescue's copy and map flushed after it
    int failures = 0;
};

std::string pair(const std::vector<double>& values, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, statistics::least(values), statistics::median(values));
    return text;
}

std::string paceOf(const std::vector<double>& values)
{
    // The best pace is the greatest.
    const double best = values.empty() ? NAN : *std::max_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%7.0f [%5.0f]", statistics::median(values), best);
    return text;
}

void usage()
{
    std::puts(
        "ombrix_resume_bench [--rounds N] [--dir DIR] [--ombrix PATH] [--ddrescue PATH]\n"
        "  --rounds N     rounds of every run, at least 5 (default 5)\n"
        "  --dir DIR      where the source, copies and maps go (default: the current folder)\n"
        "  --ombrix PATH  the program measured (default: the build's, beside this one)\n"
        "  --ddrescue P   GNU ddrescue (default: ddrescue from PATH)");
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = statistics::minimumRounds;
    std::string dir = ".";
    std::string ombrix = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path()
        / "terminal" / "ombrix")
                             .string();
    std::string ddrescue = "ddrescue";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--rounds" && hasValue)
            rounds = std::max(statistics::minimumRounds, std::atoi(argv[++i]));
        else if (option == "--dir" && hasValue)
            dir = argv[++i];
        else if (option == "--ombrix" && hasValue)
            ombrix = argv[++i];
        else if (option == "--ddrescue" && hasValue)
            ddrescue = argv[++i];
        else {
            usage();
            return option == "--help" || option == "-h" ? 0 : 2;
        }
    }
    try {
        std::filesystem::create_directories(dir);
        const std::string source = dir + "/resume-source";
        const std::string tail = dir + "/resume-tail";
        const std::string pristine = dir + "/resume-copy-pristine";
        const std::string copy = dir + "/resume-copy";
        const std::string map = copy + ".map";
        const std::string log = dir + "/resume-run.log";
        const std::vector<Case> cases = {
            {"fresh 64 MiB", 0}, {"behind 1,000,000", 1'000'000}, {"behind 5,000,000", 5'000'000}};

        std::printf(
            "Resume behind a map of many ranges: a 1 GiB source (the last 64 MiB not tried)\n"
            "  ombrix: %s --no-window --no-used-first --retries 0 SOURCE COPY\n"
            "  ddrescue: %s -q -r0 SOURCE COPY COPY.map\n",
            ombrix.c_str(), ddrescue.c_str());
        std::fflush(stdout);
        QString error;
        if (!writePatternFile(QString::fromStdString(source), sourceSize, &error))
            throw std::runtime_error(error.toStdString());
        layCopy(source, pristine, behindSize);
        // The fresh rescue reads the same 64 MiB, from a source of their own.
        {
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            const int out = ::open(tail.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (in < 0 || out < 0)
                fail("Cannot make " + tail);
            std::vector<char> buffer(1 << 20);
            for (std::int64_t at = 0; at < tailSize; at += std::int64_t(buffer.size())) {
                if (::pread(in, buffer.data(), buffer.size(), behindSize + at)
                        != ssize_t(buffer.size())
                    || ::pwrite(out, buffer.data(), buffer.size(), at) != ssize_t(buffer.size()))
                    fail("Cannot make " + tail);
            }
            ::close(in);
            ::close(out);
        }
        std::map<std::int64_t, std::string> maps;
        for (const Case& shape : cases) {
            if (shape.ranges > 0) {
                maps[shape.ranges] = dir + "/resume-" + std::to_string(shape.ranges) + ".map";
                writeMap(maps[shape.ranges], shape.ranges);
            }
        }
        readThrough(QString::fromStdString(source));
        readThrough(QString::fromStdString(tail));

        // What each program holds before it does anything: its code and libraries.
        const Run ombrixAlone = runProgram({ombrix, "--help"}, log, {});
        const Run ddrescueAlone = runProgram({ddrescue, "--help"}, log, {});

        std::map<std::pair<std::string, std::string>, Figures> figures;
        const std::vector<std::string> tools {"ombrix", "ddrescue"};
        for (int round = 0; round < rounds; ++round) {
            for (const Case& shape : cases) {
                for (std::size_t turn = 0; turn < tools.size(); ++turn) {
                    const std::string& tool = tools[(turn + round) % tools.size()];
                    const bool fresh = shape.ranges == 0;
                    ::unlink(copy.c_str());
                    ::unlink(map.c_str());
                    ::unlink((map + ".bak").c_str());
                    if (!fresh) {
                        layCopy(pristine, copy, behindSize);
                        layCopy(maps[shape.ranges], map,
                            std::filesystem::file_size(maps[shape.ranges]));
                    }
                    ::sync();
                    const std::string& from = fresh ? tail : source;
                    std::vector<std::string> arguments;
                    if (tool == "ombrix")
                        arguments = {
                            ombrix, "--no-window", "--no-used-first", "--retries", "0", from, copy};
                    else
                        arguments = {ddrescue, "-q", "-r0", from, copy, map};
                    const Run run = runProgram(arguments, log, from, map);
                    Figures& kept = figures[{shape.name, tool}];
                    if (run.exitStatus != 0) {
                        ++kept.failures;
                        std::fprintf(stderr, "%s exited with %d (%s); its output is in %s\n",
                            tool.c_str(), run.exitStatus, shape.name.c_str(), log.c_str());
                        continue;
                    }
                    kept.seconds.push_back(run.seconds);
                    kept.cpu.push_back(run.cpuSeconds);
                    kept.peak.push_back(run.peakMegabytes);
                    if (run.readSeconds > 0)
                        kept.pace.push_back(double(tailSize) / 1e6 / run.readSeconds);
                    if (tool == "ddrescue") {
                        const auto flushed = Clock::now();
                        flushFile(copy);
                        flushFile(map);
                        kept.syncSeconds.push_back(
                            std::chrono::duration<double>(Clock::now() - flushed).count());
                    }
                }
            }
        }

        std::printf("\n%d rounds; min [median]. Peak: ru_maxrss, MB; beside it less the program "
                    "alone (--help: ombrix %.1f MB, ddrescue %.1f MB).\n",
            rounds, ombrixAlone.peakMegabytes, ddrescueAlone.peakMegabytes);
        std::printf("Pace: MB/s from the first read of the 64 MiB to the last, median [best].\n\n");
        std::printf("%-18s %-9s %17s %17s %17s %9s %14s\n", "case", "program", "seconds",
            "CPU seconds", "peak MB", "peak-base", "pace");
        for (const Case& shape : cases) {
            for (const std::string& tool : tools) {
                const Figures& kept = figures[{shape.name, tool}];
                const double base
                    = tool == "ombrix" ? ombrixAlone.peakMegabytes : ddrescueAlone.peakMegabytes;
                std::printf("%-18s %-9s %17s %17s %17s %9.1f %14s%s\n", shape.name.c_str(),
                    tool.c_str(), pair(kept.seconds, "%7.3f [%7.3f]").c_str(),
                    pair(kept.cpu, "%7.3f [%7.3f]").c_str(),
                    pair(kept.peak, "%7.1f [%7.1f]").c_str(), statistics::least(kept.peak) - base,
                    paceOf(kept.pace).c_str(),
                    kept.failures ? (" (" + std::to_string(kept.failures) + " failed)").c_str()
                                  : "");
                if (!kept.syncSeconds.empty())
                    std::printf("%-18s %-9s %17s  (its copy and map flushed after it)\n", "",
                        "+ fsync", pair(kept.syncSeconds, "%7.3f [%7.3f]").c_str());
            }
        }
        std::printf("\nOmbrix against ddrescue, by least [median]:\n");
        for (const Case& shape : cases) {
            const Figures& ours = figures[{shape.name, "ombrix"}];
            const Figures& theirs = figures[{shape.name, "ddrescue"}];
            std::printf("  %-18s time %.2f [%.2f], peak %.2f [%.2f], CPU %.2f [%.2f]\n",
                shape.name.c_str(),
                statistics::least(ours.seconds) / statistics::least(theirs.seconds),
                statistics::median(ours.seconds) / statistics::median(theirs.seconds),
                statistics::least(ours.peak) / statistics::least(theirs.peak),
                statistics::median(ours.peak) / statistics::median(theirs.peak),
                statistics::least(ours.cpu) / statistics::least(theirs.cpu),
                statistics::median(ours.cpu) / statistics::median(theirs.cpu));
        }
        const Figures& fresh = figures[{cases[0].name, "ombrix"}];
        std::printf("\nPace of the part read against Ombrix's fresh rescue of the same 64 MiB, "
                    "by medians (target: at least 0.8 behind 5,000,000):\n");
        for (std::size_t k = 1; k < cases.size(); ++k) {
            const Figures& behind = figures[{cases[k].name, "ombrix"}];
            std::printf("  %-18s %.2f\n", cases[k].name.c_str(),
                statistics::median(behind.pace) / statistics::median(fresh.pace));
        }
        for (const std::string& path : {source, tail, pristine, copy, map, map + ".bak", log})
            ::unlink(path.c_str());
        for (const auto& [ranges, path] : maps)
            ::unlink(path.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ombrix_resume_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
