// Ombrix's rescue engine against GNU ddrescue on a slow damaged source: an image served by
// nbdkit (slow_disk.c) through nbdfuse, whose bad ranges fail with EIO only after a delay while
// good reads are fast. For each tool: the seconds until 99% and 100% of the readable bytes were
// read, the total, the CPU time, the bytes in the copy at the end and the reads that reached
// the disk. With --loop the same source is rescued as a read-only loop device over the nbdfuse
// file, which the loop reads with direct I/O or through the page cache. With --layout fat32 or
// ext4 the source is a filesystem a quarter full of files placed late (filesystem_layout.h),
// every read costs time, and Ombrix reads the used space first: the figures add the time until
// every readable sector of the files had been read. Not a test: it prints figures and checks
// nothing.

#include "filesystem_layout.h"
#include "io_error.h"
#include "loop_device.h"
#include "mapfile.h"
#include "probe_filesystems.h"
#include "rescue.h"

#include "../statistics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using slow_source::Layout;
using slow_source::Range;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;
constexpr std::int64_t page = 4 * kib;

struct Options
{
    int rounds = 5;
    std::int64_t size = 32 * mib;
    int delayMs = 30;
    std::string sourceDir; // where slow_disk.c is
    bool loop = false; // rescue loop devices over the source instead of the file
    Layout layout = Layout::raw;
    int goodDelayUs = -1; // the wait of every good read; -1: none for raw, 1 ms for filesystems
    std::string keepLogs; // where to keep each rescue's log of reads; empty: nowhere
    std::string workPrefix = "/var/tmp/ombrix-slow-"; // the work folder's name, less 6 letters
};

// How a tool sees the source: the nbdfuse file itself, or a loop device over it that reads the
// file with O_DIRECT (losetup --direct-io=on) or through the page cache in 4 KiB pages.
enum class Loop { none, direct, cached };

// One read as slow_disk.c logs it.
struct ReadRecord
{
    std::int64_t nanoseconds;
    std::int64_t offset;
    std::int64_t length;
    std::int64_t failed;
};

struct Figures
{
    double to99 = -1; // seconds until 99% of the readable bytes were read, by the disk's log
    double to100 = -1;
    double own99 = -1; // the same by the engine's own map, Ombrix only
    double own100 = -1;
    double toFiles = -1; // seconds until every readable sector of the files had been read
    double total = 0;
    double cpu = 0; // user + system seconds
    double lookCpu = 0; // of that, the looks at the copy's filesystems (child processes), Ombrix
    int looks = 0; // the looks at the copy the rescue took, Ombrix
    std::int64_t rescued = 0; // bytes the map calls rescued at the end
    std::int64_t reads = 0; // that reached the disk
    double failedReads = 0; // a count; a double for the median over the rounds
    std::int64_t failedBefore99 = 0; // failed reads until 99% were read: what the wait is made of
    std::int64_t failedBeforeFiles = 0; // failed reads until the files were read
    std::string stages; // reads per stage, Ombrix only
};

struct Tool
{
    std::string name;
    bool ombrix = true;
    int blockSize = 0;
    bool skip = false;
    int retries = 1; // Ombrix's retry passes
    bool usedFirst = false; // Ombrix reads the filesystems' used space first
    std::string peer; // Ombrix: the ddrescue row that does the same work
    std::vector<std::string> ddrescueArgs; // before source, copy and map
    Loop loop = Loop::none;
    std::vector<Figures> rounds;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "slow_source_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const rusage& r)
{
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec
        + r.ru_stime.tv_usec / 1e6;
}

std::int64_t monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t {now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The damage, always the same: one long scar, four short ones, 50 single bad pages strewn with a
// fixed seed, none touching another.
std::vector<Range> damage(std::int64_t size)
{
    std::vector<Range> bad {
        {size * 2 / 5 / page * page, std::min<std::int64_t>(1 * mib, size / 8)}};
    for (int i = 0; i < 4; ++i)
        bad.push_back({(size / 10 + i * size / 5) / page * page + 12 * kib, 64 * kib});
    std::mt19937_64 random(20240601);
    std::uniform_int_distribution<std::int64_t> pick(0, size / page - 1);
    const auto clear = [&](std::int64_t offset) {
        for (const Range& r : bad)
            if (offset < r.offset + r.length + page && r.offset < offset + 2 * page)
                return false;
        return true;
    };
    for (int placed = 0; placed < 50;) {
        const std::int64_t offset = pick(random) * page;
        if (clear(offset)) {
            bad.push_back({offset, page});
            ++placed;
        }
    }
    std::sort(bad.begin(), bad.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    return bad;
}

void writeImage(const std::string& path, std::int64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(mib);
    for (std::int64_t at = 0; at < size; at += mib) {
        for (std::size_t i = 0; i < chunk.size(); i += 8)
            std::memcpy(chunk.data() + i, &at, 8), chunk[i] = char(1 + (i / 8) % 250);
        out.write(chunk.data(), std::min<std::int64_t>(mib, size - at));
    }
    if (!out.flush())
        fail("cannot write " + path);
}

// The image served as a damaged file for one copy: mounted afresh each time, so that nothing an
// earlier copy read is still in the page cache.
class SlowDisk
{
public:
    SlowDisk(const std::string& work, const Options& options, std::int64_t size, Loop loop)
        : mountPoint_(work + "/mnt")
        , log_(work + "/reads.log")
    {
        fs::create_directories(mountPoint_);
        pid_ = fork();
        if (pid_ == 0) {
            const int null
                = ::open((work + "/nbdfuse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 1);
            dup2(null, 2);
            const std::string plugin = options.sourceDir + "/slow_disk.c";
            const std::string file = "file=" + work + "/image";
            const std::string bad = "bad=" + work + "/bad.txt";
            const std::string delay = "delay=" + std::to_string(options.delayMs);
            const std::string goodDelay = "gooddelay=" + std::to_string(options.goodDelayUs);
            const std::string log = "log=" + log_;
            execlp("nbdfuse", "nbdfuse", "-r", mountPoint_.c_str(), "--command", "nbdkit", "-s",
                "cc", plugin.c_str(), file.c_str(), bad.c_str(), delay.c_str(), goodDelay.c_str(),
                log.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; ++i) {
            struct stat st
            { };
            if (::stat(file().c_str(), &st) == 0 && st.st_size == size) {
                if (loop != Loop::none)
                    attachLoop(loop == Loop::direct);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fail("nbdfuse did not serve the image: see " + work + "/nbdfuse.log");
    }
    ~SlowDisk()
    {
        // The loop device holds the nbdfuse file open: it must be gone before the unmount.
        loop_.reset();
        std::system(("fusermount3 -u " + mountPoint_).c_str());
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::string file() const { return mountPoint_ + "/nbd"; }
    std::string log() const { return log_; }
    // What the tools rescue: the loop device when there is one, else the file.
    std::string path() const { return loop_ ? loop_->path().toStdString() : file(); }

    std::vector<ReadRecord> reads() const
    {
        std::ifstream in(log_, std::ios::binary);
        std::vector<ReadRecord> all;
        ReadRecord r {};
        while (in.read(reinterpret_cast<char*>(&r), sizeof r))
            all.push_back(r);
        return all;
    }

private:
    // The tests' loop device: read-only, 512-byte sectors, detached by the kernel when the
    // benchmark dies (autoclear), and waited for on detaching.
    void attachLoop(bool direct)
    {
        loop_ = std::make_unique<LoopDevice>(QString::fromStdString(file()), 512,
            direct ? LoopDevice::Reads::Direct : LoopDevice::Reads::Cached);
        if (!loop_->isReady())
            fail("cannot attach a loop device to " + file() + ": " + loop_->whyNot().toStdString());
        // Each way of reading is measured apart, so the loop device must read as it was asked.
        std::ifstream in("/sys/block/" + loop_->name().toStdString() + "/loop/dio");
        std::string dio;
        in >> dio;
        if (dio != (direct ? "1" : "0"))
            fail(loop_->path().toStdString() + " reads its file with loop/dio " + dio
                + ", not as asked");
    }

    std::string mountPoint_;
    std::string log_;
    pid_t pid_ = -1;
    std::unique_ptr<LoopDevice> loop_;
};

// What the figures are measured against: the readable bytes, and the 512-byte sectors of the
// files that can be read (empty for the raw layout).
struct Target
{
    std::int64_t size = 0;
    std::int64_t readable = 0;
    std::vector<char> fileSectors; // 1: a readable sector of a file
    std::int64_t fileSectorCount = 0;
};

// Fills in the reads and, from the disk's log, when 99% and 100% of the readable bytes, and
// every readable sector of the files, had been delivered to the tool for the first time, counted
// from startNs.
void fromLog(const SlowDisk& disk, const Target& target, std::int64_t startNs, Figures& f)
{
    const std::int64_t size = target.size;
    const std::int64_t readable = target.readable;
    RescueMap delivered(size);
    std::vector<char> fileLeft = target.fileSectors;
    std::int64_t filesLeft = target.fileSectorCount;
    for (const ReadRecord& r : disk.reads()) {
        ++f.reads;
        if (r.failed) {
            ++f.failedReads;
            if (f.to99 < 0)
                ++f.failedBefore99;
            if (filesLeft > 0)
                ++f.failedBeforeFiles;
            continue;
        }
        delivered.mark(r.offset, r.length, BlockState::finished);
        const std::int64_t got = delivered.bytes(BlockState::finished);
        const double at = (r.nanoseconds - startNs) / 1e9;
        if (filesLeft > 0) {
            const std::int64_t first = (r.offset + slow_source::sectorSize - 1)
                / slow_source::sectorSize;
            const std::int64_t end = std::min<std::int64_t>(
                (r.offset + r.length) / slow_source::sectorSize, std::int64_t(fileLeft.size()));
            for (std::int64_t s = first; s < end; ++s)
                if (fileLeft[std::size_t(s)]) {
                    fileLeft[std::size_t(s)] = 0;
                    --filesLeft;
                }
            if (filesLeft == 0)
                f.toFiles = at;
        }
        if (f.to99 < 0 && got * 100 >= readable * 99)
            f.to99 = at;
        if (f.to100 < 0 && got >= readable)
            f.to100 = at;
    }
}

const char* stageName(RescueStage stage)
{
    switch (stage) {
    case RescueStage::opening: return "opening";
    case RescueStage::readingMap: return "map";
    case RescueStage::readingFilesystem: return "fs";
    case RescueStage::firstFiles: return "first";
    case RescueStage::usedSpace: return "used";
    case RescueStage::blockPass: return "block";
    case RescueStage::freeSpace: return "free";
    case RescueStage::skippedAreas: return "skipped";
    case RescueStage::trimming: return "trim";
    case RescueStage::scraping: return "scrape";
    case RescueStage::retrying: return "retry";
    case RescueStage::done: return "done";
    }
    return "?";
}

Figures runOmbrix(const Tool& tool, const SlowDisk& disk, const std::string& copy,
    const Target& target)
{
    const std::int64_t readable = target.readable;
    Figures f;
    fs::remove(copy);
    fs::remove(Rescue::mapPathFor(copy));
    fs::remove(Rescue::usedMapPathFor(copy));
    // The look at the copy's filesystems runs in a child process of this one, kept for the
    // rescue's looks and reaped when the rescue (and its settings, which hold the look) ends:
    // its CPU time is the rescue's too, counted once the rescue is gone.
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    rusage childrenBefore {};
    getrusage(RUSAGE_CHILDREN, &childrenBefore);
    const std::int64_t startNs = monotonicNs();
    const Clock::time_point start = Clock::now();
    {
        Rescue rescue;
        Rescue::Settings settings;
        settings.sourcePath = disk.path();
        settings.copyPath = copy;
        settings.blockSize = tool.blockSize;
        settings.resume = false;
        settings.replaceCopy = true;
        settings.trimAndScrape = true;
        settings.retries = tool.retries;
        settings.skipBadAreas = tool.skip;
        settings.usedSpaceFirst = tool.usedFirst;
        settings.copyFreeSpace = true;
        if (tool.usedFirst)
            settings.lookAtCopy = [&f, look = lookThroughTheWalk()](const std::string& copyPath,
                                      std::int64_t sourceLength, std::stop_token stop) {
                ++f.looks;
                return look(copyPath, sourceLength, std::move(stop));
            };
        try {
            rescue.open(settings);
            const auto byOwnMap = [&] {
                const std::int64_t got = rescue.map().bytes(BlockState::finished);
                if (f.own99 < 0 && got * 100 >= readable * 99)
                    f.own99 = seconds(Clock::now() - start);
                if (f.own100 < 0 && got >= readable)
                    f.own100 = seconds(Clock::now() - start);
            };
            // The step that reads the last bytes may be the one that says the rescue is over.
            while (rescue.step())
                byOwnMap();
            byOwnMap();
            rescue.finish();
        } catch (const std::exception& error) {
            fail(std::string("Ombrix: ") + error.what());
        }
        f.total = seconds(Clock::now() - start);
        f.rescued = rescue.map().bytes(BlockState::finished);
        if (tool.usedFirst)
            f.stages += "looks " + std::to_string(f.looks) + "  ";
        for (const Rescue::StageReport& r : rescue.stageReports())
            f.stages += std::string(stageName(r.stage))
                + (r.stage == RescueStage::retrying ? std::to_string(r.pass) : std::string()) + " "
                + std::to_string(r.reads) + " reads/" + std::to_string(r.rescued / kib) + " KiB  ";
    }
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    rusage childrenAfter {};
    getrusage(RUSAGE_CHILDREN, &childrenAfter);
    f.lookCpu = cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore);
    f.cpu = cpuSeconds(after) - cpuSeconds(before) + f.lookCpu;
    fromLog(disk, target, startNs, f);
    return f;
}

Figures runDdrescue(
    const Tool& tool, const SlowDisk& disk, const std::string& copy, const Target& target)
{
    Figures f;
    const std::string map = copy + ".ddrescue.map";
    fs::remove(copy);
    fs::remove(map);
    const std::int64_t startNs = monotonicNs();
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<const char*> argv {"ddrescue"};
        for (const std::string& arg : tool.ddrescueArgs)
            argv.push_back(arg.c_str());
        const std::string source = disk.path();
        for (const std::string* arg : {&source, &copy, &map})
            argv.push_back(arg->c_str());
        argv.push_back(nullptr);
        execvp("ddrescue", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    f.total = seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("ddrescue ended with status " + std::to_string(status));
    f.cpu = cpuSeconds(usage);
    try {
        f.rescued = mapfile::read(map).map.bytes(BlockState::finished);
    } catch (const std::exception& error) {
        fail(std::string("ddrescue's map: ") + error.what());
    }
    fromLog(disk, target, startNs, f);
    return f;
}

// "median (min)" of one figure over the rounds.
std::string medMin(const std::vector<Figures>& rounds, double Figures::*field)
{
    std::vector<double> v;
    for (const Figures& f : rounds)
        v.push_back(f.*field);
    char text[64];
    std::snprintf(
        text, sizeof text, "%6.2f (%6.2f)", statistics::median(v), statistics::least(v));
    return text;
}

// "median (min)" of a count over the rounds.
std::string medMinCount(const std::vector<Figures>& rounds, double Figures::*field)
{
    std::vector<double> v;
    for (const Figures& f : rounds)
        v.push_back(f.*field);
    char text[64];
    std::snprintf(text, sizeof text, "%6.0f (%4.0f)", statistics::median(v), statistics::least(v));
    return text;
}

// "median (min)" of one figure over the rounds, or dashes where it was not measured.
std::string medMinOrNone(const std::vector<Figures>& rounds, double Figures::*field)
{
    return rounds.back().*field < 0 ? std::string("      -        ") : medMin(rounds, field);
}

double median(const std::vector<Figures>& rounds, double Figures::*field)
{
    std::vector<double> v;
    for (const Figures& f : rounds)
        v.push_back(f.*field);
    return statistics::median(v);
}

const char* layoutName(Layout layout)
{
    return layout == Layout::fat32 ? "fat32" : layout == Layout::ext4 ? "ext4" : "raw";
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] {
            if (++i >= argc)
                fail(arg + " needs a value");
            return std::string(argv[i]);
        };
        if (arg == "--rounds")
            options.rounds = std::stoi(value());
        else if (arg == "--size-mib")
            options.size = std::stoll(value()) * mib;
        else if (arg == "--delay-ms")
            options.delayMs = std::stoi(value());
        else if (arg == "--good-delay-us")
            options.goodDelayUs = std::stoi(value());
        else if (arg == "--loop")
            options.loop = true;
        else if (arg == "--keep-logs")
            options.keepLogs = value();
        else if (arg == "--work-prefix")
            options.workPrefix = value();
        else if (arg == "--layout") {
            const std::string name = value();
            if (name == "raw")
                options.layout = Layout::raw;
            else if (name == "fat32")
                options.layout = Layout::fat32;
            else if (name == "ext4")
                options.layout = Layout::ext4;
            else
                fail("unknown layout " + name + " (raw, fat32 or ext4)");
        } else if (arg == "--source-dir")
            options.sourceDir = value();
        else
            fail("unknown option " + arg);
    }
    if (options.sourceDir.empty())
        options.sourceDir = fs::path(argv[0]).parent_path().string();
    if (options.loop && options.layout != Layout::raw)
        fail("--loop is measured on the raw layout only");
    if (options.goodDelayUs < 0)
        options.goodDelayUs = options.layout == Layout::raw ? 0 : 1000;
    std::signal(SIGPIPE, SIG_IGN);

    std::string pattern = options.workPrefix + "XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("cannot make a work folder " + pattern + ": " + std::strerror(errno));
    const std::string work = pattern;
    Target target;
    std::vector<Range> bad;
    std::int64_t badInFiles = 0;
    if (options.layout == Layout::raw) {
        writeImage(work + "/image", options.size);
        bad = damage(options.size);
    } else {
        try {
            slow_source::LayoutImage made
                = slow_source::makeFilesystemImage(options.layout, work, options.size);
            options.size = made.size;
            bad = made.bad;
            badInFiles = made.badInFiles;
            target.fileSectors = std::move(made.fileSectors);
        } catch (const std::exception& error) {
            fail(std::string(layoutName(options.layout)) + " image: " + error.what());
        }
    }
    target.size = options.size;
    // Scars may overlap; the map counts each bad byte once.
    RescueMap badMap(options.size);
    {
        std::ofstream list(work + "/bad.txt");
        for (const Range& r : bad) {
            list << r.offset << ' ' << r.length << '\n';
            badMap.mark(r.offset, r.length, BlockState::badSector);
        }
    }
    if (!options.keepLogs.empty()) {
        fs::create_directories(options.keepLogs);
        fs::copy_file(work + "/bad.txt", fs::path(options.keepLogs) / "bad.txt",
            fs::copy_options::overwrite_existing);
    }
    const std::int64_t badBytes = badMap.bytes(BlockState::badSector);
    target.readable = options.size - badBytes;
    const std::int64_t fileBytes
        = std::count(target.fileSectors.begin(), target.fileSectors.end(), 1)
        * slow_source::sectorSize;
    for (const Range& r : bad)
        for (std::int64_t s = r.offset / slow_source::sectorSize;
             s < (r.offset + r.length) / slow_source::sectorSize
             && s < std::int64_t(target.fileSectors.size());
             ++s)
            target.fileSectors[std::size_t(s)] = 0;
    target.fileSectorCount
        = std::count(target.fileSectors.begin(), target.fileSectors.end(), 1);
    std::printf("Slow damaged source, %s layout: %lld MiB, %zu bad ranges (%lld KiB), failed reads "
                "take %d ms, good reads %d us; %lld readable bytes; %d rounds\n",
        layoutName(options.layout), static_cast<long long>(options.size / mib), bad.size(),
        static_cast<long long>(badBytes / kib), options.delayMs, options.goodDelayUs,
        static_cast<long long>(target.readable), options.rounds);
    if (options.layout != Layout::raw)
        std::printf("Files: %lld KiB of data, %lld KiB of it bad, %lld readable sectors of "
                    "512 bytes\n",
            static_cast<long long>(fileBytes / kib), static_cast<long long>(badInFiles / kib),
            static_cast<long long>(target.fileSectorCount));
    if (options.layout != Layout::raw) {
        // What the look finds on the intact image, for reading the figures: what it reads is
        // what the rescue's first stage reads before it knows the used space.
        const FilesystemProbe found = probeFilesystems(work + "/image");
        const auto kibOf = [](const std::vector<ByteRange>& ranges) {
            std::int64_t bytes = 0;
            for (const ByteRange& r : ranges)
                bytes += r.size;
            return static_cast<long long>(bytes / kib);
        };
        RescueMap outside(options.size);
        for (const ByteRange& r : found.read)
            outside.mark(r.pos, r.size, BlockState::finished);
        for (const auto* ranges : {&found.metadata, &found.used})
            for (const ByteRange& r : *ranges)
                outside.mark(r.pos, r.size, BlockState::nonTried);
        std::printf("The look at the intact image: %d filesystem(s), reads %lld KiB in %zu ranges "
                    "(%lld KiB of them neither structures nor used space), structures %lld KiB, "
                    "used %lld KiB%s%s\n",
            found.filesystems, kibOf(found.read), found.read.size(),
            static_cast<long long>(outside.bytes(BlockState::finished) / kib),
            kibOf(found.metadata), kibOf(found.used), found.complete() ? "" : "; failed: ",
            found.failure.c_str());
    }
    std::printf("\n");

    const auto ombrix = [](const char* name, int blockSize, bool skip, int retries, Loop loop,
                            const char* peer, bool usedFirst = false) {
        Tool tool;
        tool.name = name;
        tool.blockSize = blockSize;
        tool.skip = skip;
        tool.retries = retries;
        tool.loop = loop;
        tool.peer = peer;
        tool.usedFirst = usedFirst;
        return tool;
    };
    const auto ddrescue = [](const char* name, std::vector<std::string> args, Loop loop) {
        Tool tool;
        tool.name = name;
        tool.ombrix = false;
        tool.ddrescueArgs = std::move(args);
        tool.loop = loop;
        return tool;
    };
    // Each Ombrix row names the ddrescue row that makes the same passes: no retry pass against
    // ddrescue's default (-r 0), one against -r1.
    const int block = int(64 * kib);
    std::vector<Tool> tools {
        ombrix("Ombrix 64K r0", block, false, 0, Loop::none, "ddrescue -b4096"),
        ombrix("Ombrix 64K skip r0", block, true, 0, Loop::none, "ddrescue -b4096"),
        ombrix("Ombrix 1M r0", int(mib), false, 0, Loop::none, "ddrescue -b4096"),
        ddrescue("ddrescue -b4096", {"-b", "4096"}, Loop::none),
        ombrix("Ombrix 64K r1", block, false, 1, Loop::none, "ddrescue -b4096 -r1"),
        ddrescue("ddrescue -b4096 -r1", {"-b", "4096", "-r1"}, Loop::none),
    };
    if (options.layout != Layout::raw) {
        tools = {
            ombrix("Ombrix 64K used-first r0", block, false, 0, Loop::none, "ddrescue -b4096",
                true),
            ombrix("Ombrix 64K in order r0", block, false, 0, Loop::none, "ddrescue -b4096"),
            ddrescue("ddrescue -b4096", {"-b", "4096"}, Loop::none),
            ombrix("Ombrix 64K used-first r1", block, false, 1, Loop::none,
                "ddrescue -b4096 -r1", true),
            ddrescue("ddrescue -b4096 -r1", {"-b", "4096", "-r1"}, Loop::none),
        };
    }
    if (options.loop) {
        // The engine opens a block device with O_DIRECT by itself and has no switch for cached
        // reads of one; what changes between "dio" and "cached" is how the loop reads its file.
        tools = {
            ombrix("Ombrix 64K r0 dio", block, false, 0, Loop::direct, "ddrescue -d -b512 dio"),
            ombrix("Ombrix 64K r1 dio", block, false, 1, Loop::direct,
                "ddrescue -d -b512 -r1 dio"),
            ddrescue("ddrescue -d -b512 dio", {"-d", "-b", "512"}, Loop::direct),
            ddrescue("ddrescue -d -b512 -r1 dio", {"-d", "-b", "512", "-r1"}, Loop::direct),
            ombrix("Ombrix 64K r0 cached", block, false, 0, Loop::cached,
                "ddrescue -d -b512 cached"),
            ddrescue("ddrescue -d -b512 cached", {"-d", "-b", "512"}, Loop::cached),
        };
    }
    const std::string copy = work + "/copy";
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t k = 0; k < tools.size(); ++k) {
            Tool& tool = tools[(k + round) % tools.size()];
            SlowDisk disk(work, options, options.size, tool.loop);
            Figures f = tool.ombrix ? runOmbrix(tool, disk, copy, target)
                                    : runDdrescue(tool, disk, copy, target);
            if (!options.keepLogs.empty()) {
                // The log of reads as the plugin wrote it, one file a rescue, named after the
                // round and the tool: "2-Ombrix_64K_r0.log".
                std::string name = std::to_string(round + 1) + "-" + tool.name + ".log";
                std::replace(name.begin(), name.end(), ' ', '_');
                fs::create_directories(options.keepLogs);
                fs::copy_file(disk.log(), fs::path(options.keepLogs) / name,
                    fs::copy_options::overwrite_existing);
            }
            std::fprintf(stderr,
                "round %d %-25s total %6.2f s  files %6.2f s  100%% %6.2f s  %lld reads  %.0f "
                "failed  CPU %.3f s (looks %.3f s)  %s\n",
                round + 1, tool.name.c_str(), f.total, f.toFiles, f.to100,
                static_cast<long long>(f.reads), f.failedReads, f.cpu, f.lookCpu, f.stages.c_str());
            tool.rounds.push_back(f);
        }
    }

    std::printf("Seconds, median (minimum) of %d rounds. files: until every readable sector of "
                "the files had been read once; 99%%/100%%: until that share of the readable "
                "bytes had been; both by the disk's log of reads.\n\n",
        options.rounds);
    std::printf("%-25s %-15s %-15s %-15s %-15s %-15s %-15s %10s %7s %-15s %8s %10s\n", "tool",
        "files", "to 99%", "to 100%", "total", "CPU", "looks' CPU", "rescued", "reads", "failed",
        "fail<99%", "fail<files");
    for (const Tool& tool : tools) {
        const Figures& last = tool.rounds.back();
        const std::string failedBeforeFiles = target.fileSectorCount > 0
            ? std::to_string(last.failedBeforeFiles)
            : std::string("-");
        std::printf("%-25s %s %s %s %s %s %s %10lld %7lld %s %8lld %10s\n", tool.name.c_str(),
            medMinOrNone(tool.rounds, &Figures::toFiles).c_str(),
            medMin(tool.rounds, &Figures::to99).c_str(),
            medMin(tool.rounds, &Figures::to100).c_str(),
            medMin(tool.rounds, &Figures::total).c_str(),
            medMin(tool.rounds, &Figures::cpu).c_str(),
            tool.usedFirst ? medMin(tool.rounds, &Figures::lookCpu).c_str() : "      -        ",
            static_cast<long long>(last.rescued), static_cast<long long>(last.reads),
            medMinCount(tool.rounds, &Figures::failedReads).c_str(),
            static_cast<long long>(last.failedBefore99), failedBeforeFiles.c_str());
    }

    std::printf("\nLike for like (each Ombrix row against the ddrescue row with the same passes; "
                "medians, failed reads as median (minimum) of the rounds):\n");
    std::printf("%-25s %-25s %9s %9s %-13s %-13s %15s\n", "Ombrix", "ddrescue", "files", "total",
        "failed", "ddr failed", "CPU");
    for (const Tool& tool : tools) {
        if (!tool.ombrix)
            continue;
        const auto peer = std::find_if(
            tools.begin(), tools.end(), [&](const Tool& t) { return t.name == tool.peer; });
        if (peer == tools.end())
            continue;
        char files[32] = "-";
        if (tool.rounds.back().toFiles >= 0)
            std::snprintf(files, sizeof files, "%.2fx", median(tool.rounds, &Figures::toFiles)
                    / median(peer->rounds, &Figures::toFiles));
        std::printf("%-25s %-25s %9s %8.2fx %s %s %6.2f / %6.2f\n", tool.name.c_str(),
            peer->name.c_str(), files,
            median(tool.rounds, &Figures::total) / median(peer->rounds, &Figures::total),
            medMinCount(tool.rounds, &Figures::failedReads).c_str(),
            medMinCount(peer->rounds, &Figures::failedReads).c_str(),
            median(tool.rounds, &Figures::cpu), median(peer->rounds, &Figures::cpu));
    }

    std::printf("\nOmbrix by its own map (seconds until 99%% / 100%% were in the copy), and its "
                "reads per stage in the last round:\n");
    for (const Tool& tool : tools) {
        if (!tool.ombrix)
            continue;
        std::printf("%-25s %s %s  %s\n", tool.name.c_str(),
            medMin(tool.rounds, &Figures::own99).c_str(),
            medMin(tool.rounds, &Figures::own100).c_str(), tool.rounds.back().stages.c_str());
    }
    fs::remove_all(work);
    return 0;
}
