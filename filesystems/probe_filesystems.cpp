/*
 * Runs the look at a copy's filesystems in a child process and turns the tab-separated lines it
 * prints into a FilesystemProbe. The request goes out as an argument list; each line that comes
 * back passes through one callback, which sorts it by its first field into ranges, notes, found
 * paths, a failure or the closing "done". Once the child has ended, the ranges are merged, the
 * paths not found are listed and one sentence is chosen for how the look failed, if it did. Ranges
 * taken before a stop or a timeout stay in the result.
 */
#include "probe_filesystems.h"

#include "child_walk.h"
#include "kept_walk.h"
#include "report_lines.h"

#include "copy_listing.h"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// The program's side of the look: the child (ombrix-walk, which runs lookAtCopy) is started,
// and the lines it hands over are taken.

namespace {

// Cuts the text before the next tab off the front of line, so that repeated calls walk through the
// fields: "read\t512\t4096" gives "read" and leaves "512\t4096". Without a tab the whole text is
// returned and line becomes empty.
std::string_view field(std::string_view& line)
{
    const size_t tab = line.find('\t');
    const std::string_view first = line.substr(0, tab);
    line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    return first;
}

// The number must fill the text: "12x" fails because parsing stops before the end, and an empty
// text fails too. value may have been written even when the answer is false, as with "12x".
bool readNumber(std::string_view text, std::int64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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

// Copies of the returned callable share one KeptWalk and one list of paths, so successive looks go
// through the same walk, which lives as long as the last copy.
ProbeFilesystems lookThroughTheWalk(std::vector<std::string> firstPaths)
{
    return
        [walk = std::make_shared<KeptWalk>(),
            firstPaths = std::make_shared<const std::vector<std::string>>(std::move(firstPaths))](
            const std::string& copyPath, std::int64_t sourceLength, std::stop_token stop) {
            UsedSpaceOptions options;
            options.stop = std::move(stop);
            options.walk = walk.get();
            options.firstPaths = *firstPaths;
            return probeFilesystems(copyPath, sourceLength, options);
        };
}

FilesystemProbe probeFilesystems(
    const std::string& copyPath, std::int64_t sourceLength, const UsedSpaceOptions& options)
{
    FilesystemProbe probe;
    bool done = false;
    // The paths the look can take: those within first_limits, none holding a NUL (which no
    // name holds, and which would end the argument).
    std::vector<std::string> arguments {"look", copyPath, std::to_string(sourceLength)};
    // Filled in ascending order, which the matching after the child's end relies on. The child's
    // "found" numbers count places in this list, not in firstPaths: with paths "a", "" and "b"
    // this holds 0 and 2, and "found\t1" means "b".
    std::vector<std::size_t> asked; // the place in options.firstPaths of each path handed over
    for (std::size_t i = 0; i < options.firstPaths.size(); ++i) {
        const std::string& path = options.firstPaths[i];
        if (asked.size() < first_limits::maxPaths && path.size() <= first_limits::maxPathBytes
            && !path.empty() && path.find('\0') == std::string::npos)
            asked.push_back(i);
    }
    if (asked.size() < options.firstPaths.size())
        probe.notes.push_back(std::to_string(options.firstPaths.size() - asked.size())
            + " of the paths to read first were not looked for: a look takes "
            + std::to_string(first_limits::maxPaths) + " paths at most, each at most "
            + std::to_string(first_limits::maxPathBytes) + " bytes long.");
    // The count goes ahead of the paths because other arguments may follow them.
    if (!asked.empty()) {
        arguments.push_back("first");
        arguments.push_back(std::to_string(asked.size()));
        for (const std::size_t i : asked)
            arguments.push_back(options.firstPaths[i]);
    }
    std::vector<bool> found(asked.size(), false);
    bool firstCut = false;
    // The look's notes, at most, and those of lines it cannot take: a child that floods its
    // output costs the program no more.
    constexpr std::size_t mostNotes = 1000;
    constexpr int mostGarbled = 20;
    int garbled = 0;
    bool notesCut = false;
    // Past the limit, one closing notice is added and later sentences are dropped. Notes pushed
    // straight into probe.notes elsewhere in this function bypass the limit.
    const auto note = [&](std::string sentence) {
        if (probe.notes.size() < mostNotes)
            probe.notes.push_back(report_lines::cutSentence(std::move(sentence)));
        else if (!std::exchange(notesCut, true))
            probe.notes.push_back("The look at the filesystems said more than "
                + std::to_string(mostNotes) + " things: those past them are left out.");
    };
    const auto takeLine = [&](std::string_view line) {
        const std::string_view whole = line;
        const std::string_view kind = field(line);
        std::vector<ByteRange>* ranges = kind == "read" ? &probe.read
            : kind == "metadata"                        ? &probe.metadata
            : kind == "used"                            ? &probe.used
            : kind == "first" && !asked.empty()         ? &probe.first
                                                        : nullptr;
        ByteRange range;
        std::int64_t index = -1;
        // The second number is read from all that remains of the line, so a third field makes it
        // fail. The last test keeps pos + size within 64 bits. A range line that fails here
        // matches none of the later kinds and is counted as garbled.
        if (ranges && readNumber(field(line), range.pos) && readNumber(line, range.size)
            && range.pos >= 0 && range.size > 0
            && range.size <= std::numeric_limits<std::int64_t>::max() - range.pos) {
            // Only the "first" ranges are capped, and they are counted as they arrive, before
            // merging.
            if (ranges != &probe.first
                || static_cast<std::int64_t>(probe.first.size()) < listing_limits::maxRanges)
                ranges->push_back(range);
            else if (!std::exchange(firstCut, true))
                probe.notes.push_back("The files to read first lie in more than "
                    + std::to_string(listing_limits::maxRanges)
                    + " pieces: those past them are left out.");
        } else if (kind == "found" && readNumber(line, index) && index >= 0
            && index < static_cast<std::int64_t>(found.size()))
            found[static_cast<std::size_t>(index)] = true;
        else if (kind == "filesystem") {
            // Counted apart from the notes, so the number stays right even when the note itself is
            // dropped.
            ++probe.filesystems;
            note(std::string(line));
        } else if (kind == "note")
            note(std::string(line));
        else if (kind == "failed")
            probe.failure = report_lines::cutSentence(std::string(line));
        else if (kind == "done")
            done = true;
        else if (++garbled <= mostGarbled)
            note("The look at the filesystems gave a line the program cannot take: \""
                + std::string(whole.substr(0, 200)) + (whole.size() > 200 ? "…" : "") + "\".");
    };
    for (const std::string& fault : options.faults.arguments())
        arguments.push_back(fault);
    ChildEnding ending;
    try {
        // Paths to read first may be more than a command line holds: they go to a walk kept
        // for the look, on its standard input.
        std::optional<KeptWalk> ownWalk;
        // Without paths to hand over and without the caller's walk, no walk is made and the child
        // gets its arguments directly.
        if (!options.walk && !asked.empty())
            ownWalk.emplace();
        KeptWalk* walk = options.walk ? options.walk : ownWalk ? &*ownWalk : nullptr;
        ending = walk ? walk->run(arguments, options.timeLimit, takeLine, options.stop)
                      : runInChild(arguments, {}, options.timeLimit, takeLine, options.stop);
    } catch (const std::system_error& error) {
        probe.failure = "The look at the filesystems in " + quoted(copyPath) + " did not start. "
            + error.what() + ".";
    }

    // Merging waits until the child has ended, and happens however it ended.
    probe.read = mergedRanges(std::move(probe.read));
    probe.metadata = mergedRanges(std::move(probe.metadata));
    probe.used = mergedRanges(std::move(probe.used));
    probe.first = mergedRanges(std::move(probe.first));
    // next moves through asked in step with i, as both ascend. A path never handed over is
    // reported as not found, just like one the child did not find.
    for (std::size_t i = 0, next = 0; i < options.firstPaths.size(); ++i) {
        const bool handed = next < asked.size() && asked[next] == i;
        if (!handed || !found[next])
            probe.firstNotFound.push_back(options.firstPaths[i]);
        if (handed)
            ++next;
    }
    const std::string look = "The look at the filesystems in " + quoted(copyPath);
    const std::string until = "; the ranges kept are those found until then.";
    // The order decides which cause is told. A timeout or a stop replaces a failure the child
    // reported, while that report in turn wins over an abnormal end. A missing "done" comes last,
    // for a child that ended with no other sign of trouble.
    if (ending.timedOut)
        probe.failure = look + " took more than " + secondsText(options.timeLimit)
            + " and was stopped" + until;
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

    // Finding no filesystem means something only when the look is complete; a look cut short says
    // nothing about the rest of the copy.
    if (probe.complete() && probe.filesystems == 0)
        probe.notes.push_back(quoted(copyPath) + " holds no filesystem Ombrix knows.");
    else if (probe.filesystems > 0)
        probe.notes.push_back("The filesystems take " + std::to_string(bytesIn(probe.metadata))
            + " bytes for their own structures and hold " + std::to_string(bytesIn(probe.used))
            + " bytes allocated.");
    return probe;
}
