/*
 * Runs the look for filesystems in a child and turns its tab-separated lines into a
 * FilesystemProbe of byte ranges, notes and a failure text. The short probeFilesystems and the
 * function from lookThroughTheWalk both end in the three-argument probeFilesystems, which takes
 * the lines as they come, merges the ranges, and only then judges how the child ended. Ranges
 * received before a time-out or stop stay in the result.
 */
#include "probe_filesystems.h"

#include "child_walk.h"
#include "kept_walk.h"

#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

// The program's side of the look: the child (ombrix-walk, which runs lookAtCopy) is started,
// and the lines it hands over are taken.

namespace {

// Cuts the text before the next tab off the front of line, so repeated calls give successive
// fields: from "read", 512 and 4096 parted by tabs, the first call returns "read" and the second
// "512", leaving "4096". Without a tab it returns everything and leaves line empty.
std::string_view field(std::string_view& line)
{
    const size_t tab = line.find('\t');
    const std::string_view first = line.substr(0, tab);
    line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    return first;
}

bool readNumber(std::string_view text, std::int64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x" stops at the x and an empty text is an error, so
    // both are refused.
    return error == std::errc() && end == text.data() + text.size();
}

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

} // namespace

FilesystemProbe probeFilesystems(const std::string& copyPath, const UsedSpaceOptions& options)
{
    return probeFilesystems(copyPath, -1, options);
}

ProbeFilesystems lookThroughTheWalk()
{
    // Copies of the returned function share one KeptWalk, which lives as long as the last of them;
    // options.walk only borrows it for the call.
    return [walk = std::make_shared<KeptWalk>()](
               const std::string& copyPath, std::int64_t sourceLength, std::stop_token stop) {
        UsedSpaceOptions options;
        options.stop = std::move(stop);
        options.walk = walk.get();
        return probeFilesystems(copyPath, sourceLength, options);
    };
}

FilesystemProbe probeFilesystems(
    const std::string& copyPath, std::int64_t sourceLength, const UsedSpaceOptions& options)
{
    FilesystemProbe probe;
    bool done = false;
    const auto takeLine = [&](std::string_view line) {
        // field() shortens line, so the full text is kept for the note about a line that cannot be
        // taken.
        const std::string_view whole = line;
        const std::string_view kind = field(line);
        std::vector<ByteRange>* ranges = kind == "read" ? &probe.read
            : kind == "metadata"                        ? &probe.metadata
            : kind == "used"                            ? &probe.used
                                                        : nullptr;
        ByteRange range;
        // A range with a malformed number, a negative position or a size below 1 matches no later
        // branch either, and so ends up quoted in a note.
        if (ranges && readNumber(field(line), range.pos) && readNumber(line, range.size)
            && range.pos >= 0 && range.size > 0)
            ranges->push_back(range);
        else if (kind == "filesystem") {
            ++probe.filesystems;
            probe.notes.emplace_back(line);
        } else if (kind == "note")
            probe.notes.emplace_back(line);
        else if (kind == "failed")
            probe.failure = line;
        else if (kind == "done")
            done = true;
        else
            probe.notes.push_back(
                "The look at the filesystems gave a line the program cannot take: \""
                + std::string(whole) + "\".");
    };
    std::vector<std::string> arguments {"look", copyPath, std::to_string(sourceLength)};
    for (const std::string& fault : options.faults.arguments())
        arguments.push_back(fault);
    ChildEnding ending;
    try {
        ending = options.walk
            ? options.walk->run(arguments, options.timeLimit, takeLine, options.stop)
            : runInChild(arguments, {}, options.timeLimit, takeLine, options.stop);
    } catch (const std::system_error& error) {
        probe.failure = "The look at the filesystems in " + quoted(copyPath) + " did not start. "
            + error.what() + ".";
    }

    probe.read = mergedRanges(std::move(probe.read));
    probe.metadata = mergedRanges(std::move(probe.metadata));
    probe.used = mergedRanges(std::move(probe.used));
    const std::string look = "The look at the filesystems in " + quoted(copyPath);
    const std::string until = "; the ranges kept are those found until then.";
    // The order decides which reason is kept: a time-out, a stop or a failed wait replaces a
    // failure already set, while an abnormal end or a missing "done" counts only when none was.
    if (ending.timedOut)
        probe.failure
            = look + " took more than " + secondsText(options.timeLimit) + " and was stopped" + until;
    else if (ending.stopped)
        probe.failure = look + " was stopped, as the rescue was" + until;
    else if (!ending.waitFailure.empty())
        probe.failure = "Cannot wait for the look at the filesystems in " + quoted(copyPath) + ": "
            + ending.waitFailure + ".";
    else if (!probe.failure.empty()) {
        // Said already: the copy could not be opened.
    } else if (const std::string end = ending.abnormalEnd(); !end.empty())
        probe.failure = look + " " + end + until;
    else if (!done)
        probe.failure = look + " ended before it was done" + until;

    // A look that was cut short may have missed a filesystem, so finding none is noted only for a
    // complete one.
    if (probe.complete() && probe.filesystems == 0)
        probe.notes.push_back(quoted(copyPath) + " holds no filesystem Ombrix knows.");
    else if (probe.filesystems > 0)
        probe.notes.push_back("The filesystems take " + std::to_string(bytesIn(probe.metadata))
            + " bytes for their own structures and hold " + std::to_string(bytesIn(probe.used))
            + " bytes allocated.");
    return probe;
}
