/*
 * Keeps a copy's map and file index in step while a worker thread lists the copy again. list()
 * starts the worker on its own copy of the map; map changes arriving meanwhile go to the current
 * index at once and are also queued. takeListed(), polled by the owner, replays the queue on the
 * finished index, carries the ticks over by path through findEntry() and only then replaces the
 * old index. The worker and the owner meet only in the mutex-guarded Shared.
 */
#include "files_of_copy.h"

#include <algorithm>
#include <string_view>
#include <utility>

FilesOfCopy::FilesOfCopy(ListFiles list)
    : list_(std::move(list))
{ }

FilesOfCopy::~FilesOfCopy()
{
    cancel();
}

std::vector<CopyFiles::Change> FilesOfCopy::setMap(RescueMap map)
{
    MapChanges whole;
    whole.whole = std::make_shared<const RescueMap>(std::move(map));
    return apply(whole);
}

std::vector<CopyFiles::Change> FilesOfCopy::apply(const MapChanges& changes)
{
    changes.applyTo(map_);
    // The worker builds from the map as it stood at list(), so later changes must be kept for its
    // result. Past maxPieces the queue is dropped, as map_ already holds the sum of them.
    if (listing_ && !pendingEverything_) {
        pendingPieces_ += changes.pieces.size();
        if (changes.everything() || pendingPieces_ > MapChangeFeed::maxPieces) {
            pendingEverything_ = true;
            pending_.clear();
        } else {
            pending_.push_back(changes);
        }
    }
    return files_ ? files_->apply(changes) : std::vector<CopyFiles::Change> {};
}

void FilesOfCopy::list(const std::string& copyPath)
{
    cancel();
    copyPath_ = copyPath;
    listing_ = true;
    pending_.clear();
    pendingPieces_ = 0;
    pendingEverything_ = false;
    shared_ = std::make_shared<Shared>();
    worker_ = std::jthread(
        [shared = shared_, list = list_, copyPath, map = map_](std::stop_token stop) mutable {
            std::unique_ptr<CopyFiles> built;
            try {
                // Read before the call below, whose arguments may be evaluated in either order,
                // one of them moving map away.
                const std::int64_t mapEnd = map.size();
                built = std::make_unique<CopyFiles>(list(copyPath, mapEnd, stop), std::move(map));
            } catch (const std::exception& error) {
                // An exception leaving the thread's function would end the program, so it becomes
                // an index with the root alone and a failure text.
                CopyListing failed;
                failed.failure = error.what();
                built = std::make_unique<CopyFiles>(std::move(failed), RescueMap());
            }
            const std::lock_guard lock(shared->mutex);
            shared->built = std::move(built);
            shared->done = true;
        });
}

void FilesOfCopy::cancel()
{
    if (!listing_)
        return;
    worker_.request_stop();
    // Assigning an empty jthread joins the old one, so this blocks until the listing function
    // returns.
    worker_ = {};
    listing_ = false;
    pending_.clear();
}

void FilesOfCopy::clear()
{
    cancel();
    files_.reset();
    map_ = RescueMap();
    copyPath_.clear();
}

bool FilesOfCopy::takeListed()
{
    if (!listing_)
        return false;
    std::unique_ptr<CopyFiles> built;
    {
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->done)
            return false;
        built = std::move(shared_->built);
    }
    worker_ = {};
    listing_ = false;
    if (pendingEverything_) {
        MapChanges whole;
        whole.whole = std::make_shared<const RescueMap>(map_);
        built->apply(whole);
    } else {
        for (const MapChanges& changes : pending_)
            built->apply(changes);
    }
    pending_.clear();
    // The ticks stay on what is still there.
    if (files_ && files_->anyTicked()) {
        // tickedPaths() is empty when everything is ticked, so that case is carried over through
        // the root, which also ticks entries new to this listing.
        if (files_->tick(CopyFiles::root) == CopyFiles::Tick::all)
            built->setTicked(CopyFiles::root, true);
        for (const std::string& path : files_->tickedPaths()) {
            if (const auto entry = findEntry(*built, path))
                built->setTicked(*entry, true);
        }
    }
    files_ = std::move(built);
    return true;
}

std::optional<CopyFiles::Entry> findEntry(const CopyFiles& files, const std::string& path)
{
    CopyFiles::Entry at = CopyFiles::root;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty parts are skipped: "/photos//a.jpg" looks up "photos", then "a.jpg".
        if (name.empty())
            continue;
        // Folders first, then files, each by name.
        const auto inside = files.children(at);
        const auto isFolder
            = [&](CopyFiles::Entry entry) { return files.kind(entry) != ListedEntry::Kind::file; };
        const auto files0 = std::partition_point(inside.begin(), inside.end(), isFolder);
        std::optional<CopyFiles::Entry> found;
        // Names are sorted only within each group, so each gets its own binary search; a folder
        // wins over a file of the same name.
        for (const auto& [first, last] :
            {std::pair {inside.begin(), files0}, {files0, inside.end()}}) {
            const auto hit = std::lower_bound(
                first, last, name, [&](CopyFiles::Entry entry, std::string_view wanted) {
                    return std::string_view(files.name(entry)) < wanted;
                });
            if (hit != last && files.name(*hit) == name) {
                found = *hit;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        at = *found;
    }
    return at == CopyFiles::root ? std::nullopt : std::optional(at);
}
