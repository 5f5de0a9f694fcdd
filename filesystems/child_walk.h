#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Runs a walk of a copy's filesystems in a child process: The Sleuth Kit's library may loop for
// ever or crash on a damaged image, which must cost the walk's result, never the program. The
// child is the small program ombrix-walk (walk_main.cpp), started afresh rather than forked:
// a fork of a program with threads may hold a lock another thread had taken, and copies the
// page tables of every map in memory. It hands its findings to the parent as lines of text on
// its standard output, as it makes them.

// What bounds the child beside the parent's time limit, should the parent be unable to enforce
// it (stopped, or gone in a way the kernel does not tell the child): the processor time it may
// use, a little more than the time limit, and the memory it may map. A walk of a large real
// filesystem (millions of entries in one folder) stays well within both.
// Sanitizers reserve terabytes of address space for their shadow memory at start-up: under one,
// a limit on the address space would make every allocation fail, and the runtime itself takes
// some hundreds of MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OMBRIX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OMBRIX_UNDER_SANITIZER 1
#endif
#endif

namespace walk_limits {
#ifdef OMBRIX_UNDER_SANITIZER
constexpr bool boundsAddressSpace = false;
#else
constexpr bool boundsAddressSpace = true;
#endif
constexpr std::int64_t addressSpace = std::int64_t(4) << 30; // bytes
constexpr std::int64_t extraProcessorSeconds = 5;
// The processor time the child may use under a time limit: whole seconds, at least one more.
std::int64_t processorSeconds(std::chrono::milliseconds timeLimit);
// The child's exit status when it could not have the memory it asked for.
constexpr int outOfMemoryStatus = 5;
// A child kept for look after look (KeptWalk) takes this many at most, each with its own
// processor time, and leaves when none has come for idleSeconds.
constexpr int looksPerWalk = 16;
constexpr int idleSeconds = 30;
} // namespace walk_limits

// How the parent tells ombrix-walk its process id and the processor time it may use, in its
// environment: the child dies with the thread that started it, and leaves at once when that
// one had already gone before the child could ask to.
constexpr const char* walkParentVariable = "OMBRIX_WALK_PARENT";
constexpr const char* walkProcessorSecondsVariable = "OMBRIX_WALK_PROCESSOR_SECONDS";

// What a kept child writes, as a line of its own, when it has answered a request: no line of a
// look is one word alone.
constexpr const char* walkAnswerEnd = "over";

// What a child writes, as a line of its own, when it wants its input on descriptor 3: it reads
// it to its end before it writes another line.
constexpr const char* walkInputWanted = "input";

// The child's way to hand whole lines to the parent.
using EmitLine = std::function<void(const std::string& lines)>;

// What the parent hands a child on its descriptor 3, made only once the child asks for it (the
// line walkInputWanted), and then a piece at a time as the child reads it: each call gives the
// next piece (valid until the next call), an empty one at the end. A child that never asks
// costs nothing of it.
using ChildInput = std::function<std::string_view()>;

// Faults a test asks the child to make, to show how the program copes with them.
struct ChildFaults
{
    bool hangAtStart = false; // sleeps a minute before it starts
    bool crashAtStart = false; // kills itself before it starts
    bool spinAtStart = false; // uses the processor without end before it starts
    bool hoardAtStart = false; // takes memory without end before it starts
    bool hangAtInput = false; // asks for its input at the start, then sleeps a minute unread
    // Writes a hundred thousand notes, filesystems' names and lines of no kind at the start, and
    // some of them 200,000 bytes long, then walks as asked.
    bool floodAtStart = false;
    // Kills itself once it has handed over a read of the copy that starts past this offset;
    // negative: never.
    std::int64_t crashAfterReadPast = -1;

    // As ombrix-walk takes them on its command line, after the walk's kind and the copy.
    std::vector<std::string> arguments() const;
    // The faults among arguments; throws std::invalid_argument for an argument it cannot take.
    static ChildFaults fromArguments(const std::vector<std::string>& arguments);
};

// How the child ended.
struct ChildEnding
{
    bool timedOut = false; // it ran past the time limit and was killed
    bool stopped = false; // a stop was asked for, and it was killed (or never started)
    std::int64_t processorSeconds = 0; // the processor time it could use
    std::string waitFailure; // why the parent could not wait for its lines; empty when it could
    int status = 0; // as waitpid gave it
    bool inputAsked = false; // the child asked for its input

    // "stopped with signal 9 (Killed)", "failed with status 3", what it ran out of (processor
    // time, memory), or empty when the child ended well (or timed out, was stopped, or could
    // not be waited for: those say it themselves).
    std::string abnormalEnd() const;
};

// Where ombrix-walk is: beside an installed program, in its libexec folder; for a program in
// the build tree, where that build made it.
std::string walkProgram();

// Where an installed program finds ombrix-walk: in the libexec folder beside program's own.
std::filesystem::path walkProgramBeside(const std::filesystem::path& program);

// Whether file lies in folder or a folder within it, as the filesystem resolves both: through
// symbolic links, ".." and repeated slashes.
bool liesWithin(const std::filesystem::path& file, const std::filesystem::path& folder);

// Starts ombrix-walk with arguments, with input (when set) to read on its file descriptor 3
// once it asks for it. Hands each line of its output (without its line feed; the line that asks
// for input is not handed on) to takeLine (which must not throw) as it arrives, until the child
// closes its output, timeLimit has passed or a stop is asked for through stop (at once, from any
// thread, while the input is handed over too), and reaps the child. The child dies with the
// calling thread, and may use walk_limits' processor time and memory. Throws std::system_error
// when no pipe, socket or child process can be made (the program is not there, say). handed,
// when not negative, is the child's descriptor 4.
ChildEnding runInChild(const std::vector<std::string>& arguments, const ChildInput& input,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine,
    std::stop_token stop = {}, int handed = -1);

// How long a walk that reads every file of the copy at copyPath may take: a minute, and a second
// more for each 16 MiB of the copy.
std::chrono::milliseconds walkTimeLimitFor(const std::string& copyPath);

// The time limit as the user reads it: "0.3 s", "60.0 s".
std::string secondsText(std::chrono::milliseconds time);
