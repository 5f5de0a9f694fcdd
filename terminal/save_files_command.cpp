#include "save_files_command.h"

#include "command_line.h"
#include "device_overlap.h"
#include "files_behind.h"
#include "io_error.h"
#include "mapfile.h"
#include "regular_file.h"
#include "report_lines.h"
#include "rescue_map.h"
#include "safe_names.h"
#include "save_files.h"
#include "termination_signals.h"

#include <QEventLoop>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

void print(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
}

std::string quoted(const std::string& path)
{
    return "\"" + safe_names::printable(path) + "\"";
}

// Why FOLDER cannot take the files of the copy (whose status is copy), as a sentence; empty when
// it can.
std::string folderRefusal(
    const std::string& folderPath, int folder, const struct stat& copy, const std::string& copyPath)
{
    struct stat there
    { };
    if (::fstat(folder, &there) != 0)
        return "Cannot save into " + quoted(folderPath) + ": " + std::strerror(errno) + ".";
    if (there.st_dev == copy.st_dev && there.st_ino == copy.st_ino)
        return "Cannot save into " + quoted(folderPath) + ": it is the copy itself.";
    // A folder on a filesystem that a loop device reads from the copy (the copy mounted) would
    // write into the copy.
    const FileIdentity copyIdentity {copy.st_dev, copy.st_ino};
    const std::vector<FileIdentity> behind = filesBehind(DeviceNumber::of(there.st_dev));
    if (std::find(behind.begin(), behind.end(), copyIdentity) != behind.end())
        return "Cannot save into " + quoted(folderPath)
            + ": it lies on a filesystem that a loop device reads from the copy " + quoted(copyPath)
            + ", which saving would change.";
    if (S_ISBLK(copy.st_mode)
        && fileSystemOnDevice(DeviceNumber::of(there.st_dev), DeviceNumber::of(copy.st_rdev)))
        return "Cannot save into " + quoted(folderPath) + ": it lies on the disk "
            + quoted(copyPath) + " itself, which saving would change.";
    return {};
}

// The copy's map; without one, a map of the copy that calls every byte rescued (said on err).
// Throws IoError or MapfileError when the map cannot be read.
RescueMap mapOf(const std::string& copyPath, std::int64_t copySize, std::FILE* err)
{
    const std::string mapPath = copyPath + ".map";
    struct stat map
    { };
    if (::lstat(mapPath.c_str(), &map) != 0 && errno == ENOENT) {
        print(err,
            "No map " + quoted(mapPath)
                + " beside the copy: every byte of it counts as rescued.\n");
        RescueMap all(copySize);
        all.mark(0, copySize, BlockState::finished);
        return all;
    }
    return mapfile::read(mapPath).map;
}

// What the save gave, or the sentence of what kept it from starting, or the request to end that
// cut it short.
struct Saved
{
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
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    walk.join();
    return saved;
}

// The line out gets for an entry.
std::string entryLine(const SavedEntry& entry)
{
    std::string line
        = std::string(stateWord(entry.state)) + '\t' + report_lines::escaped(entry.path);
    if (entry.state == SavedEntry::State::damaged || entry.state == SavedEntry::State::leftOut)
        line += '\t' + std::to_string(entry.bytesMissing);
    else if (!entry.detail.empty())
        line += '\t' + safe_names::printable(entry.detail);
    return line + '\n';
}

std::string count(std::int64_t number, const char* one, const char* many)
{
    return std::to_string(number) + ' ' + (number == 1 ? one : many);
}

} // namespace

int runSaveFiles(const SaveFilesRequest& request, std::FILE* out, std::FILE* err)
{
    // The copy: a regular file or a disk (the walk would wait in open(2) on a named pipe).
    const int copyFd = ::open(request.copy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (copyFd < 0) {
        print(err,
            "Cannot open " + quoted(request.copy) + " for reading: " + std::strerror(errno)
                + ".\n");
        return 1;
    }
    struct stat copy
    { };
    const bool examined = ::fstat(copyFd, &copy) == 0;
    const off_t copySize = ::lseek(copyFd, 0, SEEK_END);
    ::close(copyFd);
    if (!examined || (!S_ISREG(copy.st_mode) && !S_ISBLK(copy.st_mode))) {
        print(err,
            "Cannot read " + quoted(request.copy) + ": it is "
                + (examined ? fileKindName(copy.st_mode)
                            : std::string("nothing Ombrix can examine"))
                + ", not a copy (a regular file or a disk).\n");
        return 1;
    }

    const int folder = ::open(request.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        const int code = errno;
        struct stat there
        { };
        const std::string why = code == ENOTDIR && ::stat(request.folder.c_str(), &there) == 0
            ? "it is " + fileKindName(there.st_mode) + ", not a folder"
            : std::string(std::strerror(code));
        print(err, "Cannot save into " + quoted(request.folder) + ": " + why + ".\n");
        return 2;
    }
    struct Closing
    {
        int fd;
        ~Closing() { ::close(fd); }
    } closing {folder};
    try {
        if (const std::string refusal = folderRefusal(request.folder, folder, copy, request.copy);
            !refusal.empty()) {
            print(err, refusal + '\n');
            return 2;
        }
    } catch (const IoError& error) {
        print(err, std::string(error.what()) + ".\n");
        return 2;
    }

    std::optional<RescueMap> map;
    try {
        map = mapOf(request.copy, std::max<std::int64_t>(copySize, 0), err);
    } catch (const std::exception& error) {
        print(err, std::string(error.what()) + '\n');
        return 1;
    }
    const Saved saved = saveUnlessAskedToEnd(request, *map, folder, [&](const SavedEntry& entry) {
        print(out, entryLine(entry));
        std::fflush(out);
    });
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
    if (outcome.notFound > 0)
        print(err,
            count(outcome.notFound, "path asked for is", "paths asked for are") + " not in "
                + quoted(request.copy) + " (the lines \"not found\" name them).\n");
    return outcome.allWhole() ? 0 : 1;
}
