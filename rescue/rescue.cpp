#include "rescue.h"

#include "io_error.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

const std::string whatToDoWithTheMap
    = " Remove the map to start afresh, or choose another destination folder.";

std::int64_t roundUp(std::int64_t value, std::int64_t unit)
{
    std::int64_t rounded;
    if (__builtin_add_overflow(value, unit - 1, &rounded))
        return value;
    return rounded / unit * unit;
}

} // namespace

void Rescue::open(const Settings& settings)
{
    copy_.openSource(settings.sourcePath, settings.copyPath, settings.blockSize);
    mapPath_ = mapPathFor(settings.copyPath);
    resumed_ = false;
    try {
        const std::int64_t size = copy_.sourceSize();
        if (settings.resume && fileExists(settings.copyPath) && fileExists(mapPath_)) {
            Mapfile saved;
            try {
                saved = mapfile::read(mapPath_);
            } catch (const MapfileError& error) {
                throw MapfileError(error.line(), error.what() + whatToDoWithTheMap);
            } catch (const IoError& error) {
                throw IoError(error.code(), error.what() + whatToDoWithTheMap);
            }
            if (saved.map.size() != size)
                throw MapfileError(0,
                    "The map \"" + mapPath_ + "\" is of a source of "
                        + std::to_string(saved.map.size()) + " bytes, but \"" + settings.sourcePath
                        + "\" has " + std::to_string(size)
                        + " bytes: the map belongs to another source." + whatToDoWithTheMap);
            map_ = std::move(saved.map);
            resumed_ = true;
            copy_.continueCopy();
        } else {
            map_ = RescueMap(size);
            copy_.createCopy();
        }
        rescuedAtStart_ = map_.bytes(BlockState::finished);
        slowAreas_.clear();
        readTime_ = {};
        bytesTimed_ = 0;
        position_ = 0;
        lastReadWasEmpty_ = false;
        now_ = RescueSnapshot {};
        publish();
        saveMap();
    } catch (...) {
        copy_.closeAfterError();
        throw;
    }
}

bool Rescue::step()
{
    const bool more = blockPassStep();
    if (!more)
        now_.stage = RescueStage::done;
    publish();
    if (std::chrono::steady_clock::now() - lastSave_ >= saveInterval)
        saveMap();
    publishMapIfWanted();
    return more;
}

// Every block in order at the user's block size, skipping what an earlier run rescued; the
// pass ends as a plain copy's loop does, with a read that finds the end of the source.
bool Rescue::blockPassStep()
{
    const auto next = map_.findForward(BlockState::nonTried, position_);
    if (!next) {
        const std::int64_t end = roundUp(position_, copy_.blockSize);
        readAndWrite(end, copy_.blockSize, BlockState::nonTrimmed);
        return false;
    }
    // From where the untried bytes start to the end of their block, so that a rescue that
    // starts afresh reads exactly the blocks of a plain copy.
    const std::int64_t blockEnd = roundUp(next->pos + 1, copy_.blockSize);
    const std::int64_t length = std::min(blockEnd, next->end()) - next->pos;
    readAndWrite(next->pos, length, BlockState::nonTrimmed);
    position_ = next->pos + length;
    return true;
}

// Reads length bytes at offset (fewer past the end of the source) and writes them at the same
// offset of the copy: what the source gave, and zeros where it failed, so that everything after
// keeps its offset. The map calls what was read rescued and the rest failedState.
void Rescue::readAndWrite(std::int64_t offset, std::int64_t length, BlockState failedState)
{
    FileRecord& source = copy_.srcFile;
    const auto started = std::chrono::steady_clock::now();
    progress_.beginRead(offset, started);
    source.seek(offset);
    std::int64_t count = 0;
    source.blockRead(copy_.buffer.data(), length, count);
    const bool failed = takePendingError() != 0;
    const auto took = std::chrono::steady_clock::now() - started;
    progress_.endRead();
    now_.position = offset;
    if (failed)
        ++copy_.errCount;

    const std::int64_t inSource = std::clamp<std::int64_t>(copy_.sourceSize() - offset, 0, length);
    const std::int64_t good = std::min(failed ? source.position() - offset : count, inSource);
    if (inSource > 0) {
        std::int64_t written = 0;
        copy_.dstFile.seek(offset);
        copy_.dstFile.blockWrite(copy_.buffer.data(), inSource, written);
        if (written < inSource)
            raiseIoError("Cannot write to", copy_.dstFile.path(),
                " at offset " + std::to_string(offset + written), ENOSPC);
    }
    map_.mark(offset, good, BlockState::finished);
    map_.mark(offset + good, inSource - good, failedState);
    now_.bytesRead += inSource;
    noteSpeed(offset, inSource, took);
}

void Rescue::noteSpeed(
    std::int64_t offset, std::int64_t length, std::chrono::steady_clock::duration took)
{
    using namespace std::chrono_literals;
    if (length <= 0)
        return;
    bool slow = took > 1s;
    if (!slow && took > 5ms && bytesTimed_ > 0) {
        // rate < average / 10, without dividing: length / took < bytesTimed / readTime / 10
        slow = static_cast<double>(length) * readTime_.count() * 10
            < static_cast<double>(bytesTimed_) * took.count();
    }
    readTime_ += took;
    bytesTimed_ += length;
    if (!slow)
        return;
    if (!slowAreas_.empty() && slowAreas_.back().end() == offset)
        slowAreas_.back().size += length;
    else
        slowAreas_.push_back({offset, length, BlockState::nonTried});
}

void Rescue::publish()
{
    now_.blockNumber = copy_.blockNumber();
    now_.percent = percentDone(now_.blockNumber, copy_.totalBlocks);
    now_.failedBlocks = copy_.errCount;
    now_.bytesToRead = map_.bytes(BlockState::nonTried);
    now_.unreadableBytes = map_.bytes(BlockState::nonTrimmed) + map_.bytes(BlockState::nonScraped)
        + map_.bytes(BlockState::badSector);
    progress_.publish(now_);
}

void Rescue::saveMap()
{
    // The copy's data first: the map must never call rescued what a power cut could lose.
    copy_.dstFile.flushData();
    Mapfile saved;
    saved.map = map_;
    saved.currentPos = std::min(position_, map_.size());
    saved.currentStatus
        = now_.stage == RescueStage::done ? RescuePhase::finished : RescuePhase::copying;
    saved.comments = {"Source: " + copy_.srcFile.path(), "Copy: " + copy_.dstFile.path()};
    mapfile::save(mapPath_, saved);
    lastSave_ = std::chrono::steady_clock::now();
}

void Rescue::finish()
{
    saveMap();
    copy_.close();
}

std::string Rescue::closeAfterError() noexcept
{
    std::string failed;
    if (copy_.dstFile.isOpen()) {
        try {
            saveMap();
        } catch (const std::exception& error) {
            failed = std::string("The map was not saved: ") + error.what();
        } catch (...) {
            failed = "The map was not saved.";
        }
    }
    copy_.closeAfterError();
    return failed;
}

MapPicture Rescue::picture() const
{
    return {map_.ranges(), slowAreas_, now_.position};
}

void Rescue::publishMapIfWanted()
{
    if (!mapWanted_.exchange(false, std::memory_order_relaxed))
        return;
    MapPicture made = picture();
    std::lock_guard lock(mapMutex_);
    latestMap_ = std::move(made);
}

std::optional<MapPicture> Rescue::takeMap()
{
    std::lock_guard lock(mapMutex_);
    return std::exchange(latestMap_, std::nullopt);
}
