#include "reading_filesystem.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

// The copy's length, or -1 when there is no copy to look at.
std::int64_t lengthOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// A path as a line of the run log shows it: backslashes, tabs and line feeds written \\, \t and
// \n, as "ombrix --damaged-files" writes paths (so that it can be given to --first again), and
// any other control character as \xHH, so that no path can break a line or steer a terminal.
std::string pathForTheLog(const std::string& path)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\n')
            shown += "\\n";
        else if (byte < 0x20 || byte == 0x7f)
            shown += {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
        else
            shown += c;
    }
    return shown;
}

} // namespace

void ReadingFilesystem::begin(const StageReads&)
{
    const int version = space_->version;
    *space_ = UsedSpace {};
    space_->version = version + 1;
    pending_.clear();
    next_ = 0;
    pendingBytes_ = 0;
    found_ = FilesystemProbe {};
    rescuedSinceLook_ = 0;
    copyLengthAtLook_ = -1;
    looks_ = 0;
    position_ = 0;
}

bool ReadingFilesystem::step(StageReads& reads)
{
    if (space_->settled)
        return false;
    if (readPending(reads))
        return true;
    reads.writeCopyOut();
    // Nothing the last look read could be rescued: a look now would see the copy as it did.
    const std::int64_t copyLength = lengthOf(copyPath_);
    if (looks_ > 0 && rescuedSinceLook_ == 0 && copyLength == copyLengthAtLook_) {
        settle(found_);
        return true;
    }
    copyLengthAtLook_ = copyLength;
    FilesystemProbe found = look_(copyPath_, reads.map().size(), stop_);
    if (!found.complete() && stop_.stop_requested())
        return true;
    ++looks_;
    space_->looks = looks_;
    pending_.clear();
    next_ = 0;
    pendingBytes_ = 0;
    rescuedSinceLook_ = 0;
    for (const ByteRange& range : mergedRanges(found.read)) {
        reads.map().forEachIn(range.pos, range.end(), [&](const MapRange& piece) {
            if (piece.state != BlockState::nonTried)
                return;
            const std::int64_t begin = std::max(piece.pos, range.pos);
            const std::int64_t end = std::min(piece.end(), range.end());
            pending_.push_back({begin, end - begin});
            pendingBytes_ += end - begin;
        });
    }
    if (pending_.empty() || !found.complete() || looks_ >= maxLooks)
        settle(found);
    else
        found_ = std::move(found);
    return true;
}

// The next piece of what the last look read, at most a block, within one block of the source.
bool ReadingFilesystem::readPending(StageReads& reads)
{
    while (next_ < pending_.size()) {
        ByteRange& range = pending_[next_];
        if (range.size <= 0) {
            ++next_;
            continue;
        }
        const std::int64_t blockEnd = roundUp(range.pos + 1, reads.blockSize());
        const std::int64_t length = std::min(blockEnd, range.end()) - range.pos;
        rescuedSinceLook_ += readBlockForTrimming(reads, range.pos, length);
        position_ = range.pos + length;
        range.pos += length;
        range.size -= length;
        pendingBytes_ -= length;
        return true;
    }
    return false;
}

void ReadingFilesystem::settle(const FilesystemProbe& found)
{
    settleFirst(found);
    UsedSpace& space = *space_;
    space.settled = true;
    ++space.version;
    space.notes = found.notes;
    if (!found.complete()) {
        space.notes.push_back(found.failure);
        space.notes.push_back("The filesystems could not be read, so the source is read in order.");
        return;
    }
    space.filesystems = found.filesystems;
    if (found.filesystems == 0) {
        // One line says it: the look's own notes would say the same again.
        space.notes = {"No filesystem was found on the source, so it is read in order."};
        return;
    }
    space.lead = mergedRanges(found.metadata);
    std::vector<ByteRange> all = found.metadata;
    all.insert(all.end(), found.used.begin(), found.used.end());
    space.ranges = mergedRanges(std::move(all));
}

// What the look found of the files to read first, joined to what the user may have chosen
// meanwhile; each path it could not find is a note.
void ReadingFilesystem::settleFirst(const FilesystemProbe& found)
{
    if (!first_)
        return;
    std::vector<ByteRange> ranges = found.first;
    if (first_->settled)
        ranges.insert(ranges.end(), first_->ranges.begin(), first_->ranges.end());
    first_->set(std::move(ranges));
    first_->notes.clear();
    for (const std::string& path : found.firstNotFound)
        first_->notes.push_back("Not found on the copy, so not read first: " + pathForTheLog(path));
}
