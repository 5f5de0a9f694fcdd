#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Runs a walk of a copy's filesystems in a child process: The Sleuth Kit's library may loop for
// ever or crash on a damaged image, which must cost the walk's result, never the program. The
// child is the small program ombrix-walk (walk_main.cpp), started afresh rather than forked:
// a fork of a program with threads may hold a lock another thread had taken, and copies the
// page tables of every map in memory. It hands its findings to the parent as lines of text on
// its standard output, as it makes them.

// The child's way to hand whole lines to the parent.
using EmitLine = std::function<void(const std::string& lines)>;

// Faults a test asks the child to make, to show how the program copes with them.
struct ChildFaults
{
    bool hangAtStart = false; // sleeps a minute before it starts
    bool crashAtStart = false; // kills itself before it starts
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
    std::string waitFailure; // why the parent could not wait for its lines; empty when it could
    int status = 0; // as waitpid gave it

    // "stopped with signal 9 (Killed)", "failed with status 3", or empty when the child ended
    // well (or timed out, or could not be waited for: those say it themselves).
    std::string abnormalEnd() const;
};

// Where ombrix-walk is: beside an installed program, in its libexec folder; for a program in
// the build tree, where that build made it.
std::string walkProgram();

// Whether file lies in folder or a folder within it, as the filesystem resolves both: through
// symbolic links, ".." and repeated slashes.
bool liesWithin(const std::filesystem::path& file, const std::filesystem::path& folder);

// Starts ombrix-walk with arguments, with input (when not empty) to read on its file
// descriptor 3. Hands each line of its output (without its line feed) to takeLine (which must
// not throw) as it arrives, until the child closes its output or timeLimit has passed, and
// reaps the child. Throws std::system_error when no pipe or child process can be made (the
// program is not there, say).
ChildEnding runInChild(const std::vector<std::string>& arguments, const std::string& input,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine);

// The time limit as the user reads it: "0.3 s", "60.0 s".
std::string secondsText(std::chrono::milliseconds time);
