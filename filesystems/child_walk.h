#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// Runs a walk of a copy's filesystems in a child process: The Sleuth Kit's library may loop for
// ever or crash on a damaged image, which must cost the walk's result, never the program. The
// child hands its findings to the parent as lines of text over a pipe, as it makes them.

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

using EmitLine = std::function<void(const std::string& lines)>;

// Forks; in the child, calls work with a function that writes whole lines to the parent (the
// child leaves at once, with status 3, when the parent has gone) and leaves with status 0 when
// work returns, 4 when it throws. In the parent, hands each line (without its line feed) to
// takeLine (which must not throw) as it arrives, until the child closes the pipe or timeLimit has passed, and reaps the
// child. Throws std::system_error when no pipe or child process can be made.
ChildEnding runInChild(const std::function<void(const EmitLine&)>& work,
    std::chrono::milliseconds timeLimit, const std::function<void(std::string_view)>& takeLine);

// The time limit as the user reads it: "0.3 s", "60.0 s".
std::string secondsText(std::chrono::milliseconds time);
