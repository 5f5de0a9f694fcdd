/*
 * Has a child process walk the copy's filesystems and folds the lines it writes into one
 * DamageReport. Arguments go out on the command line, holes go out on request from a stream made
 * from the map, and findings come back a line at a time through report_lines::take. How the child
 * ended is weighed only after the run, together with the failure sentence and the done mark its
 * lines may have left.
 */
#include "damaged_files.h"

#include "child_walk.h"
#include "hole_set.h"
#include "mapfile.h"
#include "report_lines.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// What a report keeps of its child's sentences, whatever the child writes: so many notes and
// filesystems, so many lines it cannot take, each cut.
constexpr std::size_t mostNotes = 1000;
constexpr std::size_t mostFilesystems = 1000;
constexpr int mostGarbled = 20;
constexpr std::size_t longestGarbled = 300; // bytes of a note about such a line

} // namespace

DamageReport findDamagedFiles(
    const std::string& copyPath, const RescueMap& map, const DamagedFilesOptions& options)
{
    std::vector<std::string> arguments {"damaged", copyPath, std::to_string(map.size())};
    for (const std::string& fault : options.faults.arguments())
        arguments.push_back(fault);
    DamageReport report;
    bool done = false;
    int garbled = 0; // lines the report could not take
    bool notesCut = false;
    ChildEnding ending;
    // The holes are made from the map as the walk reads them, and only when it asks: a copy
    // without a filesystem needs none of them.
    HoleStream holes(map);
    try {
        ending = runInChild(
            arguments, [&holes] { return holes.next(); }, options.timeLimit,
            [&](std::string_view line) {
                // The counts before the line tell which sentences it added, so that only those are
                // cut short or taken back.
                const std::size_t notesBefore = report.notes.size();
                const std::size_t filesystemsBefore = report.filesystems.size();
                try {
                    // take stands first so that lines after the done line are still read; the
                    // other order would skip them.
                    done = report_lines::take(line, report) || done;
                } catch (const std::invalid_argument& error) {
                    // From the 21st such line on, lines are still counted and dropped but leave no
                    // note.
                    if (++garbled <= mostGarbled) {
                        const std::string_view said = error.what();
                        report.notes.emplace_back(said.substr(0, longestGarbled));
                        if (said.size() > longestGarbled)
                            report.notes.back() += "…";
                    }
                }
                if (report.filesystems.size() > mostFilesystems)
                    report.filesystems.resize(filesystemsBefore);
                for (auto* said : {&report.notes, &report.filesystems}) {
                    if (said->size() > (said == &report.notes ? notesBefore : filesystemsBefore))
                        said->back() = report_lines::cutSentence(std::move(said->back()));
                }
                report.failure = report_lines::cutSentence(std::move(report.failure));
                // The 1001st note is taken back and the closing sentence takes its place, making
                // 1001 in all. From then on notesBefore counts that sentence too, so a later note
                // is dropped (1002 back to 1001) and the sentence stays.
                if (report.notes.size() > mostNotes) {
                    report.notes.resize(notesBefore);
                    if (!std::exchange(notesCut, true))
                        report.notes.push_back("The walk said more than "
                            + std::to_string(mostNotes) + " things: those past them are left out.");
                }
            },
            options.stop);
    } catch (const std::system_error& error) {
        report.failure = "The walk of the filesystems in " + quoted(copyPath) + " did not start. "
            + error.what() + ".";
    }
    report.holesHandedOver = holes.given();
    const std::string walk = "The walk of the filesystems in " + quoted(copyPath);
    const std::string until = "; the files listed are those found until then.";
    // The order decides which reason is told. A time limit, a stop or a failed wait replaces a
    // failure the child wrote; that failure in turn goes before an abnormal end, which may only
    // follow from it. A missing done line counts last, when nothing else explains the short walk.
    if (ending.timedOut) {
        report.failure = walk + " took more than " + secondsText(options.timeLimit)
            + " and was stopped" + until;
    } else if (ending.stopped) {
        report.failure = walk + " was stopped before it was done" + until;
    } else if (!ending.waitFailure.empty()) {
        report.failure = "Cannot wait for the walk of the filesystems in " + quoted(copyPath) + ": "
            + ending.waitFailure + ".";
    } else if (!report.failure.empty()) {
        // Said already: the copy could not be opened.
    } else if (const std::string end = ending.abnormalEnd(); !end.empty()) {
        report.failure = walk + " " + end + until;
    } else if (!done) {
        report.failure = walk + " ended before it was done" + until;
    }
    return report;
}

DamageReport findDamagedFiles(const std::string& copyPath, const DamagedFilesOptions& options)
{
    // Read before any child is started and outside any try, so an unreadable mapfile reaches the
    // caller as an exception, not as a failure sentence.
    const Mapfile mapfile = mapfile::read(copyPath + ".map");
    return findDamagedFiles(copyPath, mapfile.map, options);
}
