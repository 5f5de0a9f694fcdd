#pragma once

#include "regional_formats.h"
#include "save_files.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// One save of a copy's files into a folder as a user runs it, for any front: the copy and the
// folder checked as "ombrix --save-files" checks them (save_folder.h), the save on a worker
// thread of its own, a poll of how far it has come, and a cancel that ends the walk at once.
// Start, poll and cancel belong to the front's thread; the worker only hands over its entries
// and its end. Qt Core only.
class FilesSaving
{
public:
    // How far the save has come, as a poll gives it.
    struct Progress
    {
        bool running = false; // from start() until the end has been polled
        std::int64_t filesSaved = 0; // whole or damaged, so far
        std::int64_t entries = 0; // every file and folder told of so far
        QString lastPath; // the path in the copy of the last entry, printable; empty before one
        bool ended = false; // this poll hands over the end (once)
        // At the end: the run log's line ("Saved 12 files into ..." or why the save failed or
        // was cancelled), and the notes before it (no map beside the copy, a line the walk
        // garbled).
        QStringList notes;
        QString endLine;
        bool succeeded = false; // the walk went to its end (some files may be damaged)
        std::optional<SaveOutcome> outcome; // at the end, when the walk ran
    };

    FilesSaving() = default;
    // A save still running is cancelled, and waited for (the walk is killed at once).
    ~FilesSaving();
    FilesSaving(const FilesSaving&) = delete;
    FilesSaving& operator=(const FilesSaving&) = delete;

    void setFormats(const RegionalFormats& formats) { formats_ = formats; }

    // Starts saving the files of the copy at copyPath into the folder at folderPath (options'
    // paths, skipDamaged, limits and faults are kept; its stop is the cancel's). Returns the
    // sentence that refuses the copy or the folder, as the command says it (nothing started,
    // nothing written), or an empty one when the save is under way. Refused while a save runs.
    QString start(
        const std::string& copyPath, const std::string& folderPath, SaveFilesOptions options = {});

    // What changed since start(): the counts, and once, the end. Never waits for the walk.
    Progress poll();

    // Ends the walk at once (its child is killed); the save ends with the sentence that says it
    // was stopped, and what it saved until then stays. Does nothing when no save runs.
    void cancel();

    // From start() until the poll that hands over the end.
    bool isRunning() const { return running_; }

    // The run log's line for a save that went to its end: the files saved, how many of them
    // are damaged, left out, not saved or renamed, and where the list of them is.
    static QString summary(
        const SaveOutcome& outcome, const std::string& folderPath, const RegionalFormats& formats);

private:
    struct Shared
    {
        std::mutex mutex;
        std::int64_t filesSaved = 0;
        std::int64_t entries = 0;
        std::string lastPath;
        bool done = false;
        std::optional<SaveOutcome> outcome;
        std::string error; // the map could not be read, or no child could be started
        std::string note; // no map beside the copy
    };

    RegionalFormats formats_;
    std::string copyPath_;
    std::string folderPath_;
    std::shared_ptr<Shared> shared_;
    std::jthread worker_;
    bool running_ = false;
};
