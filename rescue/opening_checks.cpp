/*
 * Decides whether a rescue may start or resume with a given source, copy and map. The first checks
 * look at paths and file kinds alone; the later ones hold a saved map against the source's size
 * and identity, then against the copy's length and a few of its bytes. A refusal is thrown as an
 * exception whose sentence tells the user what to do, except in whyNotWrite(), which returns it as
 * text. No state is shared, but sample positions fit the source only once checkMapIsOfSource() has
 * found the sizes equal.
 */
#include "opening_checks.h"

#include "device_overlap.h"
#include "disk_identity_lines.h"
#include "file_record.h"
#include "regular_file.h"
#include "rescue_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Begins with a space because it is appended to sentences that already end in a full stop.
const std::string whatToDoWithTheMap
    = " Remove the map to start afresh, or choose another destination folder.";

} // namespace

namespace opening {

void refuseFolderOnSourceDisk(const std::string& sourcePath, const std::string& copyPath)
{
    const auto slash = copyPath.rfind('/');
    // "copy.img" gives "." and "/copy.img" gives an empty folder, which the check below turns into
    // "/".
    const std::string folder
        = slash == std::string::npos ? std::string(".") : copyPath.substr(0, slash);
    if (sameDeviceOrPartition(folder.empty() ? "/" : folder, sourcePath))
        throw IoError(EINVAL,
            "Cannot rescue \"" + sourcePath + "\" into \"" + folder
                + "\": that folder lies on the disk being rescued, and writing there would "
                  "overwrite what is still to be read. Choose a folder on another disk.");
}

bool isCopyWithoutMap(const std::string& copyPath, const std::string& mapPath)
{
    struct stat status;
    // An empty file has no bytes to lose, so it does not count; neither does a link, since lstat()
    // does not follow it.
    const bool holds
        = ::lstat(copyPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    return holds && ::lstat(mapPath.c_str(), &status) < 0;
}

void refuseCopyWithoutMap(const std::string& copyPath, const std::string& mapPath)
{
    // Without a map nothing says which of the copy's bytes are rescued, so they are all the
    // user's: another program's copy, or one whose map went by another name.
    if (isCopyWithoutMap(copyPath, mapPath))
        throw CopyWithoutMap(EEXIST,
            "Cannot rescue into \"" + copyPath
                + "\": it exists and has no map beside it, and starting afresh would empty "
                  "it; choose another destination folder, or ask for it to be replaced.");
}

// A descriptor of 0 or more stays the caller's and is left open; otherwise the source is opened
// here and closed again, also when the check throws.
std::string whyNotWrite(const std::string& sourcePath, const std::string& copyPath,
    const std::vector<std::string>& written, int sourceDescriptor)
{
    if (sourceDescriptor >= 0)
        return RescueFiles::whyNotWrite(sourceDescriptor, sourcePath, copyPath, written);
    // O_NONBLOCK keeps the open from waiting for a writer when the source is a named pipe.
    const int fd = ::open(sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A source that cannot be opened yields no refusal, so an empty result does not show that it
    // can be read.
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

void refuseMapNotRegular(const std::string& mapPath, unsigned mode)
{
    throw MapfileError(0,
        "The map \"" + mapPath + "\" cannot be read: it is " + fileKindName(mode)
            + ", not a regular file." + whatToDoWithTheMap);
}

// Adds the advice to either failure but keeps its type and its line or error code, so callers can
// still tell an unreadable file from a wrong map.
Mapfile readMap(const std::string& mapPath, const std::function<void(std::int64_t)>& ranges)
{
    try {
        return mapfile::read(mapPath, ranges);
    } catch (const MapfileError& error) {
        throw MapfileError(error.line(), error.what() + whatToDoWithTheMap);
    } catch (const IoError& error) {
        throw IoError(error.code(), error.what() + whatToDoWithTheMap);
    }
}

void checkMapIsOfSource(const Mapfile& saved, const std::string& mapPath,
    const std::string& sourcePath, std::int64_t sourceSize, bool disk,
    const DeviceIdentity& identity)
{
    if (saved.map.size() != sourceSize)
        throw MapfileError(0,
            "The map \"" + mapPath + "\" is of a source of " + std::to_string(saved.map.size())
                + " bytes, but \"" + sourcePath + "\" has " + std::to_string(sourceSize)
                + " bytes: the map belongs to another source." + whatToDoWithTheMap);
    // A map of a disk names the disk; it may not be resumed on another one (a card swapped,
    // device names changed after a restart).
    if (!disk)
        return;
    // A map whose comments name no disk is accepted on its size alone.
    const DeviceIdentity mapped = identityFromComments(saved.comments);
    if (!mapped.isEmpty() && mapped != identity)
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath + "\": it is the map of " + mapped.text() + ", but \""
                + sourcePath + "\" is " + identity.text() + "." + whatToDoWithTheMap);
}

void checkCopyHolds(const RescueMap& saved, const std::string& mapPath, const FileRecord& copy)
{
    // The end of the last finished range is the least length the copy must have: a range of 4096
    // bytes at 8192 needs 12288. A copy shorter than the source passes if the missing tail is not
    // marked finished.
    const auto last = saved.findBackward(BlockState::finished, saved.size());
    const std::int64_t held = copy.size();
    if (last && held < last->end())
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath + "\": it calls the bytes up to "
                + std::to_string(last->end()) + " rescued, but the copy \"" + copy.path()
                + "\" holds only " + std::to_string(held) + " bytes." + whatToDoWithTheMap);
}

// Compares up to four blocks of at most 4096 bytes, spread evenly over the rescued bytes, so the
// cost does not grow with the map.
void checkSamplesOfSource(const RescueMap& map, const std::string& mapPath,
    const std::string& sourcePath, FileRecord& copy,
    const std::function<SourceRead(std::int64_t, std::int64_t)>& read)
{
    constexpr std::int64_t sampleCount = 4;
    constexpr std::int64_t sampleSize = 4096;
    const std::int64_t rescued = map.bytes(BlockState::finished);
    if (rescued == 0)
        return;
    std::vector<MapRange> samples;
    std::int64_t before = 0; // rescued bytes in the ranges before the one visited
    map.forEachIn(0, map.size(), [&](const MapRange& range) {
        if (range.state != BlockState::finished)
            return;
        for (auto k = static_cast<std::int64_t>(samples.size()); k < sampleCount; ++k) {
            // The middle of the k-th quarter of the rescued bytes, counted without the gaps: of
            // 80000 bytes, 10000, 30000, 50000 and 70000. With finished ranges of 20000 bytes at 0
            // and 60000 at 100000, the second target falls at offset 110000.
            const std::int64_t wanted = rescued * (2 * k + 1) / (2 * sampleCount);
            if (wanted >= before + range.size)
                break;
            const std::int64_t at = range.pos + (wanted - before);
            // Rounds down to a multiple of 4096, here 106496, but stays inside the range, as bytes
            // outside it are not known to be rescued.
            const std::int64_t begin = std::max(range.pos, at / sampleSize * sampleSize);
            samples.push_back(
                {begin, std::min(range.end(), begin + sampleSize) - begin, BlockState::finished});
        }
        before += range.size;
    });
    std::vector<std::byte> kept(sampleSize);
    for (const MapRange& sample : samples) {
        const SourceRead given = read(sample.pos, sample.size);
        // A source that fails here now proves nothing about the copy, so the sample is skipped,
        // whereas a failed read of the copy is an error.
        if (given.failed() || given.delivered < sample.size)
            continue;
        copy.seek(sample.pos);
        const BlockRead held = copy.blockRead(kept.data(), sample.size);
        if (held.failed())
            raiseIoError("Cannot read", copy.path(), "", held.error);
        if (held.count < sample.size
            || std::memcmp(given.data, kept.data(), static_cast<std::size_t>(sample.size)) != 0)
            throw MapfileError(0,
                "Cannot resume from \"" + mapPath + "\": at byte " + std::to_string(sample.pos)
                    + ", which the map calls rescued, the copy \"" + copy.path()
                    + "\" differs from \"" + sourcePath
                    + "\", so the copy and its map are of another file." + whatToDoWithTheMap);
    }
}

std::string keepOldMap(const std::string& mapPath)
{
    const std::string kept = mapPath + ".bak";
    // rename() replaces an earlier ".bak", so one old map is kept at most, and mapPath is free
    // afterwards.
    if (::rename(mapPath.c_str(), kept.c_str()) < 0)
        raiseIoError("Cannot keep the earlier map", mapPath, " as \"" + kept + '"', errno);
    return "The map of an earlier rescue was kept as \"" + kept + "\".";
}

} // namespace opening
