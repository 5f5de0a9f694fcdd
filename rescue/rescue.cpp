#include "rescue.h"

#include "device_overlap.h"
#include "disk_identity_lines.h"
#include "disk_room.h"
#include "filesystem_probe.h"
#include "io_error.h"
#include "progress.h"
#include "regular_file.h"
#include "source_device.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

const std::string whatToDoWithTheMap
    = " Remove the map to start afresh, or choose another destination folder.";

} // namespace

std::string Rescue::copyPathFor(const std::string& folder, const std::string& sourcePath)
{
    struct stat status;
    if (::stat(sourcePath.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        return folder + '/' + deviceImageName(sourcePath);
    return RescueFiles::destinationPath(folder, sourcePath);
}

bool Rescue::isCopyWithoutMap(const std::string& copyPath)
{
    struct stat status;
    const bool holds
        = ::lstat(copyPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    return holds && ::lstat(mapPathFor(copyPath).c_str(), &status) < 0;
}

std::string Rescue::whyNotWrite(
    const std::string& sourcePath, const std::string& copyPath, int sourceDescriptor)
{
    const std::string mapPath = mapPathFor(copyPath);
    const std::vector<std::string> written {
        copyPath, mapPath, mapPath + ".bak", usedMapPathFor(copyPath)};
    if (sourceDescriptor >= 0)
        return RescueFiles::whyNotWrite(sourceDescriptor, sourcePath, copyPath, written);
    const int fd = ::open(sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string refusal;
    try {
        refusal = RescueFiles::whyNotWrite(fd, sourcePath, copyPath, written);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return refusal;
}

void Rescue::open(const Settings& settings)
{
    now_ = RescueSnapshot {};
    picturesWanted_ = false;
    progress_.publish(now_);
    // A descriptor handed over is closed by the source's record, or here when open() refuses
    // before the record took it.
    struct HandedOver
    {
        int fd;
        ~HandedOver()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } handedOver {settings.sourceDescriptor};
    if (handedOver.fd >= 0) {
        struct stat status;
        disk_ = ::fstat(handedOver.fd, &status) == 0 && S_ISBLK(status.st_mode);
    } else {
        disk_ = classifySource(settings.sourcePath) == SourceKind::BlockDevice;
    }
    notes_.clear();
    identity_ = {};
    if (disk_) {
        const auto slash = settings.copyPath.rfind('/');
        const std::string folder
            = slash == std::string::npos ? std::string(".") : settings.copyPath.substr(0, slash);
        if (sameDeviceOrPartition(folder.empty() ? "/" : folder, settings.sourcePath))
            throw IoError(EINVAL,
                "Cannot rescue \"" + settings.sourcePath + "\" into \"" + folder
                    + "\": that folder lies on the disk being rescued, and writing there would "
                      "overwrite what is still to be read. Choose a folder on another disk.");
        identity_ = deviceIdentity(settings.sourcePath);
    }
    copy_.openSource(settings.sourcePath, settings.copyPath, settings.blockSize, disk_,
        std::exchange(handedOver.fd, -1));
    if (const std::string refusal
        = whyNotWrite(settings.sourcePath, settings.copyPath, copy_.srcFile.descriptor());
        !refusal.empty()) {
        copy_.closeAfterError();
        throw IoError(EINVAL, refusal);
    }
    failedBlocks_.reset(copy_.blockSize);
    letReadsGo();
    directReadsTried_ = false;
    sourceFailed_ = false;
    if (disk_ && !copy_.srcFile.isDirect())
        notes_.push_back("The disk refuses direct reads: it is read through the kernel's cache, "
                         "so a bad sector may cost the sectors around it.");
    if (copy_.blockSize != std::clamp(settings.blockSize, 1, RescueFiles::maxBlockSize))
        notes_.push_back("Buffer size rounded to " + std::to_string(copy_.blockSize)
            + " bytes: whole sectors of " + std::to_string(copy_.srcFile.transferUnit())
            + " bytes of the disk.");
    settings_ = settings;
    settings_.retries = std::clamp(settings.retries, 0, 99);
    mapPath_ = mapPathFor(settings.copyPath);
    const bool usedSpaceFirst = settings.usedSpaceFirst && settings.lookAtCopy;
    RescuePlan plan = rescuePlan({settings.skipBadAreas, settings.trimAndScrape, settings_.retries,
        usedSpaceFirst ? settings.lookAtCopy : ProbeFilesystems {}, settings.copyPath,
        settings.copyFreeSpace, stop_});
    plan_ = std::move(plan.stages);
    usedSpace_ = std::move(plan.usedSpace);
    usedSpaceLines_.clear();
    freeSpaceLeftOut_.clear();
    freeSpaceLeftOutSent_ = true;
    freeSpaceNoted_ = false;
    resumeTarget_.reset();
    current_ = plan_.size();
    reports_.clear();
    resumed_ = false;
    sourceEndedAt_ = -1;
    sourceSizeChange_.clear();
    leftAReadBehind_ = false;
    bool created = false;
    try {
        sectorSize_ = copy_.srcFile.logicalSectorSize();
        // OMBRIX_NO_IO_URING=1 reads through pread, for a kernel whose io_uring misbehaves.
        const char* noUring = std::getenv("OMBRIX_NO_IO_URING");
        if (settings.readThroughUring
            && !(noUring && *noUring && std::string_view(noUring) != "0")) {
            // Room for the largest read (a block, a sector of the sector passes, a sample of
            // the check before a resume) with the sectors around it that direct reads take
            // whole; and for about half a megabyte of blocks read ahead, at least two.
            const std::int64_t unit = copy_.srcFile.transferUnit();
            const std::int64_t largest
                = std::max<std::int64_t>({copy_.blockSize, sectorSize_, 4096});
            constexpr std::int64_t readAheadBytes = 512 * 1024;
            const int slots = 1
                + static_cast<int>(std::clamp<std::int64_t>(
                    readAheadBytes / copy_.blockSize, 2, 32));
            std::string whyNot;
            uring_ = UringReads::create(whyNot, roundUp(largest, unit) + 2 * unit, slots);
            static std::atomic<bool> refusalSaid {false};
            if (!uring_ && !refusalSaid.exchange(true))
                notes_.push_back("The source is read through pread: the system refuses io_uring ("
                    + whyNot
                    + "), so a read that hangs in the kernel holds a stop until it returns.");
        }
        writeBackFrom_ = 0;
        writeBackEnd_ = 0;
        const std::int64_t size = copy_.sourceSize();
        // Anything at the map's path counts as a map, so that one that cannot be read (even a
        // folder) is refused rather than replaced along with the copy.
        struct stat status;
        const bool copyThere = ::lstat(settings.copyPath.c_str(), &status) == 0;
        const bool mapThere = ::lstat(mapPath_.c_str(), &status) == 0;
        const bool mapIsFile = mapThere && S_ISREG(status.st_mode);
        // Refused before the copy is made: a named pipe, link or folder there would otherwise be
        // replaced by the first save.
        if (mapThere && !mapIsFile) {
            throw MapfileError(0,
                "The map \"" + mapPath_ + "\" cannot be read: it is " + fileKindName(status.st_mode)
                    + ", not a regular file." + whatToDoWithTheMap);
        }
        // Without a map nothing says which of the copy's bytes are rescued, so they are all the
        // user's: another program's copy, or one whose map went by another name.
        if (!settings.replaceCopy && isCopyWithoutMap(settings.copyPath))
            throw CopyWithoutMap(EEXIST,
                "Cannot rescue into \"" + settings.copyPath
                    + "\": it exists and has no map beside it, and starting afresh would empty "
                      "it; choose another destination folder, or ask for it to be replaced.");
        // Locked before anything else: no copy or map that another rescue works on is touched.
        created = copy_.openCopy();
        copyEndAtOpen_ = copy_.dstFile.size();
        if (settings.resume && copyThere && mapThere) {
            now_.stage = RescueStage::readingMap;
            progress_.publish(now_);
            Mapfile saved;
            try {
                // The count of ranges read goes to the strip, so that a map of millions
                // is seen to be read.
                saved = mapfile::read(mapPath_, [this](std::int64_t ranges) {
                    now_.mapRangesRead = ranges;
                    progress_.publish(now_);
                });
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
            checkDiskOf(saved);
            checkCopyHolds(saved.map);
            map_ = std::move(saved.map);
            checkSamplesOfSource();
            resumed_ = true;
            resumeAt(saved);
            // A copy another program left short (its last sectors bad) still keeps every byte
            // at its offset: it is as long as the source, zeros where nothing was read. One
            // longer than the source is cut to the source's length.
            if (copy_.dstFile.size() != size)
                copy_.dstFile.truncate(size);
        } else {
            if (mapIsFile)
                keepOldMap();
            map_ = RescueMap(size);
            copy_.dstFile.truncate(0);
            copyEndAtOpen_ = 0;
            enterStage(0);
        }
        reserveRoom(copy_.dstFile, size, roomForMap());
        rescuedAtStart_ = map_.bytes(BlockState::finished);
        // Pictures of the map come from its summary, made when the first is asked for (a rescue
        // without a window asks none, and keeps none): the first holds every cell.
        picturesWanted_ = true;
        slowAreas_.clear();
        slowAreasSent_ = 0;
        {
            std::lock_guard lock(mapMutex_);
            latestMap_.reset();
        }
        readTime_ = {};
        bytesTimed_ = 0;
        now_ = RescueSnapshot {};
        now_.stage = stage();
        now_.pass = current_ < plan_.size() ? plan_[current_]->pass() : 1;
        saveMap();
        now_.opened = true;
        publish();
    } catch (...) {
        letReadsGo();
        copy_.closeAfterError();
        // A copy this rescue created and then refused to go on with is taken away again, so a
        // refusal leaves nothing behind.
        if (created)
            ::unlink(settings.copyPath.c_str());
        throw;
    }
}

// The map of an earlier rescue that a fresh one replaces stays beside it as ".bak", so that a
// rescue started afresh by mistake can still be taken back.
void Rescue::keepOldMap()
{
    const std::string kept = mapPath_ + ".bak";
    if (::rename(mapPath_.c_str(), kept.c_str()) < 0)
        raiseIoError("Cannot keep the earlier map", mapPath_, " as \"" + kept + '"', errno);
    notes_.push_back("The map of an earlier rescue was kept as \"" + kept + "\".");
}

// Room on the copy's disk for the map's new file while it replaces the old one: a generous line
// per range, and never less than 64 KiB.
std::int64_t Rescue::roomForMap() const
{
    return std::max<std::int64_t>(64 * 1024, 2 * 64 * static_cast<std::int64_t>(map_.rangeCount()));
}

// A map never calls rescued what the copy does not hold: a copy cut short or emptied since is
// refused rather than taken for rescued zeros.
void Rescue::checkCopyHolds(const RescueMap& saved) const
{
    const auto last = saved.findBackward(BlockState::finished, saved.size());
    const std::int64_t held = copy_.dstFile.size();
    if (last && held < last->end())
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath_ + "\": it calls the bytes up to "
                + std::to_string(last->end()) + " rescued, but the copy \"" + copy_.dstFile.path()
                + "\" holds only " + std::to_string(held) + " bytes." + whatToDoWithTheMap);
}

// A copy and a map of another file with the same name and size would mix two files: a few
// rescued pieces spread over the map, read again from the source, must be what the copy holds.
// A piece the source cannot give now proves nothing and is passed over.
void Rescue::checkSamplesOfSource()
{
    constexpr std::int64_t sampleCount = 4;
    constexpr std::int64_t sampleSize = 4096;
    const std::int64_t rescued = map_.bytes(BlockState::finished);
    if (rescued == 0)
        return;
    std::vector<MapRange> samples;
    std::int64_t before = 0; // rescued bytes in the ranges before the one visited
    map_.forEachIn(0, map_.size(), [&](const MapRange& range) {
        if (range.state != BlockState::finished)
            return;
        for (auto k = static_cast<std::int64_t>(samples.size()); k < sampleCount; ++k) {
            const std::int64_t wanted = rescued * (2 * k + 1) / (2 * sampleCount);
            if (wanted >= before + range.size)
                break;
            const std::int64_t at = range.pos + (wanted - before);
            const std::int64_t begin = std::max(range.pos, at / sampleSize * sampleSize);
            samples.push_back(
                {begin, std::min(range.end(), begin + sampleSize) - begin, BlockState::finished});
        }
        before += range.size;
    });
    std::vector<std::byte> kept(sampleSize);
    for (const MapRange& sample : samples) {
        const SourceRead read = readSource(sample.pos, sample.size);
        if (read.failed || read.delivered < sample.size)
            continue;
        copy_.dstFile.seek(sample.pos);
        const BlockRead held = copy_.dstFile.blockRead(kept.data(), sample.size);
        if (held.failed())
            raiseIoError("Cannot read", copy_.dstFile.path(), "", held.error);
        if (held.count < sample.size
            || std::memcmp(read.data, kept.data(), static_cast<std::size_t>(sample.size)) != 0)
            throw MapfileError(0,
                "Cannot resume from \"" + mapPath_ + "\": at byte " + std::to_string(sample.pos)
                    + ", which the map calls rescued, the copy \"" + copy_.dstFile.path()
                    + "\" differs from \"" + copy_.srcFile.path()
                    + "\", so the copy and its map are of another file." + whatToDoWithTheMap);
    }
}

bool Rescue::step()
{
    // A stage with nothing (left) to do hands over to the next one within the same step.
    while (current_ < plan_.size() && !plan_[current_]->step(reads_))
        enterStage(current_ + 1);
    if (current_ < plan_.size()) {
        // The block number and percentage are the block pass's; later stages leave them.
        const RescueStage kind = plan_[current_]->kind();
        if (kind == RescueStage::blockPass || kind == RescueStage::freeSpace)
            showBlockPass();
        now_.failedBlocks = copy_.errCount;
        if (!workLeft())
            enterStage(plan_.size());
    }
    now_.stage = stage();
    now_.pass = current_ < plan_.size() ? plan_[current_]->pass() : now_.pass;
    publish();
    if (std::chrono::steady_clock::now() - lastSave_ >= saveWait_)
        saveMap();
    publishMapIfWanted();
    return current_ < plan_.size();
}

// Whether the stage under way, or one after it, still has something to read.
bool Rescue::workLeft() const
{
    if (plan_[current_]->hasWork(map_))
        return true;
    return std::any_of(plan_.begin() + static_cast<std::ptrdiff_t>(current_) + 1, plan_.end(),
        [&](const std::unique_ptr<Stage>& stage) { return stage->bytesLeft(map_) > 0; });
}

// Leaves the stage under way for the plan's stage at index (past the plan's end: done).
void Rescue::enterStage(std::size_t index)
{
    if (current_ < plan_.size()) {
        const RescueStage leaving = plan_[current_]->kind();
        if (leaving == RescueStage::blockPass || leaving == RescueStage::freeSpace)
            noteSourceSizeChange();
        if (leaving == RescueStage::readingFilesystem)
            usedSpaceSettled();
    }
    for (current_ = std::min(index, plan_.size()); current_ < plan_.size(); ++current_) {
        Stage& stage = *plan_[current_];
        if (resumeTarget_ && stage.phase() == RescuePhase::retrying
            && resumeTarget_->phase == RescuePhase::retrying && stage.pass() < resumeTarget_->pass)
            continue;
        stage.begin(reads_);
        if (resumeTarget_ && stage.phase() == resumeTarget_->phase
            && (stage.phase() != RescuePhase::retrying || stage.pass() == resumeTarget_->pass)) {
            stage.resumeAt(resumeTarget_->position);
            resumeTarget_.reset();
        }
        if (stage.kind() != RescueStage::blockPass)
            reports_.push_back({stage.kind(), stage.pass(), 0});
        return;
    }
    noteFreeSpaceLeftOut();
}

// The free space a rescue left out is said once, at its end.
void Rescue::noteFreeSpaceLeftOut()
{
    if (!usedSpace_ || !usedSpace_->known() || settings_.copyFreeSpace || freeSpaceNoted_)
        return;
    freeSpaceNoted_ = true;
    usedSpaceLines_.push_back("The free space was left out, as \"Copy free space\" is off: "
        + byteCountText(bytesIn(freeSpaceLeftOut_)) + " not read, kept as not tried in the map.");
}

// The used space is known (or known not to be): the log hears what was found, GNU ddrescue's
// users get it as a domain mapfile beside the copy, and a view the free space that is left out.
void Rescue::usedSpaceSettled()
{
    const UsedSpace& space = *usedSpace_;
    usedSpaceLines_ = space.notes;
    if (!space.known())
        return;
    findFreeSpaceLeftOut();
    const std::string path = usedMapPathFor(copy_.dstFile.path());
    std::vector<ByteRange> domain;
    for (const ByteRange& range : space.domain) {
        const std::int64_t end = std::min(range.end(), map_.size());
        if (range.pos < end)
            domain.push_back({range.pos, end - range.pos});
    }
    mapfile::saveDomain(path, map_.size(), domain);
    usedSpaceLines_.push_back("The filesystems use " + byteCountText(space.bytes())
        + ", read first; their map for GNU ddrescue's -m is \"" + path + "\".");
}

// Taken once: with the free space left out, no stage reads outside the used space from now on,
// so what is not tried there stays as it is until the end. O(used space's ranges × log ranges).
void Rescue::findFreeSpaceLeftOut()
{
    freeSpaceLeftOut_.clear();
    freeSpaceLeftOutSent_ = false;
    if (settings_.copyFreeSpace)
        return;
    const std::vector<ByteRange>& domain = usedSpace_->domain;
    for (auto piece = findForwardOutside(map_, BlockState::nonTried, 0, domain); piece;
         piece = findForwardOutside(map_, BlockState::nonTried, piece->end(), domain))
        freeSpaceLeftOut_.push_back({piece->pos, piece->size});
}

RescueStage Rescue::stage() const
{
    return current_ < plan_.size() ? plan_[current_]->kind() : RescueStage::done;
}

// A map of a disk names the disk; it may not be resumed on another one (a card swapped, device
// names changed after a restart).
void Rescue::checkDiskOf(const Mapfile& saved) const
{
    if (!disk_)
        return;
    const DeviceIdentity mapped = identityFromComments(saved.comments);
    if (!mapped.isEmpty() && mapped != identity_)
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath_ + "\": it is the map of " + mapped.text()
                + ", but \"" + copy_.srcFile.path() + "\" is " + identity_.text() + "."
                + whatToDoWithTheMap);
}

// A map saved part-way says in which stage and where the rescue was; it goes on there: the
// stages before it find nothing left to read, and the plan's stage of the same phase (and pass)
// takes up the saved place. When an earlier stage still finds something to read (what was
// never tried comes first in any case), the place no longer holds and each stage starts at its
// beginning. A map saved in a retry pass the plan no longer has ends with the retries before.
void Rescue::resumeAt(const Mapfile& saved)
{
    if (saved.currentStatus != RescuePhase::copying)
        resumeTarget_ = ResumeTarget {saved.currentStatus, std::clamp(saved.currentPass, 1, 99),
            std::clamp<std::int64_t>(saved.currentPos, 0, map_.size())};
    enterStage(0);
    // With everything tried, the passes over what is not tried are passed over on the way to the
    // saved stage; the look at the filesystems still runs, to know the used space again.
    const bool allTried = map_.bytes(BlockState::nonTried) == 0;
    while (current_ < plan_.size()) {
        const Stage& stage = *plan_[current_];
        const bool passedOver = resumeTarget_ && allTried && stage.phase() == RescuePhase::copying
            && stage.kind() != RescueStage::readingFilesystem;
        if (stage.hasWork(map_) && !passedOver)
            break;
        enterStage(current_ + 1);
    }
}

// A source that grows or shrinks while it is rescued (a file still being written, a disk that
// drops off) is said once, at the end of the block pass: the map keeps the length the rescue
// started with.
void Rescue::noteSourceSizeChange()
{
    std::int64_t now = copy_.srcFile.size();
    if (sourceEndedAt_ >= 0 && now >= copy_.sourceSize())
        now = sourceEndedAt_;
    const std::string from = std::to_string(copy_.sourceSize());
    // Blocks read ahead before the source shrank were read whole: what stays not tried starts
    // where a read first met the end.
    const std::int64_t notThere = std::max(now, sourceEndedAt_);
    if (now < copy_.sourceSize() && notThere > now)
        sourceSizeChange_ = "The source shrank from " + from + " to " + std::to_string(now)
            + " bytes during the rescue: its bytes up to " + std::to_string(notThere)
            + " were read before it did; the bytes past " + std::to_string(notThere)
            + " were not there to be read, and stay not tried.";
    else if (now < copy_.sourceSize())
        sourceSizeChange_ = "The source shrank from " + from + " to " + std::to_string(now)
            + " bytes during the rescue: the bytes past " + std::to_string(now)
            + " were not there to be read, and stay not tried.";
    else if (now > copy_.sourceSize())
        sourceSizeChange_ = "The source grew from " + from + " to " + std::to_string(now)
            + " bytes during the rescue: only its first " + from + " bytes were rescued.";
}

// Reads length bytes at offset, as the file layer's block read does: delivered is what came
// before a failure, or all that was there; the rest are zeros. Through io_uring the bytes stay
// in the queue's buffer, else they are in the rescue's. Direct reads take whole sectors, so a
// piece that is not is read with the sectors around it.
Rescue::SourceRead Rescue::readSource(std::int64_t offset, std::int64_t length)
{
    FileRecord& source = copy_.srcFile;
    const std::int64_t unit = source.transferUnit();
    const std::int64_t begin = offset / unit * unit;
    const std::int64_t end = roundUp(offset + length, unit);
    source.seek(begin);
    std::byte* buffer = copy_.buffer.data();
    bool failed = false;
    std::int64_t got = 0;
    if (uring_) {
        int code = 0;
        const auto outcome = uring_->read(
            source.descriptor(), end - begin, begin, unit, stop_, buffer, got, code);
        if (outcome == UringReads::Outcome::leftBehind) {
            leftAReadBehind_ = true;
            throw ReadLeftBehind {};
        }
        failed = outcome == UringReads::Outcome::failed;
        // As the file layer's block read leaves it: zeros past what came, the position past it.
        std::memset(buffer + got, 0, static_cast<std::size_t>(end - begin - got));
        source.seek(begin + got);
    } else {
        const BlockRead read = source.blockRead(buffer, end - begin);
        failed = read.failed();
        got = read.count;
    }
    const std::int64_t lead = offset - begin;
    const std::int64_t delivered = std::clamp<std::int64_t>(got - lead, 0, length);
    std::memset(buffer + lead + delivered, 0, static_cast<std::size_t>(length - delivered));
    return {buffer + lead, delivered, failed};
}

// While the stage under way reads the untried bytes in order, the blocks after offset (where a
// read that gave everything ended) up to the end of their untried range are read ahead. A read
// that gave less sets no new run, so that a failing area gets no reads the stage would not make.
void Rescue::readAheadFrom(std::int64_t offset)
{
    const int fd = copy_.srcFile.descriptor();
    // Reads submitted together reach a disk merged into one request, which a single bad sector
    // fails whole: once the source has failed a read, it is read one block at a time.
    if (!uring_ || sourceFailed_ || current_ >= plan_.size() || !plan_[current_]->readsInOrder()
        || uring_->readsAheadFrom(fd, offset))
        return;
    const std::int64_t unit = copy_.srcFile.transferUnit();
    if (offset % unit != 0 || copy_.blockSize % unit != 0)
        return;
    const auto next = map_.findForward(BlockState::nonTried, offset);
    if (!next || next->pos != offset)
        return;
    // A file read through the cache is read directly from its first failed read on, and direct
    // reads take whole sectors: a last block that is not whole sectors would then be asked for
    // as another piece than the one read ahead, and read twice. It is left to be read alone.
    std::int64_t end = next->end();
    if (end % sectorSize_ != 0)
        end = end / copy_.blockSize * copy_.blockSize;
    if (end > offset)
        uring_->readAhead(fd, offset, end, copy_.blockSize);
}

// The queue goes; reads ahead the kernel still holds are left to it, as on a stop, and the
// thread that submitted them does not wait for them either.
void Rescue::letReadsGo()
{
    if (uring_ && uring_->readsUnderWay())
        leftAReadBehind_ = true;
    uring_.reset();
}

// One sector (or the piece of one that belongs to the range) read alone: what it gives goes to
// the copy and is rescued; a sector that fails is bad, and the copy keeps what it holds there
// (the block pass's zeros, or what it held before this rescue). Returns whether it read.
bool Rescue::readSector(std::int64_t offset, std::int64_t length)
{
    const auto started = std::chrono::steady_clock::now();
    progress_.beginRead(offset, started);
    const SourceRead read = readSource(offset, length);
    const bool failed = read.failed || read.delivered < length;
    const auto ended = std::chrono::steady_clock::now();
    progress_.endRead();
    now_.position = offset;
    now_.bytesRead += length;
    if (!failed)
        now_.lastGoodRead = ended;
    if (!reports_.empty())
        ++reports_.back().reads;
    if (failed) {
        map_.mark(offset, length, BlockState::badSector);
        return false;
    }
    writeToCopy(offset, length, read.data);
    map_.mark(offset, length, BlockState::finished);
    if (!reports_.empty())
        reports_.back().rescued += length;
    noteSpeed(offset, length, ended - started);
    return true;
}

// Writes the length bytes at data to the copy at offset. A disk that takes fewer is full.
// Every few megabytes written in a row, their write-back starts, so that the copy goes to its
// disk while the source is read rather than all in the flush before the map is saved.
void Rescue::writeToCopy(std::int64_t offset, std::int64_t length, const std::byte* data)
{
    if (length <= 0)
        return;
    copy_.dstFile.seek(offset);
    const std::int64_t written = copy_.dstFile.blockWrite(data, length);
    if (written < length)
        raiseIoError("Cannot write to", copy_.dstFile.path(),
            " at offset " + std::to_string(offset + written), ENOSPC);
    constexpr std::int64_t writeBackPiece = 8 << 20;
    if (offset != writeBackEnd_)
        writeBackFrom_ = offset;
    writeBackEnd_ = offset + length;
    if (writeBackEnd_ - writeBackFrom_ >= writeBackPiece) {
        copy_.dstFile.startWriteBack(writeBackFrom_, writeBackEnd_ - writeBackFrom_);
        writeBackFrom_ = writeBackEnd_;
    }
}

// Reads length bytes at offset (fewer past the end of the source) and writes them at the same
// offset of the copy: what the source gave, and where it failed, zeros past the copy's end at
// open (so that everything after keeps its offset) while the copy's own bytes before it stay as
// they were, as GNU ddrescue leaves them. The map calls what was read rescued and the rest
// failedState.
std::int64_t Rescue::readAndWrite(std::int64_t offset, std::int64_t length, BlockState failedState)
{
    const auto started = std::chrono::steady_clock::now();
    progress_.beginRead(offset, started);
    const auto [data, delivered, failed] = readSource(offset, length);
    const auto ended = std::chrono::steady_clock::now();
    const auto took = ended - started;
    progress_.endRead();
    now_.position = offset;

    const std::int64_t inSource = std::clamp<std::int64_t>(copy_.sourceSize() - offset, 0, length);
    const std::int64_t good = std::min(delivered, inSource);
    // Each block of the user's size that holds failed bytes counts once, whichever stage's read
    // met them: the look at the filesystems and the block pass may both read a block that fails.
    if (failed)
        copy_.errCount += failedBlocks_.add(offset + good, inSource - good);
    if (good > 0)
        now_.lastGoodRead = ended;
    sourceFailed_ = sourceFailed_ || failed;
    if (!failed && good == length)
        readAheadFrom(offset + length);
    writeToCopy(offset, good, data);
    const std::int64_t zerosFrom = std::clamp(copyEndAtOpen_, offset + good, offset + inSource);
    writeToCopy(zerosFrom, offset + inSource - zerosFrom, data + (zerosFrom - offset));
    map_.mark(offset, good, BlockState::finished);
    // A read that ends early without an error met the end of a source that has shrunk since it
    // was opened: what lies past it is not unreadable, only not there to be tried.
    const bool endedEarly = !failed && good < inSource;
    if (endedEarly && (sourceEndedAt_ < 0 || offset + good < sourceEndedAt_))
        sourceEndedAt_ = offset + good;
    map_.mark(offset + good, inSource - good, endedEarly ? BlockState::nonTried : failedState);
    now_.bytesRead += inSource;
    noteSpeed(offset, inSource, took);
    return good;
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

// The block number and percentage are the block pass's; later stages leave them as it left them.
// The failed blocks are those of every read by blocks, each counted once.
void Rescue::showBlockPass()
{
    now_.blockNumber = copy_.blockNumber();
    now_.percent = percentDone(now_.blockNumber, copy_.totalBlocks);
    now_.failedBlocks = copy_.errCount;
}

void Rescue::publish()
{
    now_.bytesToRead = current_ < plan_.size() ? plan_[current_]->bytesLeft(map_)
                                               : map_.bytes(BlockState::nonTried);
    now_.unreadableBytes = map_.bytes(BlockState::nonTrimmed) + map_.bytes(BlockState::nonScraped)
        + map_.bytes(BlockState::badSector);
    now_.rescuedBytes = map_.bytes(BlockState::finished);
    progress_.publish(now_);
}

void Rescue::saveMap()
{
    // The copy's data first: the map must never call rescued what a power cut could lose.
    const auto started = std::chrono::steady_clock::now();
    copy_.dstFile.flushData();
    // The map goes to the file as it is held, not copied: it may hold millions of ranges.
    MapfileHead saved;
    if (current_ < plan_.size()) {
        const Stage& stage = *plan_[current_];
        saved.currentPos = std::min(stage.position(), map_.size());
        saved.currentStatus = stage.phase();
        saved.currentPass = stage.pass();
    } else {
        saved.currentStatus = plan_.empty() ? RescuePhase::copying : RescuePhase::finished;
    }
    saved.comments = {"Source: " + copy_.srcFile.path(), "Copy: " + copy_.dstFile.path()};
    if (disk_) {
        const std::vector<std::string> identity = identityComments(identity_);
        saved.comments.insert(saved.comments.end(), identity.begin(), identity.end());
    }
    mapfile::save(mapPath_, saved, map_);
    lastSave_ = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration took = lastSave_ - started;
    saveWait_
        = std::max<std::chrono::steady_clock::duration>(saveInterval, took * saveWaitPerSaveTime);
    mapCosts_.saves += took;
    ++mapCosts_.saveCount;
}

void Rescue::finish()
{
    progress_.endRead();
    // The copy grows as the source is read, so that a stopped one is what was read so far. One
    // that is done is as long as the source, zeros where nothing was read (the free space left
    // out).
    if (current_ >= plan_.size() && copy_.dstFile.size() < copy_.sourceSize())
        copy_.dstFile.truncate(copy_.sourceSize());
    saveMap();
    letReadsGo();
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
    letReadsGo();
    copy_.closeAfterError();
    return failed;
}

std::int64_t Rescue::Reads::readBlock(
    std::int64_t offset, std::int64_t length, BlockState failedState)
{
    if (offset < rescue.map_.size())
        rescue.resumeTarget_.reset();
    const std::int64_t good = rescue.readAndWrite(offset, length, failedState);
    if (rescue.stage() != RescueStage::blockPass && !rescue.reports_.empty()) {
        rescue.reports_.back().rescued += good;
        ++rescue.reports_.back().reads;
    }
    // Short of the source's end (which the read may just have found), what is missing failed.
    if (good < std::min(length, readableEnd() - offset))
        rescue.readDirectAfterAFailure();
    return good;
}

bool Rescue::Reads::readSector(std::int64_t offset, std::int64_t length)
{
    const bool read = rescue.readSector(offset, length);
    if (!read)
        rescue.readDirectAfterAFailure();
    return read;
}

// A file read through the kernel's cache costs more than one failed read for each bad page
// read: the kernel reads ahead of what was asked, into the bad area, and tries a page that
// failed once more itself. Once the source has shown a bad sector it is read directly, as a
// disk is, so that every read asked for is one read of the source; a healthy file keeps the
// cache's speed. Blocks that are not whole pages would each be read with the pages around
// them, every page of the source more than once, so those stay with the cache.
void Rescue::readDirectAfterAFailure()
{
    if (directReadsTried_ || copy_.srcFile.isDirect())
        return;
    directReadsTried_ = true;
    if (copy_.blockSize % sectorSize_ != 0)
        return;
    copy_.srcFile.readDirectFromNow();
}

std::int64_t Rescue::Reads::readableEnd() const
{
    return rescue.sourceEndedAt_ < 0 ? rescue.map_.size() : rescue.sourceEndedAt_;
}

namespace {

// The part of a picture that is the same whichever cells it holds.
void fillTotals(MapPicture& picture, const RescueMap& map)
{
    for (std::size_t state = 0; state < blockStateCount; ++state) {
        picture.bytes[state] = map.bytes(static_cast<BlockState>(state));
        picture.areas[state] = map.areas(static_cast<BlockState>(state));
    }
}

} // namespace

MapPicture Rescue::picture() const
{
    MapPicture made;
    // A rescue that never opened keeps no summary; its map is empty or as it was made.
    made.cells = map_.cells() ? map_.cells()->patch(0, map_.cells()->count())
                              : MapCells(map_).patch(0, MapCells::maxCount);
    fillTotals(made, map_);
    made.slowAreas = slowAreas_;
    made.freeSpaceLeftOut = freeSpaceLeftOut_;
    made.position = now_.position;
    return made;
}

void Rescue::publishMapIfWanted()
{
    if (!mapWanted_.exchange(false, std::memory_order_relaxed) || !picturesWanted_)
        return;
    if (!map_.cells())
        map_.keepCells();
    const MapCells* cells = map_.cells();
    const auto started = std::chrono::steady_clock::now();
    int first = cells->firstChanged();
    int end = cells->endChanged();
    // The last area sent may have grown since.
    std::size_t slowFrom = slowAreasSent_ > 0 ? slowAreasSent_ - 1 : 0;
    {
        std::lock_guard lock(mapMutex_);
        if (latestMap_) {
            // Not taken yet: the new picture holds its changes too.
            if (first == end) {
                first = latestFirst_;
                end = latestEnd_;
            } else if (latestFirst_ != latestEnd_) {
                first = std::min(first, latestFirst_);
                end = std::max(end, latestEnd_);
            }
            slowFrom = std::min(slowFrom, latestSlowFrom_);
        }
        MapPicture made;
        made.cells = cells->patch(first, end);
        fillTotals(made, map_);
        made.slowAreas.assign(
            slowAreas_.begin() + static_cast<std::ptrdiff_t>(slowFrom), slowAreas_.end());
        // Sent once, when it changes: it may be as many ranges as the used space has gaps.
        if (!freeSpaceLeftOutSent_)
            made.freeSpaceLeftOut = freeSpaceLeftOut_;
        else if (latestMap_)
            made.freeSpaceLeftOut = std::move(latestMap_->freeSpaceLeftOut);
        made.position = now_.position;
        latestMap_ = std::move(made);
        latestFirst_ = first;
        latestEnd_ = end;
        latestSlowFrom_ = slowFrom;
    }
    slowAreasSent_ = slowAreas_.size();
    freeSpaceLeftOutSent_ = true;
    map_.clearChangedCells();
    mapCosts_.pictures += std::chrono::steady_clock::now() - started;
    ++mapCosts_.pictureCount;
}

std::optional<MapPicture> Rescue::takeMap()
{
    std::lock_guard lock(mapMutex_);
    return std::exchange(latestMap_, std::nullopt);
}
