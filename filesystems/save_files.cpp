/*
 * Runs the save in a child process and turns the lines it sends into a SaveOutcome. saveFiles
 * builds the child's arguments and feeds it the map's holes; each line goes through
 * save_lines::take, which updates the totals and gives back entries for the caller's onEntry. Once
 * the child has ended, how it ended and what it said settle the failure sentence, which is also
 * appended to the list in the folder. The state words and field order are shared by entryLine and
 * take, so the two must change together.
 */
#include "save_files.h"

#include "child_walk.h"
#include "hole_set.h"
#include "interrupted_calls.h"
#include "report_lines.h"
#include "rescue_map.h"
#include "safe_names.h"

#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace {

using State = SavedEntry::State;

// take recognises a state word only by going through this array, so a state missing here would
// have its entries refused even if stateWord knows it.
constexpr State allStates[] = {
    State::whole, State::damaged, State::leftOut, State::notSaved, State::renamed, State::notFound};

// Quotes at most 200 bytes of the line, because saveFiles keeps this message as a note.
[[noreturn]] void refuse(std::string_view line)
{
    throw std::invalid_argument("The walk gave a line the program cannot take: \""
        + std::string(line.substr(0, 200)) + "\"");
}

// Appends a sentence to the list the child made in folder; a list that cannot be opened or
// written keeps what it had (the sentence goes to the user all the same).
void appendToList(int folder, const std::string& name, const std::string& sentence)
{
    // The child names an entry of the folder, nothing else.
    if (name.empty() || safe_names::safeName(name).name != name)
        return;
    // Without O_CREAT a missing list is not made anew, and O_APPEND puts the sentence after the
    // lines already there.
    const int fd = retryInterrupted([&] {
        return ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0)
        return;
    // The path field stays empty, as the sentence is about the whole save; it still lands in the
    // third column, like the reasons of the other lines.
    const std::string line = "failed\t\t" + sentence + '\n';
    [[maybe_unused]] const ssize_t wrote
        = retryInterrupted([&] { return ::write(fd, line.data(), line.size()); });
    ::close(fd);
}

} // namespace

std::string_view stateWord(SavedEntry::State state)
{
    // No default case, so that a compiler can warn when a new state has no word here.
    switch (state) {
    case State::whole:
        return "saved";
    case State::damaged:
        return "damaged";
    case State::leftOut:
        return "left out";
    case State::notSaved:
        return "not saved";
    case State::renamed:
        return "renamed";
    case State::notFound:
        return "not found";
    }
    return "saved";
}

namespace save_lines {

std::string entryLine(const SavedEntry& entry)
{
    return "entry\t" + std::string(stateWord(entry.state)) + '\t'
        + std::to_string(entry.bytesMissing) + '\t' + report_lines::escaped(entry.path) + '\t'
        + report_lines::escaped(entry.detail) + '\n';
}

std::string reportLine(std::string_view name)
{
    return "report\t" + report_lines::escaped(name) + '\n';
}

std::string savingLine(std::string_view path)
{
    return "saving\t" + report_lines::escaped(path) + '\n';
}

// The return value tells only whether entry was filled; the done line returns false too and is
// seen through done. An entry is checked in full before outcome is touched, so a refused line
// changes no total.
bool take(std::string_view line, SaveOutcome& outcome, SavedEntry& entry, bool& done)
{
    const std::vector<std::string_view> parts = report_lines::fields(line, 1);
    const std::string_view kind = parts.front();
    if (kind == "done" && parts.size() == 1) {
        done = true;
        return false;
    }
    if (parts.size() == 2 && kind == "filesystem") {
        outcome.filesystems.push_back(report_lines::unescaped(parts[1]));
        return false;
    }
    if (parts.size() == 2 && kind == "note") {
        outcome.notes.push_back(report_lines::unescaped(parts[1]));
        return false;
    }
    if (parts.size() == 2 && kind == "failed") {
        outcome.failure = report_lines::unescaped(parts[1]);
        return false;
    }
    if (parts.size() == 2 && kind == "saving") {
        outcome.beingSaved = report_lines::unescaped(parts[1]);
        return false;
    }
    if (parts.size() == 2 && kind == "report") {
        outcome.reportName = report_lines::unescaped(parts[1]);
        return false;
    }
    if (kind != "entry")
        refuse(line);
    const std::vector<std::string_view> entryFields = report_lines::fields(line, 4);
    // Splitting at four tabs leaves any surplus in the fifth field. Since path and detail are
    // escaped, a raw tab there means a sixth field, and the line is refused.
    if (entryFields.size() != 5 || entryFields[4].find('\t') != std::string_view::npos)
        refuse(line);
    entry = {};
    bool known = false;
    for (const State state : allStates) {
        if (stateWord(state) == entryFields[1]) {
            entry.state = state;
            known = true;
        }
    }
    const std::string_view count = entryFields[2];
    const auto [end, error]
        = std::from_chars(count.data(), count.data() + count.size(), entry.bytesMissing);
    if (!known || error != std::errc() || end != count.data() + count.size()
        || entry.bytesMissing < 0)
        refuse(line);
    entry.path = report_lines::unescaped(entryFields[3]);
    entry.detail = report_lines::unescaped(entryFields[4]);
    // Both sides are unescaped, so the paths compare as the child meant them. An entry for another
    // path leaves beingSaved alone, and what remains at the end names the file that was cut off.
    if (entry.path == outcome.beingSaved)
        outcome.beingSaved.clear();
    switch (entry.state) {
    case State::whole:
        ++outcome.whole;
        break;
    case State::damaged:
        // The slash at the end marks a folder whose listing was lost: it is counted apart and adds
        // nothing to bytesMissing.
        if (entry.path.ends_with('/')) {
            ++outcome.damagedFolders;
            break;
        }
        ++outcome.damaged;
        outcome.bytesMissing += entry.bytesMissing;
        break;
    case State::leftOut:
        // The entry's missing bytes are not added to the total, which covers only damaged files
        // that were saved.
        ++outcome.leftOut;
        break;
    case State::notSaved:
        ++outcome.notSaved;
        break;
    case State::renamed:
        ++outcome.renamed;
        break;
    case State::notFound:
        ++outcome.notFound;
        break;
    }
    return true;
}

} // namespace save_lines

SaveOutcome saveFiles(const std::string& copyPath, const RescueMap& map, int folder,
    const SaveFilesOptions& options, const std::function<void(const SavedEntry&)>& onEntry)
{
    std::vector<std::string> arguments {
        "save", copyPath, std::to_string(map.size()), options.skipDamaged ? "skip" : "keep"};
    // The count goes before the paths so that the child can tell where they end and the faults
    // begin: two paths give "2", "a", "b", then the faults.
    arguments.push_back(std::to_string(options.paths.size()));
    arguments.insert(arguments.end(), options.paths.begin(), options.paths.end());
    for (const std::string& fault : options.faults.arguments())
        arguments.push_back(fault);
    const std::chrono::milliseconds timeLimit
        = options.timeLimit.count() > 0 ? options.timeLimit : walkTimeLimitFor(copyPath);

    SaveOutcome outcome;
    bool done = false;
    HoleStream holes(map);
    const ChildEnding ending = runInChild(
        arguments, [&holes] { return holes.next(); }, timeLimit,
        [&](std::string_view line) {
            // A line that take refuses becomes a note and the save goes on, so one bad line does
            // not lose the entries after it.
            try {
                SavedEntry entry;
                if (save_lines::take(line, outcome, entry, done))
                    onEntry(entry);
            } catch (const std::invalid_argument& error) {
                outcome.notes.push_back(error.what());
            }
        },
        options.stop, folder);
    const std::string walk = "The save of the files in \"" + copyPath + "\"";
    // The checks below run from the most certain cause to the least. A time-out, a stop or a
    // failed wait replaces whatever the child said; otherwise the child's own sentence stands,
    // ahead of an abnormal end. The done flag comes last: a child that ends normally without its
    // done line still counts as a failure.
    const std::string kept = "; the files saved until then are kept.";
    // What the walk had under way when it was ended, or ended.
    const std::string incomplete = outcome.beingSaved.empty() ? std::string()
                                                              : " \""
            + safe_names::printable(outcome.beingSaved) + "\" was being saved, and is incomplete.";
    if (ending.timedOut)
        outcome.failure = walk + " took more than " + secondsText(timeLimit) + " and was stopped"
            + kept + incomplete;
    else if (ending.stopped)
        outcome.failure = walk + " was stopped before it was done" + kept + incomplete;
    else if (!ending.waitFailure.empty())
        outcome.failure = "Cannot wait for the save of the files in \"" + copyPath
            + "\": " + ending.waitFailure + ".";
    else if (!outcome.failure.empty()) {
        // Said by the child.
    } else if (const std::string end = ending.abnormalEnd(); !end.empty())
        outcome.failure = walk + " " + end + kept + incomplete;
    else if (!done)
        outcome.failure = walk + " ended before it was done" + kept + incomplete;
    // Done only after the child has ended and the sentence is settled. When the child never gave a
    // list name, reportName is empty and appendToList returns at once.
    if (!outcome.failure.empty())
        appendToList(folder, outcome.reportName, outcome.failure);
    return outcome;
}
