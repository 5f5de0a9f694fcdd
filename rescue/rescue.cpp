#include "rescue.h"

#include "disk_identity_lines.h"
#include "disk_room.h"
#include "filesystem_probe.h"
#include "first_domain.h"
#include "io_error.h"
#include "progress.h"
#include "source_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

std::string Rescue::copyPathFor(const std::string& folder, const std::string& sourcePath)
{
    struct stat status;
    if (::stat(sourcePath.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        return folder + '/' + deviceImageName(sourcePath);
    return RescueFiles::destinationPath(folder, sourcePath);
}

bool Rescue::isCopyWithoutMap(const std::string& copyPath)
{
    return opening::isCopyWithoutMap(copyPath, mapPathFor(copyPath));
}

std::string Rescue::whyNotWrite(
    const std::string& sourcePath, const std::string& copyPath, int sourceDescriptor)
{
    const std::string mapPath = mapPathFor(copyPath);
    return opening::whyNotWrite(sourcePath, copyPath,
        {copyPath, mapPath, mapPath + ".bak", usedMapPathFor(copyPath), firstMapPathFor(copyPath),
            SourceLedger::pathFor(copyPath), SourceLedger::pathFor(copyPath) + ".bak"},
        sourceDescriptor);
}

void Rescue::open(const Settings& settings)
{
    {
        // A choice made while the rescue opens is taken at its first step.
        const std::lock_guard held(chosenLock_);
        choicesEnded_ = false;
        choiceCopyPath_.clear();
    }
    now_ = RescueSnapshot {};
    pictures_.hold();
    mapChanges_.hold();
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
        disk_ = classifySource(settings.sourcePath).kindOrRaise() == SourceKind::BlockDevice;
    }
    notes_.clear();
    identity_ = {};
    if (disk_) {
        opening::refuseFolderOnSourceDisk(settings.sourcePath, settings.copyPath);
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
    RescuePlan plan = rescuePlan(settings_, stop_);
    plan_ = std::move(plan.stages);
    usedSpace_ = std::move(plan.usedSpace);
    first_ = std::move(plan.first);
    firstAt_ = plan.firstAt;
    latestFirst_.reset();
    firstEnds_.clear();
    firstDomainsDone_.clear();
    interrupted_.clear();
    reportOf_.clear();
    report_ = 0;
    {
        const std::lock_guard held(firstLinesLock_);
        firstLines_.clear();
    }
    // The files named to be read first: the look at the copy finds them (in first_), and their
    // stages read what it found, unless a rescue that goes on read it all before.
    namedFirst_.reset();
    namedFirstDone_.clear();
    if (!settings_.firstPaths.empty()) {
        if (settings_.lookAtCopy) {
            namedFirst_ = std::make_shared<Domain>();
            insertFirstStages(firstAt_, namedFirst_);
            latestFirst_ = namedFirst_;
        } else {
            notes_.push_back("The files to read first cannot be found without a look at the "
                             "copy's filesystems: the source is read as planned.");
        }
    }
    usedSpaceLines_.clear();
    freeSpaceLeftOut_.clear();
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
        SourceReads::Opened reads = SourceReads::open(copy_.srcFile, copy_.buffer.data(),
            copy_.blockSize, sectorSize_, settings.readThroughUring, stop_);
        sourceReads_ = std::move(reads.reads);
        if (!reads.note.empty())
            notes_.push_back(std::move(reads.note));
        std::int64_t size = copy_.sourceSize();
        // Anything at the map's path counts as a map, so that one that cannot be read (even a
        // folder) is refused rather than replaced along with the copy.
        struct stat status;
        const bool copyThere = ::lstat(settings.copyPath.c_str(), &status) == 0;
        const bool mapThere = ::lstat(mapPath_.c_str(), &status) == 0;
        const bool mapIsFile = mapThere && S_ISREG(status.st_mode);
        // Refused before the copy is made: a named pipe, link or folder there would otherwise be
        // replaced by the first save.
        if (mapThere && !mapIsFile)
            opening::refuseMapNotRegular(mapPath_, status.st_mode);
        if (settings.otherSource && !(copyThere && mapIsFile))
            throw IoError(EINVAL,
                "Cannot fill holes from \"" + settings.sourcePath + "\": there is no copy with "
                    + "its map at \"" + settings.copyPath + "\" to fill; rescue from the first "
                    + "source with \"Fill holes from another source\" off.");
        if (!settings.replaceCopy)
            opening::refuseCopyWithoutMap(settings.copyPath, mapPath_);
        // Locked before anything else: no copy or map that another rescue works on is touched.
        created = copy_.openCopy();
        copyEndAtOpen_ = copy_.dstFile.size();
        otherSource_ = settings.otherSource;
        ledger_ = SourceLedger {};
        holesAtOpen_.clear();
        firstComments_.clear();
        if ((settings.resume || otherSource_) && copyThere && mapThere) {
            now_.stage = RescueStage::readingMap;
            progress_.publish(now_);
            // The count of ranges read goes to the strip, so that a map of millions is seen to
            // be read.
            Mapfile saved = opening::readMap(mapPath_, [this](std::int64_t ranges) {
                now_.mapRangesRead = ranges;
                progress_.publish(now_);
            });
            const auto sourceRead = [this](std::int64_t offset, std::int64_t length) {
                return readSource(offset, length);
            };
            std::string lengthNote;
            if (otherSource_)
                lengthNote = opening::checkOtherSourceSize(saved.map, settings.sourcePath, size);
            else
                opening::checkMapIsOfSource(
                    saved, mapPath_, settings.sourcePath, size, disk_, identity_);
            opening::checkCopyHolds(saved.map, mapPath_, copy_.dstFile);
            map_ = std::move(saved.map);
            loadLedger();
            if (otherSource_) {
                std::random_device device;
                const std::uint64_t seed = (std::uint64_t {device()} << 32) ^ device();
                opening::checkOtherSource(
                    map_, copy_.srcFile.path(), copy_.dstFile, sourceRead, seed);
                beginOtherSource(saved, lengthNote);
                size = map_.size();
            } else {
                opening::checkSamplesOfSource(
                    map_, mapPath_, copy_.srcFile.path(), copy_.dstFile, sourceRead);
            }
            resumed_ = true;
            takeSavedFirst();
            resumeAt(saved);
            // A copy another program left short (its last sectors bad) still keeps every byte
            // at its offset: it is as long as the source, zeros where nothing was read. One
            // longer than the source is cut to the source's length.
            if (copy_.dstFile.size() != size)
                copy_.dstFile.truncate(size);
        } else {
            if (mapIsFile)
                notes_.push_back(opening::keepOldMap(mapPath_));
            keepOldLedger();
            map_ = RescueMap(size);
            copy_.dstFile.truncate(0);
            copyEndAtOpen_ = 0;
            // The files an earlier rescue of another copy read first are not this one's; a
            // COPY.first.map that cannot be removed is said, and the rescue goes on.
            try {
                writeFirstDomain(settings.copyPath, {}, size);
            } catch (const IoError& failed) {
                notes_.push_back(failed.what());
            }
            enterStage(0);
        }
        reserveRoom(copy_.dstFile, size, roomForMap());
        copyWrites_ = std::make_unique<CopyWrites>(copy_.dstFile);
        rescuedAtStart_ = map_.bytes(BlockState::finished);
        // Pictures of the map come from its summary, made when the first is asked for (a rescue
        // without a window asks none, and keeps none): the first holds every cell.
        pictures_.begin();
        mapChanges_.begin();
        slowAreas_.clear();
        now_ = RescueSnapshot {};
        now_.stage = stage();
        now_.pass = current_ < plan_.size() ? plan_[current_]->pass() : 1;
        saveMap();
        {
            const std::lock_guard held(chosenLock_);
            choiceCopyPath_ = settings.copyPath;
            choiceSourceSize_ = map_.size();
        }
        now_.opened = true;
        publish();
    } catch (...) {
        letReadsGo();
        endWrites();
        copy_.closeAfterError();
        // A copy this rescue created and then refused to go on with is taken away again, so a
        // refusal leaves nothing behind.
        if (created)
            ::unlink(settings.copyPath.c_str());
        throw;
    }
}

// Room on the copy's disk for the map's new file while it replaces the old one: a generous line
// per range, and never less than 64 KiB.
std::int64_t Rescue::roomForMap() const
{
    return std::max<std::int64_t>(64 * 1024, 2 * 64 * static_cast<std::int64_t>(map_.rangeCount()));
}

bool Rescue::step()
{
    if (chosenWaiting_.load(std::memory_order_acquire))
        takeChosenFirst();
    // A stage with nothing (left) to do hands over to the next one within the same step.
    while (current_ < plan_.size() && !plan_[current_]->step(reads_))
        enterStage(current_ + 1);
    if (current_ < plan_.size()) {
        if (plan_[current_]->countsBlocks())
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
    mapChanges_.makeIfWanted(map_);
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

// Leaves the stage under way for the plan's stage at index (past the plan's end: done). A stage
// left for the stages of files chosen first goes on from where it stood.
void Rescue::enterStage(std::size_t index)
{
    if (current_ < plan_.size())
        leaveStage();
    report_ = reports_.size();
    for (current_ = std::min(index, plan_.size()); current_ < plan_.size(); ++current_) {
        Stage& stage = *plan_[current_];
        if (interrupted_.erase(&stage) > 0) {
            startReport(stage);
            return;
        }
        if (resumeTarget_ && stage.phase() == RescuePhase::retrying
            && resumeTarget_->phase == RescuePhase::retrying && stage.pass() < resumeTarget_->pass)
            continue;
        stage.begin(reads_);
        // A stage with nothing to read (the files chosen first, read before) cannot be where
        // the rescue stood: a later one of the same phase and pass takes the place.
        if (resumeTarget_ && stage.phase() == resumeTarget_->phase
            && (stage.phase() != RescuePhase::retrying || stage.pass() == resumeTarget_->pass)
            && stage.hasWork(map_)) {
            stage.resumeAt(resumeTarget_->position);
            resumeTarget_.reset();
        }
        startReport(stage);
        return;
    }
    // Done: nothing is left to read in any stage, those of the files chosen first included.
    for (const auto& [end, domain] : firstEnds_)
        firstDone(*domain);
    noteFreeSpaceLeftOut();
}

// What the rescue does as the stage under way ends.
void Rescue::leaveStage()
{
    const Stage& stage = *plan_[current_];
    switch (stage.onLeaving()) {
    case Stage::OnLeaving::nothing:
        break;
    case Stage::OnLeaving::noteSourceSize:
        noteSourceSizeChange();
        break;
    case Stage::OnLeaving::settleDomains:
        domainsSettled();
        break;
    }
    if (const auto end = firstEnds_.find(&stage); end != firstEnds_.end())
        firstDone(*end->second);
}

// The run log's entry of a stage that says what it rescued: one for each stage, which a stage
// entered again after the files chosen first goes on adding to.
void Rescue::startReport(const Stage& stage)
{
    report_ = reports_.size();
    if (!stage.reported())
        return;
    if (const auto entry = reportOf_.find(&stage); entry != reportOf_.end()) {
        report_ = entry->second;
        return;
    }
    reportOf_[&stage] = reports_.size();
    reports_.push_back({stage.kind(), stage.pass(), 0});
}

Rescue::StageReport* Rescue::currentReport()
{
    return report_ < reports_.size() ? &reports_[report_] : nullptr;
}

// The stages of domain, read first: at is where they go in the plan.
void Rescue::insertFirstStages(std::size_t at, const std::shared_ptr<Domain>& domain)
{
    std::vector<std::unique_ptr<Stage>> stages = firstStages(settings_, domain);
    firstEnds_[stages.back().get()] = domain;
    plan_.insert(plan_.begin() + static_cast<std::ptrdiff_t>(at),
        std::make_move_iterator(stages.begin()), std::make_move_iterator(stages.end()));
}

// A rescue that goes on, and is not told of files to read first, reads those that COPY.first.map
// keeps first, unless it says they were read through every stage: then only the stages after
// keep out of them. A COPY.first.map that cannot be taken is said, and nothing is read first.
void Rescue::takeSavedFirst()
{
    std::optional<SavedFirstDomain> saved;
    try {
        saved = readFirstDomain(copy_.dstFile.path(), map_.size());
    } catch (const std::exception& refused) {
        notes_.push_back(refused.what());
        return;
    }
    if (!saved || saved->ranges.empty())
        return;
    // Named again (the same command line, run again): what the look finds of them and the
    // saved domain says is done is not read first again (firstSettled).
    if (!settings_.firstPaths.empty()) {
        if (saved->done)
            namedFirstDone_ = std::move(saved->ranges);
        return;
    }
    first_->set(std::move(saved->ranges));
    latestFirst_ = first_;
    if (saved->done)
        return;
    insertFirstStages(firstAt_, first_);
    sayOfFirst("Reading first, as chosen before: " + byteCountText(first_->bytes())
        + " of files in \"" + firstMapPathFor(copy_.dstFile.path()) + "\".");
}

// A line of the run log about the files read first, which the front may take at once.
void Rescue::sayOfFirst(std::string line)
{
    const std::lock_guard held(firstLinesLock_);
    firstLines_.push_back(std::move(line));
}

std::vector<std::string> Rescue::firstLinesFrom(std::size_t from) const
{
    const std::lock_guard held(firstLinesLock_);
    if (from >= firstLines_.size())
        return {};
    return {firstLines_.begin() + static_cast<std::ptrdiff_t>(from), firstLines_.end()};
}

void Rescue::chooseFirst(std::vector<ByteRange> domain)
{
    const std::lock_guard held(chosenLock_);
    if (choicesEnded_) {
        if (choiceCopyPath_.empty())
            throw IoError(EINVAL,
                "The files chosen first are not kept: the rescue ended before it opened its "
                "copy.");
        writeFirstDomain(choiceCopyPath_, std::move(domain), choiceSourceSize_);
        return;
    }
    chosen_ = std::move(domain);
    chosenWaiting_.store(true, std::memory_order_release);
}

// The rescue has ended: a choice it did not take is kept in COPY.first.map for the next start,
// and so is any made from now on (chooseFirst writes it then). Raises IoError.
void Rescue::endChoices()
{
    const std::lock_guard held(chosenLock_);
    choicesEnded_ = true;
    chosenWaiting_.store(false, std::memory_order_release);
    std::optional<std::vector<ByteRange>> chosen = std::exchange(chosen_, std::nullopt);
    if (chosen && !choiceCopyPath_.empty())
        writeFirstDomain(choiceCopyPath_, std::move(*chosen), choiceSourceSize_);
}

// A choice handed over: kept in COPY.first.map, then read before the stage under way, which goes
// on afterwards from where it stands. Every stage after keeps out of it, as of the earlier ones.
void Rescue::takeChosenFirst()
{
    std::vector<ByteRange> chosen;
    {
        const std::lock_guard held(chosenLock_);
        chosen = std::move(chosen_).value_or(std::vector<ByteRange> {});
        chosen_.reset();
        chosenWaiting_.store(false, std::memory_order_release);
    }
    auto domain = std::make_shared<Domain>();
    domain->set(joinedToAtMost(
        rangesWithin(mergedRanges(std::move(chosen)), map_.size()), mostFirstRanges));
    keepFirstDomain(*domain, false);
    if (!domain->known()) {
        // Cleared: what was chosen before is read as everything else is.
        for (const auto& [stage, chosenBefore] : firstEnds_)
            chosenBefore->set({});
        first_->set({});
        latestFirst_.reset();
        sayOfFirst("The files chosen first were let go: they are read as the rest.");
        return;
    }
    std::vector<ByteRange> every = first_->known() ? first_->ranges : std::vector<ByteRange> {};
    every.insert(every.end(), domain->ranges.begin(), domain->ranges.end());
    first_->set(std::move(every));
    latestFirst_ = domain;
    sayOfFirst("Reading first: the files chosen, " + byteCountText(domain->bytes()) + ".");
    const std::size_t at = current_;
    if (at < plan_.size())
        interrupted_.insert(plan_[at].get());
    insertFirstStages(at, domain);
    // The stage under way is left as it stands, without what leaving it would do.
    current_ = plan_.size();
    enterStage(at);
}

// COPY.first.map holds the latest choice; a failure to keep it is said, and the rescue goes on.
void Rescue::keepFirstDomain(const Domain& domain, bool done)
{
    try {
        writeFirstDomain(copy_.dstFile.path(), domain.ranges, map_.size(), done);
    } catch (const std::exception& failed) {
        sayOfFirst(failed.what());
    }
}

// The files chosen first have been through every stage: the log says what of them was lost, and
// COPY.first.map that they are done, so that a rescue that goes on does not read them again.
void Rescue::firstDone(const Domain& domain)
{
    if (!domain.known() || !firstDomainsDone_.insert(&domain).second)
        return;
    std::int64_t lost = 0;
    for (const ByteRange& range : domain.ranges)
        map_.forEachIn(range.pos, range.end(), [&](const MapRange& piece) {
            if (piece.state != BlockState::finished)
                lost += std::min(piece.end(), range.end()) - std::max(piece.pos, range.pos);
        });
    sayOfFirst(lost == 0 ? std::string("The files chosen first: all rescued.")
                         : "The files chosen first: " + std::to_string(lost)
                + (lost == 1 ? " byte" : " bytes") + " could not be read.");
    if (&domain == latestFirst_.get())
        keepFirstDomain(domain, true);
}

// The look at the copy has settled what it finds.
void Rescue::domainsSettled()
{
    if (usedSpace_)
        usedSpaceSettled();
    if (!settings_.firstPaths.empty() && settings_.lookAtCopy)
        firstSettled();
}

// The look found the files named to be read first (or some of them): the log says how many and
// how much, and COPY.first.map keeps them.
void Rescue::firstSettled()
{
    for (const std::string& note : first_->notes)
        sayOfFirst(note);
    const std::size_t found
        = settings_.firstPaths.size() - std::min(settings_.firstPaths.size(), first_->notes.size());
    if (!first_->known()) {
        sayOfFirst("None of the files to read first was found on the copy.");
        keepFirstDomain(*first_, false); // an earlier choice goes: these were asked for instead
        return;
    }
    if (!namedFirstDone_.empty() && rangesWithout(first_->ranges, namedFirstDone_).empty()) {
        // Their stages have nothing to do; the later stages still keep out of them.
        sayOfFirst("The files to read first were read through every stage before.");
        return;
    }
    namedFirst_->set(first_->ranges);
    sayOfFirst("Reading first: " + std::to_string(found) + (found == 1 ? " file, " : " files, ")
        + byteCountText(first_->bytes()) + ".");
    keepFirstDomain(*namedFirst_, false);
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
    for (const ByteRange& range : space.ranges) {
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
    pictures_.freeSpaceLeftOutChanged();
    if (settings_.copyFreeSpace)
        return;
    const std::vector<ByteRange>& domain = usedSpace_->ranges;
    for (auto piece = findForwardOutside(map_, BlockState::nonTried, 0, domain); piece;
         piece = findForwardOutside(map_, BlockState::nonTried, piece->end(), domain))
        freeSpaceLeftOut_.push_back({piece->pos, piece->size});
}

RescueStage Rescue::stage() const
{
    return current_ < plan_.size() ? plan_[current_]->kind() : RescueStage::done;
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
            && !stage.runsAgainOnResume();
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

// A read of the source; a stop that left it to the kernel ends the rescue at once.
SourceRead Rescue::readSource(std::int64_t offset, std::int64_t length)
{
    const SourceRead read = sourceReads_->read(offset, length);
    if (read.leftBehind) {
        leftAReadBehind_ = true;
        throw ReadLeftBehind {};
    }
    return read;
}

// While the stage under way reads the untried bytes in order, the blocks after offset (where a
// read that gave everything ended) up to the end of their untried range are read ahead. A read
// that gave less sets no new run, so that a failing area gets no reads the stage would not make.
void Rescue::readAheadFrom(std::int64_t offset)
{
    // Reads submitted together reach a disk merged into one request, which a single bad sector
    // fails whole: once the source has failed a read, it is read one block at a time.
    if (!sourceReads_->readsAhead() || sourceFailed_ || current_ >= plan_.size()
        || !plan_[current_]->readsInOrder() || sourceReads_->readsAheadFrom(offset))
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
        sourceReads_->readAhead(offset, end, copy_.blockSize);
}

// The queue goes; reads ahead the kernel still holds are left to it, as on a stop, and the
// thread that submitted them does not wait for them either.
void Rescue::letReadsGo()
{
    if (sourceReads_ && sourceReads_->readsUnderWay())
        leftAReadBehind_ = true;
    sourceReads_.reset();
}

// One sector (or the piece of one that belongs to the range) read alone: what it gives goes to
// the copy and is rescued; a sector that fails is bad, and the copy keeps what it holds there
// (the block pass's zeros, or what it held before this rescue). Returns whether it read.
bool Rescue::readSector(std::int64_t offset, std::int64_t length)
{
    const auto started = std::chrono::steady_clock::now();
    progress_.beginRead(offset, started);
    const SourceRead read = readSource(offset, length);
    const bool failed = read.failed() || read.delivered < length;
    const auto ended = std::chrono::steady_clock::now();
    progress_.endRead();
    now_.position = offset;
    now_.bytesRead += length;
    if (!failed)
        now_.lastGoodRead = ended;
    StageReport* report = currentReport();
    if (report)
        ++report->reads;
    if (failed) {
        map_.mark(offset, length, BlockState::badSector);
        return false;
    }
    writeToCopy(offset, length, read.data);
    map_.mark(offset, length, BlockState::finished);
    if (report)
        report->rescued += length;
    slowAreas_.note(offset, length, ended - started);
    return true;
}

// Hands the length bytes at data to the copy's writes, for offset of the copy: they are written
// on the writes' own thread while the source is read on (CopyWrites). A write that failed is
// raised here or at the next flush, with what never reached the copy marked not tried again.
void Rescue::writeToCopy(std::int64_t offset, std::int64_t length, const std::byte* data)
{
    if (length <= 0)
        return;
    try {
        copyWrites_->write(offset, data, length);
    } catch (...) {
        forgetNotWritten();
        throw;
    }
}

// Every byte handed to the copy's writes is in the copy once this returns.
void Rescue::flushWrites()
{
    if (!copyWrites_)
        return;
    try {
        copyWrites_->flush();
    } catch (...) {
        forgetNotWritten();
        throw;
    }
}

// The copy's writes end before the copy closes: what they still hold is written, and a failure
// then is not heard (the paths that end a rescue normally flush before).
void Rescue::endWrites() noexcept
{
    copyWrites_.reset();
}

// Bytes the map calls rescued that a failed write never put in the copy are not tried again, so
// that neither the saved map nor a resume trusts them.
void Rescue::forgetNotWritten()
{
    for (const CopyWrites::Range& range : copyWrites_->notWritten())
        map_.mark(range.offset, range.length, BlockState::nonTried);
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
    const SourceRead read = readSource(offset, length);
    const std::byte* data = read.data;
    const std::int64_t delivered = read.delivered;
    const bool failed = read.failed();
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
    slowAreas_.note(offset, inSource, took);
    return good;
}

// The block number and percentage are those of the stages that count blocks; the failed blocks
// are those of every read by blocks, each counted once.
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

// The list of which source gave what, for the map's comments: one a rescue from another source
// writes, which an ordinary resume keeps. A list that cannot be read is said, not fatal, then.
void Rescue::loadLedger()
{
    try {
        ledger_.load(SourceLedger::pathFor(copy_.dstFile.path()));
    } catch (const std::exception& error) {
        if (otherSource_)
            throw;
        notes_.push_back(error.what());
    }
}

// A fresh copy starts a fresh list: an earlier one is kept as ".bak", as the map is.
void Rescue::keepOldLedger()
{
    const std::string path = SourceLedger::pathFor(copy_.dstFile.path());
    struct stat status;
    if (::lstat(path.c_str(), &status) < 0)
        return;
    if (::rename(path.c_str(), (path + ".bak").c_str()) < 0)
        raiseIoError("Cannot keep the earlier list of sources", path, "", errno);
}

// Another source proved to hold the copy's data: the map keeps its own length and its first
// source's comments, and the holes when this run begins are what it reads. A source met for
// the first time reads every hole afresh, from the first stage on (what the first source could
// not read says nothing of this one); one whose rescue was stopped goes on from the map.
void Rescue::beginOtherSource(Mapfile& saved, const std::string& lengthNote)
{
    copy_.takeLength(map_.size());
    for (const std::string& comment : saved.comments)
        if (!comment.starts_with("Other source: "))
            firstComments_.push_back(comment);
    // It goes on only where the map was saved since this source began too: a crash between
    // the list's first save and the map's would otherwise leave the first source's states.
    const std::string named = "Other source: " + copy_.srcFile.path();
    const bool mapNamesIt
        = std::any_of(saved.comments.begin(), saved.comments.end(), [&](const std::string& line) {
              return line.starts_with(named + ": ") || line.starts_with(named + " (");
          });
    const bool goesOn
        = ledger_.begin(copy_.srcFile.path(), disk_ ? identity_.text() : "") && mapNamesIt;
    map_.forEachIn(0, map_.size(), [&](const MapRange& range) {
        if (range.state == BlockState::finished)
            return;
        if (!holesAtOpen_.empty() && holesAtOpen_.back().end() == range.pos)
            holesAtOpen_.back().size += range.size;
        else
            holesAtOpen_.push_back({range.pos, range.size});
    });
    if (!goesOn) {
        for (const ByteRange& hole : holesAtOpen_)
            map_.mark(hole.pos, hole.size, BlockState::nonTried);
        saved.currentStatus = RescuePhase::copying;
        saved.currentPos = 0;
        saved.currentPass = 1;
    }
    missingAtOpen_ = bytesIn(holesAtOpen_);
    if (!lengthNote.empty())
        notes_.push_back(lengthNote);
}

std::optional<Rescue::OtherSourceFilled> Rescue::otherSourceFilled() const
{
    if (!otherSource_ || ledger_.sources().empty())
        return std::nullopt;
    return OtherSourceFilled {
        ledger_.sources().back().path, ledger_.filledInThisRun(), missingAtOpen_};
}

void Rescue::saveMap()
{
    // The copy's data first: the map must never call rescued what a power cut could lose.
    const auto started = std::chrono::steady_clock::now();
    flushWrites();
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
    if (otherSource_) {
        saved.comments = firstComments_;
    } else {
        saved.comments = {"Source: " + copy_.srcFile.path(), "Copy: " + copy_.dstFile.path()};
        if (disk_) {
            const std::vector<std::string> identity = identityComments(identity_);
            saved.comments.insert(saved.comments.end(), identity.begin(), identity.end());
        }
    }
    // The list of what the source filled goes before the map: a crash between the two leaves it
    // naming ranges the old map still calls holes, which the next run reads and lists again.
    if (otherSource_) {
        ledger_.filled(map_, holesAtOpen_);
        ledger_.save(SourceLedger::pathFor(copy_.dstFile.path()));
    }
    const std::vector<std::string> sources = ledger_.commentLines();
    saved.comments.insert(saved.comments.end(), sources.begin(), sources.end());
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
    flushWrites();
    endChoices();
    // The copy grows as the source is read, so that a stopped one is what was read so far. One
    // that is done is as long as the source, zeros where nothing was read (the free space left
    // out).
    if (current_ >= plan_.size() && copy_.dstFile.size() < copy_.sourceSize())
        copy_.dstFile.truncate(copy_.sourceSize());
    saveMap();
    letReadsGo();
    endWrites();
    copy_.close();
}

std::string Rescue::closeAfterError() noexcept
{
    std::string failed;
    if (copy_.dstFile.isOpen()) {
        // A write that failed and was not heard yet is said too; its bytes are not tried in
        // the map that is saved.
        try {
            flushWrites();
        } catch (const std::exception& error) {
            failed = std::string("A write to the copy failed as well: ") + error.what();
        } catch (...) {
            failed = "A write to the copy failed as well.";
        }
        try {
            saveMap();
        } catch (const std::exception& error) {
            failed += (failed.empty() ? "" : " ") + std::string("The map was not saved: ")
                + error.what();
        } catch (...) {
            failed += (failed.empty() ? "" : " ") + std::string("The map was not saved.");
        }
    }
    try {
        endChoices();
    } catch (const std::exception& error) {
        failed += (failed.empty() ? "" : " ") + std::string(error.what());
    }
    letReadsGo();
    endWrites();
    copy_.closeAfterError();
    return failed;
}

std::int64_t Rescue::Reads::readBlock(
    std::int64_t offset, std::int64_t length, BlockState failedState)
{
    if (offset < rescue.map_.size())
        rescue.resumeTarget_.reset();
    const std::int64_t good = rescue.readAndWrite(offset, length, failedState);
    if (StageReport* report = rescue.currentReport()) {
        report->rescued += good;
        ++report->reads;
    }
    // Short of the source's end (which the read may just have found), what is missing failed.
    if (good < std::min(length, readableEnd() - offset))
        rescue.sourceReads_->readDirectAfterAFailure();
    return good;
}

bool Rescue::Reads::readSector(std::int64_t offset, std::int64_t length)
{
    const bool read = rescue.readSector(offset, length);
    if (!read)
        rescue.sourceReads_->readDirectAfterAFailure();
    return read;
}

std::int64_t Rescue::Reads::readableEnd() const
{
    return rescue.sourceEndedAt_ < 0 ? rescue.map_.size() : rescue.sourceEndedAt_;
}

MapPicture Rescue::picture() const
{
    return MapPictures::whole(map_, {slowAreas_.areas(), freeSpaceLeftOut_, now_.position});
}

void Rescue::publishMapIfWanted()
{
    const auto took
        = pictures_.makeIfWanted(map_, {slowAreas_.areas(), freeSpaceLeftOut_, now_.position});
    if (!took)
        return;
    mapCosts_.pictures += *took;
    ++mapCosts_.pictureCount;
}
