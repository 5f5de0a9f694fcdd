#include "damaged_files.h"

#include "child_walk.h"
#include "hole_set.h"
#include "mapfile.h"
#include "report_lines.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

} // namespace

DamageReport findDamagedFiles(
    const std::string& copyPath, const RescueMap& map, const DamagedFilesOptions& options)
{
    std::vector<std::string> arguments {"damaged", copyPath, std::to_string(map.size())};
    for (const std::string& fault : options.faults.arguments())
        arguments.push_back(fault);
    DamageReport report;
    bool done = false;
    ChildEnding ending;
    // The holes are made from the map as the walk reads them, and only when it asks: a copy
    // without a filesystem needs none of them.
    HoleStream holes(map);
    try {
        ending = runInChild(
            arguments, [&holes] { return holes.next(); }, options.timeLimit,
            [&](std::string_view line) {
                try {
                    done = report_lines::take(line, report) || done;
                } catch (const std::invalid_argument& error) {
                    report.notes.push_back(error.what());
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
    const Mapfile mapfile = mapfile::read(copyPath + ".map");
    return findDamagedFiles(copyPath, mapfile.map, options);
}
