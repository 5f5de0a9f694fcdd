#pragma once

#include "copy_files.h"
#include "copy_listing.h"
#include "map_changes.h"
#include "rescue_map.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// The files of a copy as a front follows them (the Files page): a mirror of the copy's map, kept
// up to date by the rescue's map changes (MapChanges) or set whole (a map the user opens, the
// map of a rescue that ended); the listing of the copy's files on a worker of its own, which
// builds their index (CopyFiles) there too and hands it over whole; and the index, brought up to
// date with every change. Lives on the front's thread; never waits for the listing but in its
// destructor, which ends the walk at once. Qt Core only.
class FilesOfCopy
{
public:
    // Lists the copy at copyPath, of a source mapEnd bytes long; a stop asked through stop ends
    // the walk at once (listCopyFiles). Runs on the listing's worker.
    using ListFiles = std::function<CopyListing(
        const std::string& copyPath, std::int64_t mapEnd, std::stop_token stop)>;

    // The listing through ombrix-walk (listCopyFiles).
    static ListFiles throughTheWalk();

    explicit FilesOfCopy(ListFiles list = throughTheWalk());
    ~FilesOfCopy();
    FilesOfCopy(const FilesOfCopy&) = delete;
    FilesOfCopy& operator=(const FilesOfCopy&) = delete;

    void setListFiles(ListFiles list) { list_ = std::move(list); }

    // The map anew, as a whole (the index, when there is one, takes it as everything changed).
    // Returns the entries whose state changed.
    std::vector<CopyFiles::Change> setMap(RescueMap map);

    // The map's changes since those before: the mirror and the index take them, and a listing
    // under way gets them once it is handed over. Returns the entries whose state changed.
    std::vector<CopyFiles::Change> apply(const MapChanges& changes);

    const RescueMap& map() const { return map_; }

    // Lists the files of the copy at copyPath, as the map now stands, on the worker; a listing
    // under way is ended first. The index stays as it is until the new one is handed over.
    void list(const std::string& copyPath);

    // Ends a listing under way at once; its index is never handed over.
    void cancel();

    // Forgets the index and the map, and ends a listing under way: for another copy.
    void clear();

    // From list() until takeListed() has handed its index over (or cancel()).
    bool isListing() const { return listing_; }

    // True once, when the listing has ended and its index has replaced the one before, every
    // change since list() taken, and the ticks of the one before carried over by path.
    bool takeListed();

    // The index; null until a listing was handed over.
    CopyFiles* files() { return files_.get(); }
    const CopyFiles* files() const { return files_.get(); }

    // The copy the index (or the listing under way) is of.
    const std::string& copyPath() const { return copyPath_; }

private:
    struct Shared
    {
        std::mutex mutex;
        std::unique_ptr<CopyFiles> built; // guarded by mutex
        bool done = false; // guarded by mutex
    };

    ListFiles list_;
    RescueMap map_;
    std::unique_ptr<CopyFiles> files_;
    std::string copyPath_;
    bool listing_ = false;
    std::shared_ptr<Shared> shared_;
    // Changes since list(), for the index it builds; past the bound, the mirror whole at hand-over.
    std::vector<MapChanges> pending_;
    std::size_t pendingPieces_ = 0;
    bool pendingEverything_ = false;
    std::jthread worker_;
};

// The entry at path in files (as CopyFiles::path gives it), found by its names from the root
// down; nothing when there is none.
std::optional<CopyFiles::Entry> findEntry(const CopyFiles& files, const std::string& path);
