#pragma once

#include "filesystem_probe.h"
#include "stage.h"
#include "used_space.h"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// The filesystems' structures first, read through the rescue like any other bytes: a look at
// the copy (the front's, through The Sleuth Kit) says what it read; what of that is not tried
// yet is rescued, and the copy is looked at again, until a look reads nothing new. Then the
// used space is known. A look walks the copy's filesystems again, so the copy is looked at again
// only when it changed where the last look read: when reading that rescued nothing and left the
// copy's length as it was, the copy is as that look saw it, and its finding stands. (The length
// counts: the look tells bytes not in the copy yet from the zeros of bytes that failed.) A look
// that fails, or finds no filesystem, leaves the source to be read in order. A look cut short by
// the rescue's stop settles nothing: the next run looks again. When it is handed the domain of the
// files to read first, it settles that too from what the last look found of them.
class ReadingFilesystem final : public Stage
{
public:
    // The most looks at the copy: each reads one level deeper (partition table, boot sector,
    // superblock and group descriptors, bitmaps).
    static constexpr int maxLooks = 12;

    // stop is the rescue's, handed to each look; first, when given, is settled with the files
    // the look found to be read first (FilesystemProbe::first), joined to what it holds already.
    ReadingFilesystem(ProbeFilesystems look, std::string copyPath, std::shared_ptr<UsedSpace> space,
        std::stop_token stop = {}, std::shared_ptr<Domain> first = {})
        : Stage(RescueStage::readingFilesystem, RescuePhase::copying)
        , look_(std::move(look))
        , copyPath_(std::move(copyPath))
        , space_(std::move(space))
        , stop_(std::move(stop))
        , first_(std::move(first))
    { }

    void begin(const StageReads&) override;
    bool step(StageReads& reads) override;
    bool hasWork(const RescueMap&) const override { return !space_->settled; }
    std::int64_t bytesLeft(const RescueMap&) const override { return pendingBytes_; }
    // The used space is known again only by looking.
    bool runsAgainOnResume() const override { return true; }
    OnLeaving onLeaving() const override { return OnLeaving::settleDomains; }

private:
    bool readPending(StageReads& reads);
    void settle(const FilesystemProbe& found);
    void settleFirst(const FilesystemProbe& found);

    ProbeFilesystems look_;
    std::string copyPath_;
    std::shared_ptr<UsedSpace> space_;
    std::stop_token stop_;
    std::shared_ptr<Domain> first_;
    std::vector<ByteRange> pending_; // what the last look read that is not tried yet
    FilesystemProbe found_; // what the last look found
    std::int64_t rescuedSinceLook_ = 0; // bytes of pending_ rescued since the last look
    std::int64_t copyLengthAtLook_ = -1; // as the last look found it; -1: no copy there
    std::size_t next_ = 0; // in pending_
    std::int64_t pendingBytes_ = 0;
    int looks_ = 0;
};
