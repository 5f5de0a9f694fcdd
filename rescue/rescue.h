#pragma once

#include "copy_writes.h"
#include "device_identity.h"
#include "failed_blocks.h"
#include "io_error.h"
#include "map_changes.h"
#include "map_pictures.h"
#include "mapfile.h"
#include "opening_checks.h"
#include "rescue_files.h"
#include "rescue_map.h"
#include "rescue_plan.h"
#include "rescue_progress.h"
#include "rescue_settings.h"
#include "slow_areas.h"
#include "source_ledger.h"
#include "source_reads.h"
#include "uring_reads.h" // for the fronts: how long a read left behind is held

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

// Thrown by step() and open() when a stop was asked for while the kernel held a read of the
// source: the read is left behind (never claimed in the map) and the rescue ends at once.
struct ReadLeftBehind
{ };

// The rescue engine: owns the source, the copy, the map of what is rescued and where the rescue
// stands, and does one step (one read and its write) per call, so that a worker thread runs it
// and a test drives it step by step. It knows nothing of windows; another thread may take its
// snapshot, and ask for a copy of its map, at any time.
//
// The map is kept beside the copy (the copy's name and ".map") in GNU ddrescue's format. It is
// saved at least every few seconds and at every end, and only after the copy's data are on the
// disk, so that a map never claims bytes a power cut could lose. A rescue started where a copy
// and its map are goes on from the map: what the map calls rescued is never read again.
class Rescue
{
public:
    // The paths, the block size and the user's choices (RescueSettings).
    using Settings = RescueSettings;

    // What one stage after the block pass rescued, for the run log.
    struct StageReport
    {
        RescueStage stage {}; // the stage's kind()
        int pass = 1;
        std::int64_t rescued = 0; // bytes
        std::int64_t reads = 0;
    };

    // The most time between two saves of the map during a rescue, as long as a save takes
    // less than a 49th of it: the wait after a save is at least 49 times what it took, so that
    // saving a map of millions of ranges costs the rescue at most 2 % of its time.
    static constexpr std::chrono::seconds saveInterval {5};
    static constexpr int saveWaitPerSaveTime = 49;

    Rescue() = default;
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;

    // True when the copy at copyPath holds something and has no map beside it: open() empties it
    // only when Settings::replaceCopy says so.
    static bool isCopyWithoutMap(const std::string& copyPath);

    // The sentence refusing a rescue from sourcePath into copyPath that would write its copy or
    // a map over a file the source reads (RescueFiles::whyNotWrite); empty when it would not.
    // sourceDescriptor is the source when it is open already, else sourcePath is opened to look
    // (and nothing found when it cannot be).
    static std::string whyNotWrite(
        const std::string& sourcePath, const std::string& copyPath, int sourceDescriptor = -1);

    // The map's path for a copy.
    static std::string mapPathFor(const std::string& copyPath) { return copyPath + ".map"; }

    // The copy's path in folder: the source's file name, or for a disk its name and ".img"
    // (/dev/sdb gives sdb.img).
    static std::string copyPathFor(const std::string& folder, const std::string& sourcePath);

    // Opens the source, then the copy, which stays locked against any other rescue until the
    // rescue ends. When resuming, takes the map, refusing before the copy is changed one that
    // cannot be read, is of another size or of another disk, calls rescued more than the copy
    // holds, or whose rescued bytes the source no longer gives (a few pieces are compared);
    // else empties the copy, keeping an earlier map as ".bak"; a copy without a map is emptied
    // only when settings.replaceCopy says so, and refused (CopyWithoutMap) otherwise. Failed
    // reads leave the bytes the copy held when it was opened as they were, and are zeros past
    // its end then, so that every byte keeps its offset. Then sets aside the copy's room on its
    // disk. Refuses, before anything is created, a source that is neither a file nor a disk, a
    // disk this user may not read, a copy on the disk being rescued, a copy or a map that is a
    // file the source reads (a loop device's backing file), a copy whose path holds anything
    // but a regular file (a link is never followed), and a copy that another rescue works on.
    // With settings.otherSource the source is another copy of the same data: a copy and its map
    // must be there; the map's size and disk checks give way to checkOtherSourceSize, and
    // checkOtherSource proves the source, before anything is written; then the map's holes are
    // read afresh from it (or, when the map and COPY.sources say it was under way, go on), and
    // COPY.sources lists what it filled.
    // Raises IoError or MapfileError; the files are closed again then, and a copy this call
    // created is removed.
    void open(const Settings& settings);

    // Reads the next piece and writes it. Returns false when the rescue has nothing left to
    // do. Raises IoError (the files stay open: closeAfterError).
    bool step();

    // Ends the rescue, done or stopped: flushes the copy, saves the map, closes both files.
    // Raises IoError.
    void finish();

    // A stop asked for through stop gives up a read of the source that the kernel holds
    // (ReadLeftBehind), where the reads go through io_uring, and ends a look at the copy's
    // filesystems at once. Before open().
    void setStopToken(std::stop_token stop) { stop_ = std::move(stop); }

    // True from a successful open() until finish() or closeAfterError().
    bool isOpen() const { return copy_.dstFile.isOpen(); }

    // True when the source is read through io_uring, so that a stop leaves a hung read behind.
    bool readsThroughUring() const { return sourceReads_ && sourceReads_->leavesHungReadsBehind(); }

    // True once a stop left a read of the source in the kernel (ReadLeftBehind was thrown).
    bool leftAReadBehind() const { return leftAReadBehind_; }

    // Closes both files after a raised error, saving the map first when the copy can still be
    // flushed. Returns the sentences of a write to the copy not reported yet and of a save that
    // failed too, else an empty string.
    std::string closeAfterError() noexcept;

    std::int64_t sourceSize() const { return copy_.sourceSize(); }
    // The unit of the sector passes: the device's logical sector, 4096 bytes (a page) for a file.
    std::int64_t sectorSize() const { return sectorSize_; }
    // The stages after the block pass that read something, in order; safe once the rescue ended.
    const std::vector<StageReport>& stageReports() const { return reports_; }
    // What the look at the filesystems found and what the used space first did, one sentence
    // each; safe once the rescue ended.
    const std::vector<std::string>& usedSpaceLines() const { return usedSpaceLines_; }
    // The free space this rescue leaves out: the bytes outside the used space that the map
    // calls not tried, sorted, from the moment the used space is known, when "Copy free space"
    // is off; else none. The map keeps them not tried, as GNU ddrescue would, for a later
    // rescue to read. For the thread that runs the rescue, or once it ended.
    const std::vector<ByteRange>& freeSpaceLeftOut() const { return freeSpaceLeftOut_; }
    // What the rescue found and did of the files to read first (found, not found, read or not),
    // one sentence each, as it goes: those from the from-th on. Any thread.
    std::vector<std::string> firstLinesFrom(std::size_t from) const;
    std::vector<std::string> firstLines() const { return firstLinesFrom(0); }
    // Hands the rescue files to read next, before anything else, as their byte ranges of the
    // source (any order; merged, and cut at the source's end, here): between two steps it keeps
    // them in COPY.first.map (writeFirstDomain), reads them through every stage (their pass,
    // trimming, scraping, retries), then goes on with the stage it was in from where that stood.
    // No ranges clear the choice: COPY.first.map goes, and the files chosen before are no longer
    // read first. Any thread, at any time; a choice the rescue has not taken when it ends is kept
    // in COPY.first.map for the next start, and one made once it has ended is written there at
    // once: that raises IoError when it cannot be (or the rescue never opened its copy).
    void chooseFirst(std::vector<ByteRange> domain);
    // The domain mapfile of a copy: the used space, for GNU ddrescue's -m.
    static std::string usedMapPathFor(const std::string& copyPath)
    {
        return copyPath + ".used.map";
    }
    // What open() has to tell the user about the way the source is read (a block size rounded
    // to whole sectors, a disk that refuses direct reads), one sentence each.
    const std::vector<std::string>& notes() const { return notes_; }
    std::int64_t totalBlocks() const { return copy_.totalBlocks; }
    // A sentence when the source grew or shrank while the block pass read it, else empty; safe
    // once the rescue ended.
    const std::string& sourceSizeChange() const { return sourceSizeChange_; }
    int blockSize() const { return copy_.blockSize; }
    const std::string& mapPath() const { return mapPath_; }
    const std::string& copyPath() const { return copy_.dstFile.path(); }

    // True when open() went on from an earlier rescue's map; with the bytes it had rescued.
    bool resumed() const { return resumed_; }
    std::int64_t rescuedAtStart() const { return rescuedAtStart_; }

    // What a rescue from another source (Settings::otherSource) read of the holes it found: the
    // source, and the bytes it filled of those missing at open; nothing for any other rescue.
    // Safe once the rescue ended.
    struct OtherSourceFilled
    {
        std::string path;
        std::int64_t filled = 0;
        std::int64_t missing = 0;
    };
    std::optional<OtherSourceFilled> otherSourceFilled() const;

    // The map, for the thread that runs the rescue, or any thread once it has ended.
    const RescueMap& map() const { return map_; }

    // Where the rescue stands; safe from any thread.
    RescueSnapshot snapshot() const { return progress_.snapshot(); }

    // Where reads were slow (SlowAreas).
    const std::vector<MapRange>& slowAreas() const { return slowAreas_.areas(); }

    // Asks for a picture of the map, which the rescue makes between two steps; takeMap() then
    // hands it over once. Both safe from any thread (MapPictures).
    void requestMap() { pictures_.request(); }
    std::optional<MapPicture> takeMap() { return pictures_.take(); }

    // Asks for the map's changes since the last take, which the rescue makes between two steps;
    // takeMapChanges() then hands them over once. Both safe from any thread (MapChangeFeed).
    void requestMapChanges() { mapChanges_.request(); }
    std::optional<MapChanges> takeMapChanges() { return mapChanges_.take(); }
    // Once the rescue has ended: makes its last changes (those of its end), when changes were
    // ever asked for, for takeMapChanges().
    void makeLastMapChanges() { mapChanges_.makeAtEnd(map_); }

    // A whole picture of the map as it stands, for the thread that runs the rescue or once it
    // ended. O(cells + slow areas).
    MapPicture picture() const;

    // The worker's time spent on pictures of the map and on saves of it since open(); for the
    // thread that runs the rescue, or once it ended.
    struct MapCosts
    {
        std::chrono::steady_clock::duration pictures {};
        int pictureCount = 0;
        std::chrono::steady_clock::duration saves {};
        int saveCount = 0;
    };
    const MapCosts& mapCosts() const { return mapCosts_; }

private:
    // The stages' reads, which land in the copy and the map.
    struct Reads final : StageReads
    {
        explicit Reads(Rescue& rescue)
            : rescue(rescue)
        { }
        const RescueMap& map() const override { return rescue.map_; }
        std::int64_t blockSize() const override { return rescue.copy_.blockSize; }
        std::int64_t sectorSize() const override { return rescue.sectorSize_; }
        std::int64_t readableEnd() const override;
        std::int64_t readBlock(
            std::int64_t offset, std::int64_t length, BlockState failedState) override;
        bool readSector(std::int64_t offset, std::int64_t length) override;
        void mark(std::int64_t pos, std::int64_t size, BlockState state) override
        {
            rescue.map_.mark(pos, size, state);
        }
        void writeCopyOut() override { rescue.flushWrites(); }
        Rescue& rescue;
    };

    RescueStage stage() const;
    bool workLeft() const;
    void enterStage(std::size_t index);
    void leaveStage();
    void startReport(const Stage& stage);
    StageReport* currentReport();
    void domainsSettled();
    void usedSpaceSettled();
    void firstSettled();
    void insertFirstStages(std::size_t at, const std::shared_ptr<Domain>& domain);
    void takeSavedFirst();
    void takeChosenFirst();
    void firstDone(const Domain& domain);
    void sayOfFirst(std::string line);
    void endChoices();
    void keepFirstDomain(const Domain& domain, bool done);
    void findFreeSpaceLeftOut();
    void noteFreeSpaceLeftOut();
    void resumeAt(const Mapfile& saved);
    std::int64_t readAndWrite(std::int64_t offset, std::int64_t length, BlockState failedState);
    bool readSector(std::int64_t offset, std::int64_t length);
    void writeToCopy(std::int64_t offset, std::int64_t length, const std::byte* data);
    void flushWrites();
    void endWrites() noexcept;
    void forgetNotWritten();
    SourceRead readSource(std::int64_t offset, std::int64_t length);
    void readAheadFrom(std::int64_t offset);
    void letReadsGo();
    std::int64_t roomForMap() const;
    void noteSourceSizeChange();
    void publish();
    void showBlockPass();
    void saveMap();
    void publishMapIfWanted();
    void loadLedger();
    void keepOldLedger();
    void beginOtherSource(Mapfile& saved, const std::string& lengthNote);

    RescueFiles copy_; // the files, the block size and the buffer
    FailedBlocks failedBlocks_; // of this run, the strip's count (copy_.errCount)
    std::unique_ptr<SourceReads> sourceReads_; // while the source is open
    std::unique_ptr<CopyWrites> copyWrites_; // while the copy is open
    std::stop_token stop_;
    bool leftAReadBehind_ = false;
    bool sourceFailed_ = false; // a read of the source failed in this run: no more reads ahead
    RescueMap map_;
    std::string mapPath_;
    bool resumed_ = false;
    std::int64_t rescuedAtStart_ = 0;

    Settings settings_;
    bool disk_ = false; // the source is a block device
    DeviceIdentity identity_; // of the disk
    std::vector<std::string> notes_;
    std::int64_t sectorSize_ = 4096;
    std::vector<std::unique_ptr<Stage>> plan_; // the stages, in order
    std::shared_ptr<UsedSpace> usedSpace_; // as the plan's first stages find it, or null
    // Every file chosen first, which the stages after theirs keep out of (RescuePlan::first).
    std::shared_ptr<Domain> first_;
    std::size_t firstAt_ = 0; // RescuePlan::firstAt
    std::shared_ptr<const Domain> latestFirst_; // the choice COPY.first.map holds
    // The domain of the stages of the files named in Settings::firstPaths, and what a saved
    // COPY.first.map says was read of them through every stage before.
    std::shared_ptr<Domain> namedFirst_;
    std::vector<ByteRange> namedFirstDone_;
    // The last stage of each choice's stages, and the choice: leaving it, that choice is done.
    std::map<const Stage*, std::shared_ptr<Domain>> firstEnds_;
    std::set<const Domain*> firstDomainsDone_; // those whose end the log has said
    // Stages left for a choice's stages, which go on from where they stood when entered again.
    std::set<const Stage*> interrupted_;
    std::map<const Stage*, std::size_t> reportOf_; // a stage's entry in reports_
    std::size_t report_ = 0; // the entry of the stage under way; reports_.size(): none
    mutable std::mutex firstLinesLock_; // taken to add a line, or to hand them over
    std::vector<std::string> firstLines_;
    // A choice handed over by another thread (chooseFirst), taken between two steps; the flag
    // keeps the lock off every other step.
    std::mutex chosenLock_;
    std::optional<std::vector<ByteRange>> chosen_;
    std::atomic<bool> chosenWaiting_ {false};
    // Under chosenLock_: the rescue has ended, and the copy and source size a choice is kept for.
    bool choicesEnded_ = false;
    std::string choiceCopyPath_;
    std::int64_t choiceSourceSize_ = 0;
    // Where a resumed rescue goes on: the stage of the saved map's phase and pass, and the place
    // in it; dropped once an earlier stage reads anything of the source.
    struct ResumeTarget
    {
        RescuePhase phase = RescuePhase::copying;
        int pass = 1;
        std::int64_t position = 0;
    };
    std::optional<ResumeTarget> resumeTarget_;
    std::vector<std::string> usedSpaceLines_;
    std::vector<ByteRange> freeSpaceLeftOut_;
    bool freeSpaceNoted_ = false;
    std::size_t current_ = 0; // the stage under way; plan_.size() once done
    Reads reads_ {*this};
    std::vector<StageReport> reports_;
    std::int64_t sourceEndedAt_ = -1; // where a read found the source ended early, -1 if none
    // The copy's length as open() found it (after emptying it, if it did): a failed read below
    // it leaves what the copy holds there; past it, zeros are written.
    std::int64_t copyEndAtOpen_ = 0;
    std::string sourceSizeChange_;

    std::chrono::steady_clock::time_point lastSave_ {};
    std::chrono::steady_clock::duration saveWait_ {saveInterval}; // from one save to the next
    SlowAreas slowAreas_;
    RescueProgress progress_;
    RescueSnapshot now_; // the worker's own view, published after each step

    MapCosts mapCosts_;
    MapPictures pictures_;
    MapChangeFeed mapChanges_;

    // A rescue from another source: the holes of the map when it opened (merged, in order),
    // their bytes, and the first source's comments, which the map keeps.
    bool otherSource_ = false;
    SourceLedger ledger_;
    std::vector<ByteRange> holesAtOpen_;
    std::int64_t missingAtOpen_ = 0;
    std::vector<std::string> firstComments_;
};
