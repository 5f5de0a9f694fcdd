/*
 * Saves a copy's files into a folder on a worker thread and tells the front's thread how far that
 * has come. start() checks the copy and the folder, then gives the worker a Shared to fill: its
 * counts with each entry, and at the end its outcome or error together with done. poll() copies
 * these out under the same mutex and, once done is set, joins the worker and turns the outcome
 * into the run log's line and notes. The other members are used on the front's thread alone, so
 * they need no lock.
 */
#include "files_saving.h"

#include "rescue_map.h"
#include "safe_names.h"
#include "save_folder.h"

#include <exception>
#include <utility>

namespace {

QString quotedPath(const std::string& path)
{
    return QStringLiteral("\"%1\"").arg(QString::fromStdString(safe_names::printable(path)));
}

} // namespace

FilesSaving::~FilesSaving()
{
    // The jthread asks the walk to stop and joins it.
    worker_ = {};
}

QString FilesSaving::start(
    const std::string& copyPath, const std::string& folderPath, SaveFilesOptions options)
{
    if (running_)
        return QStringLiteral("Files are being saved already; wait for that save to end.");
    // Made before any member changes, so a refusal leaves the paths and the state of the last save
    // as they were.
    auto target = std::make_unique<SaveTarget>(copyPath, folderPath);
    if (target->refusal() != SaveTarget::Refusal::none)
        return QString::fromStdString(target->sentence());
    worker_ = {}; // the last save's worker, ended already
    copyPath_ = copyPath;
    folderPath_ = folderPath;
    // A new Shared for each save starts the counts at zero. The worker holds its own reference to
    // it and its own copy of the path, so it never reaches into this object.
    shared_ = std::make_shared<Shared>();
    running_ = true;
    worker_ = std::jthread([shared = shared_, target = std::move(target), copyPath,
                               options = std::move(options)](std::stop_token stop) mutable {
        // Replaces whatever stop the caller put in options with the worker's own, through which
        // cancel() and the destructor reach the save.
        options.stop = stop;
        std::optional<SaveOutcome> outcome;
        std::string error;
        std::string note;
        // An exception that left the thread's function would end the whole program, so it is kept
        // as text for poll() to give as the end line.
        try {
            const RescueMap map = saveMapOf(copyPath, target->copySize(), note);
            outcome = saveFiles(
                copyPath, map, target->folder(), options, [&shared](const SavedEntry& entry) {
                    const std::lock_guard lock(shared->mutex);
                    ++shared->entries;
                    // A damaged entry whose path ends in '/' is a folder: it counts among the
                    // entries but not among the files, just as summary() keeps damagedFolders
                    // apart from damaged.
                    if (entry.state == SavedEntry::State::whole
                        || (entry.state == SavedEntry::State::damaged
                            && !entry.path.ends_with('/')))
                        ++shared->filesSaved;
                    shared->lastPath = entry.path;
                });
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        target.reset(); // the folder's descriptor is closed before the end is told
        const std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(outcome);
        shared->error = std::move(error);
        shared->note = std::move(note);
        shared->done = true;
    });
    return {};
}

FilesSaving::Progress FilesSaving::poll()
{
    Progress progress;
    if (!running_)
        return progress;
    progress.running = true;
    {
        const std::lock_guard lock(shared_->mutex);
        progress.filesSaved = shared_->filesSaved;
        progress.entries = shared_->entries;
        progress.lastPath = QString::fromStdString(safe_names::printable(shared_->lastPath));
        if (!shared_->done)
            return progress;
        progress.outcome = shared_->outcome;
        if (!shared_->note.empty())
            progress.notes << QString::fromStdString(shared_->note);
        if (!shared_->error.empty())
            progress.endLine = QString::fromStdString(shared_->error);
    }
    // The worker sets done as its last step, so this waits only for its thread to return, not for
    // the walk.
    worker_.join();
    running_ = false;
    progress.ended = true;
    // An outcome is there only when saveFiles() returned, and then error is empty; so the end line
    // set here never hides an error's text.
    if (const auto& outcome = progress.outcome) {
        for (const std::string& note : outcome->notes)
            progress.notes << QString::fromStdString(note);
        if (!outcome->failure.empty())
            progress.endLine = QString::fromStdString(outcome->failure);
        else if (outcome->filesystems.empty())
            progress.endLine = QStringLiteral("No filesystem Ombrix knows was found in %1.")
                                   .arg(quotedPath(copyPath_));
        else {
            progress.endLine = summary(*outcome, folderPath_, formats_);
            progress.succeeded = true;
        }
    }
    return progress;
}

void FilesSaving::cancel()
{
    if (running_)
        worker_.request_stop();
}

// With 10 whole, 2 damaged and 1 left out, this gives: Saved 12 files into "folder": 2 damaged, 1
// left out, followed by the report's path when there is a report.
QString FilesSaving::summary(
    const SaveOutcome& outcome, const std::string& folderPath, const RegionalFormats& formats)
{
    const std::int64_t files = outcome.whole + outcome.damaged;
    // One arg() call takes all three texts at once, so a "%1" inside the folder's path is not
    // taken for a place to fill.
    QString line = QStringLiteral("Saved %1 %2 into %3")
                       .arg(formats.grouped(files),
                           files == 1 ? QStringLiteral("file") : QStringLiteral("files"),
                           quotedPath(folderPath));
    QStringList parts;
    const auto part = [&](std::int64_t count, const QString& what) {
        if (count > 0)
            parts << formats.grouped(count) + QLatin1Char(' ') + what;
    };
    part(outcome.damaged, QStringLiteral("damaged"));
    part(outcome.damagedFolders,
        outcome.damagedFolders == 1 ? QStringLiteral("folder with a damaged listing")
                                    : QStringLiteral("folders with a damaged listing"));
    part(outcome.leftOut, QStringLiteral("left out"));
    part(outcome.notSaved, QStringLiteral("not saved"));
    part(outcome.renamed, QStringLiteral("renamed"));
    part(outcome.notFound, QStringLiteral("not found"));
    if (parts.isEmpty())
        return line + QStringLiteral(", all whole.");
    line += QStringLiteral(": ") + parts.join(QStringLiteral(", "));
    if (!outcome.reportName.empty())
        line += QStringLiteral(" (see %1)").arg(quotedPath(folderPath + "/" + outcome.reportName));
    return line + QLatin1Char('.');
}
