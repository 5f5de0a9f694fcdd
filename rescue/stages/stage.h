#pragma once

#include "mapfile.h"
#include "rescue_map.h"
#include "rescue_progress.h"

#include <algorithm>
#include <cstdint>

// What a stage works with: the rescue's map, and reads of the source whose bytes land in the
// copy and whose outcome lands in the map. The rescue gives it; a stage holds no file.
class StageReads
{
public:
    virtual const RescueMap& map() const = 0;
    // The user's block size, in bytes.
    virtual std::int64_t blockSize() const = 0;
    // The unit of the sector passes: the device's logical sector, a page for a file.
    virtual std::int64_t sectorSize() const = 0;
    // Where the source's bytes end: its size, or less where a read found it ended early.
    virtual std::int64_t readableEnd() const = 0;
    // One read of [offset, offset + length) (fewer bytes past the source's end), written to the
    // copy at the same offset, zeros where it failed: what it gave is rescued, the rest of the
    // range takes failedState. A read that stops short is asked again from where it stopped, so
    // what failed is a read of the rest alone. Returns the bytes rescued.
    virtual std::int64_t readBlock(std::int64_t offset, std::int64_t length, BlockState failedState)
        = 0;
    // One sector, or the piece of one in the range, read alone: rescued, or a bad sector.
    // Returns whether it read.
    virtual bool readSector(std::int64_t offset, std::int64_t length) = 0;
    // Gives a range a state without reading it.
    virtual void mark(std::int64_t pos, std::int64_t size, BlockState state) = 0;
    // Puts in the copy every byte the reads gave so far (the copy's writes may still hold
    // some), for a look at the copy through its path by another program.
    virtual void writeCopyOut() { }

protected:
    ~StageReads() = default;
};

// One stage of a rescue: a walk over the map that reads one piece per step. Stages follow each
// other in the order of the rescue's plan; each starts where its walk starts, or where a saved
// map says it stood. A stage never sleeps, never asks the user and holds no file.
class Stage
{
public:
    Stage(RescueStage kind, RescuePhase phase, int pass = 1)
        : kind_(kind)
        , phase_(phase)
        , pass_(pass)
    { }
    virtual ~Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Its name for the run log and the strip.
    RescueStage kind() const { return kind_; }
    // GNU ddrescue's name of what it does, kept in the map.
    RescuePhase phase() const { return phase_; }
    // The pass of the retries, 1 for the other stages.
    int pass() const { return pass_; }
    // Where it goes on, kept in the map.
    std::int64_t position() const { return position_; }

    // Starts the walk at its beginning.
    virtual void begin(const StageReads& reads) = 0;
    // Goes on from where a saved map says it stood.
    virtual void resumeAt(std::int64_t position) { position_ = position; }
    // One read and its write; false when nothing was left, and nothing was read.
    virtual bool step(StageReads& reads) = 0;
    // Whether a step would still read something.
    virtual bool hasWork(const RescueMap& map) const = 0;
    // The bytes it still has to read, for the strip.
    virtual std::int64_t bytesLeft(const RescueMap& map) const = 0;
    // True when its next steps read the untried bytes after the piece just read in order, a
    // block at a time (up to the next multiple of the block size), whatever that read gave:
    // the rescue may then read those blocks ahead.
    virtual bool readsInOrder() const { return false; }

    // What the rescue does for a stage, which the stage says so that the rescue names none:
    // True when the strip's block number and percentage follow its reads; other stages leave
    // them as the last one that did left them.
    virtual bool countsBlocks() const { return false; }
    // True when the run log says what it rescued and in how many reads.
    virtual bool reported() const { return true; }
    // True when a resumed rescue whose map has nothing untried left still runs it on the way
    // to the saved stage: what it finds is not kept in the map.
    virtual bool runsAgainOnResume() const { return false; }
    // What the rescue does as it leaves the stage.
    enum class OnLeaving {
        nothing,
        noteSourceSize, // it read to the source's end: say whether the source grew or shrank
        // it found the used space (and the files to read first): report them and keep them
        // beside the copy
        settleDomains,
    };
    virtual OnLeaving onLeaving() const { return OnLeaving::nothing; }

protected:
    void setKind(RescueStage kind) { kind_ = kind; }

    std::int64_t position_ = 0;

private:
    RescueStage kind_;
    RescuePhase phase_;
    int pass_;
};

// A read of a block for the block stages, whose failed bytes are left to trimming; but when all
// that failed lies within one sector, that sector was read alone (readBlock asks again from where
// a read stopped) and is bad: trimming would only read it once more to find that. Returns the
// bytes rescued.
inline std::int64_t readBlockForTrimming(
    StageReads& reads, std::int64_t offset, std::int64_t length)
{
    const std::int64_t good = reads.readBlock(offset, length, BlockState::nonTrimmed);
    const std::int64_t from = offset + good;
    const std::int64_t end = std::min(offset + length, reads.map().size());
    const std::int64_t sector = reads.sectorSize();
    if (from >= end || from / sector != (end - 1) / sector)
        return good;
    // Only what the read left to trimming: a source that ended early leaves its bytes untried.
    bool failed = true;
    reads.map().forEachIn(from, end, [&](const MapRange& piece) {
        failed = failed && piece.state == BlockState::nonTrimmed;
    });
    if (failed)
        reads.mark(from, end - from, BlockState::badSector);
    return good;
}

// value rounded up to a multiple of unit (value itself when that would overflow).
inline std::int64_t roundUp(std::int64_t value, std::int64_t unit)
{
    std::int64_t rounded;
    if (__builtin_add_overflow(value, unit - 1, &rounded))
        return value;
    return rounded / unit * unit;
}
