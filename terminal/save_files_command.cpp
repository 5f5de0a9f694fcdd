/*
 * Saves files out of a rescued copy and turns the outcome into lines, sentences and an exit
 * status. The target is checked first, then the map is read, and only then does the save start on
 * a worker thread while the calling thread runs an event loop that listens for signals. Both
 * threads fill one shared result, which is read once the worker has been joined. Each early return
 * settles the status, so the order of the checks decides which reason wins.
 */
#include "save_files_command.h"

#include "command_line.h"
#include "report_lines.h"
#include "rescue_map.h"
#include "safe_names.h"
#include "save_files.h"
#include "save_folder.h"
#include "termination_signals.h"

#include <QEventLoop>

#include <cstring>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace {

void print(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
}

std::string quoted(const std::string& path)
{
    return "\"" + safe_names::printable(path) + "\"";
}

// What the save gave, or the sentence of what kept it from starting, or the request to end that
// cut it short.
struct Saved
{
    // The worker writes outcome and error, the thread with the event loop writes signalNumber; as
    // they touch different members, and the result is read after the join, no lock is needed.
    SaveOutcome outcome;
    std::string error;
    int signalNumber = 0;
};

// Saves on a thread of its own while this one waits for the system's requests to end (SIGTERM,
// SIGINT, SIGHUP), which kill the walk's child at once.
Saved saveUnlessAskedToEnd(const SaveFilesRequest& request, const RescueMap& map, int folder,
    const std::function<void(const SavedEntry&)>& onEntry)
{
    Saved saved;
    QEventLoop loop;
    TerminationSignals endRequests;
    std::stop_source stop;
    QObject::connect(&endRequests, &TerminationSignals::received, &loop, [&](int number) {
        // The first signal decides the exit status; later ones merely repeat the stop request. The
        // handler leaves the loop running: it ends when saveFiles has returned or thrown.
        if (saved.signalNumber == 0)
            saved.signalNumber = number;
        stop.request_stop();
    });
    std::jthread walk([&] {
        try {
            SaveFilesOptions options;
            options.paths = request.paths;
            options.skipDamaged = request.skipDamaged;
            options.stop = stop.get_token();
            saved.outcome = saveFiles(request.copy, map, folder, options, onEntry);
        } catch (const std::exception& error) {
            saved.error = error.what();
        }
        // Queued, so that a walk that ends before exec() begins still ends the loop: a direct
        // quit() would be lost then, and exec() would wait for ever.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    walk.join();
    return saved;
}

// The line out gets for an entry.
std::string entryLine(const SavedEntry& entry)
{
    // Tab-separated fields: a damaged file "a" with 512 bytes missing ends in a tab and 512. A
    // left out entry gets its byte count too, not its detail; for other states an empty detail
    // means no third field.
    std::string line
        = std::string(stateWord(entry.state)) + '\t' + report_lines::escaped(entry.path);
    if (entry.state == SavedEntry::State::damaged || entry.state == SavedEntry::State::leftOut)
        line += '\t' + std::to_string(entry.bytesMissing);
    else if (!entry.detail.empty())
        line += '\t' + safe_names::printable(entry.detail);
    return line + '\n';
}

// Zero takes the plural: "0 files", "1 file", "2 files".
std::string count(std::int64_t number, const char* one, const char* many)
{
    return std::to_string(number) + ' ' + (number == 1 ? one : many);
}

} // namespace

int runSaveFiles(const SaveFilesRequest& request, std::FILE* out, std::FILE* err)
{
    const SaveTarget target(request.copy, request.folder);
    // Refused before the map is read; a refusal over the folder gives 2, any other 1.
    if (target.refusal() != SaveTarget::Refusal::none) {
        print(err, target.sentence() + '\n');
        return target.refusal() == SaveTarget::Refusal::folder ? 2 : 1;
    }
    const int folder = target.folder();
    // Optional because the map is made inside the try block but used after it.
    std::optional<RescueMap> map;
    try {
        std::string note;
        map = saveMapOf(request.copy, target.copySize(), note);
        if (!note.empty())
            print(err, note + '\n');
    } catch (const std::exception& error) {
        print(err, std::string(error.what()) + '\n');
        return 1;
    }
    // Flushed at each entry, as a pipe or file would otherwise hold lines back in the buffer.
    const Saved saved = saveUnlessAskedToEnd(request, *map, folder, [&](const SavedEntry& entry) {
        print(out, entryLine(entry));
        std::fflush(out);
    });
    // Looked at before the error, so that an exception thrown while stopping does not hide the
    // signal. No summary is printed; SIGTERM (15) gives 143.
    if (saved.signalNumber != 0) {
        print(err,
            "The save of the files in " + quoted(request.copy) + " was stopped by signal "
                + std::to_string(saved.signalNumber) + " (" + strsignal(saved.signalNumber)
                + "); the files saved until then are kept.\n");
        return TerminationSignals::exitStatusFor(saved.signalNumber);
    }
    if (!saved.error.empty()) {
        print(err, saved.error + '\n');
        return 1;
    }
    const SaveOutcome& outcome = saved.outcome;
    const std::string list = outcome.reportName.empty()
        ? std::string()
        : " The list: " + quoted(request.folder + "/" + outcome.reportName) + ".";
    // Damaged files count as saved: 3 whole and 1 damaged read "Saved 4 files ..., 1 of them
    // damaged". The summary comes before the failure check, so a walk that failed midway still
    // reports what it saved.
    print(out,
        "Saved " + count(outcome.whole + outcome.damaged, "file", "files") + " into "
            + quoted(request.folder) + ", " + std::to_string(outcome.damaged) + " of them damaged ("
            + count(outcome.bytesMissing, "byte", "bytes") + " missing, saved as zeros); "
            + std::to_string(outcome.leftOut) + " left out, " + std::to_string(outcome.notSaved)
            + " not saved, " + std::to_string(outcome.renamed) + " renamed"
            + (outcome.damagedFolders > 0
                    ? "; " + count(outcome.damagedFolders, "folder", "folders")
                        + " with a listing not wholly rescued"
                    : std::string())
            + "." + list + '\n');
    std::fflush(out);
    for (const std::string& note : outcome.notes)
        print(err, note + '\n');
    if (!outcome.failure.empty()) {
        print(err, outcome.failure + '\n');
        return 1;
    }
    if (outcome.filesystems.empty()) {
        print(err, "No filesystem Ombrix knows was found in " + quoted(request.copy) + ".\n");
        return 1;
    }
    // Only a message: the status is left to allWhole() below.
    if (outcome.notFound > 0)
        print(err,
            count(outcome.notFound, "path asked for is", "paths asked for are") + " not in "
                + quoted(request.copy) + " (the lines \"not found\" name them).\n");
    return outcome.allWhole() ? 0 : 1;
}
