#pragma once

#include "child_walk.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class HoleSet;
class RescueMap;

// Saving the files of a copy into a folder the user chose, read through The Sleuth Kit, never by
// mounting. The library reads the copy in the child program ombrix-walk, and the child writes
// the files itself, into the folder whose descriptor the parent opened and hands it (descriptor
// 4): the files' bytes never cross a pipe, the child needs no path, and every entry it makes is
// made relative to that descriptor (safe_names.h), so that nothing can be written outside it. The
// child's limits (time, processor time, memory) bound what a hostile image can make it spend;
// what it saved before a crash or a time-out stays saved.
//
// In the folder, the child makes "damaged-files.txt" (numbered when that name is taken) first,
// and adds a line to it for each file that is not saved whole and as it was named:
//   damaged<TAB>path<TAB>missing bytes 4096-8191, 12288-12799 (4608 bytes)
//   left out<TAB>path<TAB>damaged: missing bytes ...          (with --skip-damaged)
//   not saved<TAB>path<TAB>why
//   renamed<TAB>path<TAB>saved as SUB/a%0Ab: why
//   not found<TAB>path<TAB>no such file or folder in the copy
// A path is the file's path in the copy as "ombrix --damaged-files" writes it (after "Partition
// N" in a partitioned copy), written printable (safe_names::printable); ranges are of the file,
// from its byte 0, first and last byte, and hold zeros in the saved file.

// What became of one file or folder of the copy, as the child tells it.
struct SavedEntry
{
    enum class State { whole, damaged, leftOut, notSaved, renamed, notFound };
    State state = State::whole;
    std::string path; // in the copy, its bytes as the filesystem gives them
    std::int64_t bytesMissing = 0; // damaged, leftOut
    // A damaged folder (its listing lost) has its path with a '/' at the end, as
    // "ombrix --damaged-files" writes it.
    std::string detail; // notSaved: why; renamed: the path it was saved under in the folder
};

// The word a state is written as, in the child's lines and the program's output: "saved",
// "damaged", "left out", "not saved", "renamed", "not found".
std::string_view stateWord(SavedEntry::State state);

struct SaveFilesOptions
{
    std::vector<std::string> paths; // files or folders of the copy to save; none: all
    bool skipDamaged = false; // damaged files are left out (and listed) instead of saved
    // How long the walk may take; zero: a minute, and a second more for each 16 MiB of the copy.
    std::chrono::milliseconds timeLimit {0};
    ChildFaults faults;
    std::stop_token stop {};
};

// What a save came to, besides the entries handed on one by one.
struct SaveOutcome
{
    std::int64_t whole = 0; // files saved whole
    std::int64_t damaged = 0; // files saved with zeros where bytes are missing
    std::int64_t damagedFolders = 0; // folders whose listing was not wholly rescued
    std::int64_t leftOut = 0;
    std::int64_t notSaved = 0;
    std::int64_t renamed = 0;
    std::int64_t notFound = 0; // paths asked for that the copy does not hold
    std::int64_t bytesMissing = 0; // in the damaged files saved
    std::vector<std::string> filesystems; // "Partition 1: ext4"
    std::vector<std::string> notes;
    std::string reportName; // the list's name in the folder; empty when it could not be made
    // The file the child was writing, from when it made it until its entry came: after a walk
    // that ended badly, the file left incomplete.
    std::string beingSaved;
    // Why the save could not be made whole: the copy could not be opened, the walk failed, was
    // stopped or ran out of time (what it saved until then is kept). Empty when it went to its
    // end.
    std::string failure;

    // Everything asked for was saved whole.
    bool allWhole() const
    {
        return failure.empty() && damaged == 0 && damagedFolders == 0 && leftOut == 0
            && notSaved == 0 && notFound == 0 && !filesystems.empty();
    }
};

// Saves the files of the copy at copyPath into the folder whose descriptor is folder; the bytes
// map does not call rescued are saved as zeros (its holes go to the child as it reads them, and
// map must stay as it is meanwhile). Hands each file or
// folder's fate to onEntry as the child tells it (onEntry must not throw). A walk that ends
// badly has its sentence appended to the list in the folder as well. Never throws for what it
// finds in the copy; throws std::system_error when no child can be started.
SaveOutcome saveFiles(const std::string& copyPath, const RescueMap& map, int folder,
    const SaveFilesOptions& options, const std::function<void(const SavedEntry&)>& onEntry);

// The lines between the child and the parent: a kind, a tab, fields escaped as report_lines
// escapes them.
//   entry<TAB>state word<TAB>bytes missing<TAB>path<TAB>detail
//   report<TAB>the list's name in the folder
//   saving<TAB>path (a file made, its bytes being written; its entry follows)
//   filesystem<TAB>description    note<TAB>sentence    failed<TAB>sentence    done
namespace save_lines {
std::string entryLine(const SavedEntry& entry);
std::string reportLine(std::string_view name);
std::string savingLine(std::string_view path);
// Adds what line says to outcome, an entry to entry (returning true for it); throws
// std::invalid_argument for a line it cannot take. done is set by the done line.
bool take(std::string_view line, SaveOutcome& outcome, SavedEntry& entry, bool& done);
} // namespace save_lines

// The save itself, in the child, of the copy at copyPath whose map is mapEnd bytes long:
// arguments are ombrix-walk's after "save COPY LENGTH": "skip" or "keep" (damaged files), the
// count of paths asked for, the paths, then faults. askForHoles gets the holes from the parent
// (hole_set.h), the folder is descriptor 4. Returns the status to leave with; throws
// std::invalid_argument for arguments it cannot take.
int saveFilesInChild(const std::string& copyPath, std::int64_t mapEnd,
    const std::vector<std::string>& arguments,
    const std::function<HoleSet(std::int64_t mapEnd)>& askForHoles, const EmitLine& emit);
