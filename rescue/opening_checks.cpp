/*
 * Decides whether a rescue may begin, resume or have its holes filled from another source, and
 * mostly refuses by throwing an error whose sentence is ready for the user. Checks that need no
 * map look at paths and file kinds. readMap then supplies the map that the later checks hold
 * against the source's size, the disk's identity and the copy's length. The last and strongest
 * checks compare real bytes: piecesAt turns counts of rescued bytes into small ranges, and
 * comparePieces reads these from both source and copy. No state is kept between calls, but the
 * sampling checks move the copy's read position.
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
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Begins with a space because it is appended straight after the full stop of another sentence.
const std::string whatToDoWithTheMap
    = " Remove the map to start afresh, or choose another destination folder.";

} // namespace

namespace opening {

void refuseFolderOnSourceDisk(const std::string& sourcePath, const std::string& copyPath)
{
    // A bare name such as "disk.img" has no slash and lies in ".". For "/disk.img" the slash is at
    // 0 and the folder comes out empty, so the check below asks about "/" instead.
    const auto slash = copyPath.rfind('/');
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
    // lstat does not follow links, so a symbolic link at copyPath is not a regular file and gives
    // false. An empty file gives false too, since starting afresh loses nothing in it.
    struct stat status;
    const bool holds
        = ::lstat(copyPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    // The second lstat reuses status, so holds has to be settled before it. Only the call's result
    // counts here: a map path occupied by anything, even a dangling link, is not a missing map.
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

std::string whyNotWrite(const std::string& sourcePath, const std::string& copyPath,
    const std::vector<std::string>& written, int sourceDescriptor)
{
    // A descriptor passed in is used as it is and stays open for its owner; a negative one makes
    // this function open the source for itself and close it again.
    if (sourceDescriptor >= 0)
        return RescueFiles::whyNotWrite(sourceDescriptor, sourcePath, copyPath, written);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
    const int fd = ::open(sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Declared outside the try so that the answer outlives it: the descriptor is closed both on
    // the normal way out and when the check throws.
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

// Always throws. The line number is 0 because the fault lies in the kind of file, not in a line of
// its text.
void refuseMapNotRegular(const std::string& mapPath, unsigned mode)
{
    throw MapfileError(0,
        "The map \"" + mapPath + "\" cannot be read: it is " + fileKindName(mode)
            + ", not a regular file." + whatToDoWithTheMap);
}

Mapfile readMap(const std::string& mapPath, const std::function<void(std::int64_t)>& ranges)
{
    // Each error is thrown again as its own type, with its line or code kept, so callers can still
    // tell a bad map from a failed read; only the advice is added to the sentence.
    try {
        return mapfile::read(mapPath, ranges);
    } catch (const MapfileError& error) {
        throw MapfileError(error.line(), error.what() + whatToDoWithTheMap);
    } catch (const IoError& error) {
        throw IoError(error.code(), error.what() + whatToDoWithTheMap);
    }
}

// The size must match exactly for files and disks alike; the identity is compared for disks only.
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
    // A map whose comments name no disk gives an empty identity and is accepted on its size alone.
    const DeviceIdentity mapped = identityFromComments(saved.comments);
    if (!mapped.isEmpty() && mapped != identity)
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath + "\": it is the map of " + mapped.text() + ", but \""
                + sourcePath + "\" is " + identity.text() + "." + whatToDoWithTheMap);
}

// Only the end of the last finished range matters: with bytes 4096 to 8192 finished, a copy of
// 6000 bytes is refused, while one of 8192 passes even if the map goes on with areas not yet
// rescued.
void checkCopyHolds(const RescueMap& saved, const std::string& mapPath, const FileRecord& copy)
{
    const auto last = saved.findBackward(BlockState::finished, saved.size());
    const std::int64_t held = copy.size();
    if (last && held < last->end())
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath + "\": it calls the bytes up to "
                + std::to_string(last->end()) + " rescued, but the copy \"" + copy.path()
                + "\" holds only " + std::to_string(held) + " bytes." + whatToDoWithTheMap);
}

namespace {

// Both the grid that pieces are aligned to and the size of comparePieces' buffer, so no piece may
// be larger.
constexpr std::int64_t sampleSize = 4096;

// "1,234,567": a byte offset as the refusals write it.
std::string grouped(std::int64_t value)
{
    // Commas go in from the right so that earlier insertions do not shift later places: "1234567"
    // becomes "1234,567" at 4, then "1,234,567" at 1. The index is signed because it falls below
    // zero, and at > 0 keeps "123" free of a leading comma. Expects a value that is not negative,
    // as a minus sign would count as a digit.
    std::string digits = std::to_string(value);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    return digits;
}

// The pieces of up to sampleSize bytes (from a multiple of it, within their range) of the map's
// rescued bytes at the rescued-byte counts wanted (sorted, each below the rescued total).
std::vector<ByteRange> piecesAt(const RescueMap& map, const std::vector<std::int64_t>& wanted)
{
    // One pass serves all counts, since next and before only move forward; that is why wanted must
    // be sorted. With finished ranges 0 to 10000 and 20000 to 30000, count 12000 falls 2000 bytes
    // into the second, at offset 22000, and gives the piece 20480 to 24576.
    std::vector<ByteRange> pieces;
    std::size_t next = 0;
    std::int64_t before = 0; // rescued bytes in the ranges before the one visited
    map.forEachIn(0, map.size(), [&](const MapRange& range) {
        if (range.state != BlockState::finished)
            return;
        for (; next < wanted.size() && wanted[next] < before + range.size; ++next) {
            const std::int64_t at = range.pos + (wanted[next] - before);
            // Rounding down may land before the range, in bytes that are not rescued; max holds
            // the piece inside, which then starts off the grid.
            const std::int64_t begin = std::max(range.pos, at / sampleSize * sampleSize);
            const ByteRange piece {begin, std::min(range.end(), begin + sampleSize) - begin};
            // Sorted counts put equal pieces next to each other, so comparing with the last one
            // drops every repeat. The result can be shorter than wanted.
            if (pieces.empty() || !(pieces.back() == piece))
                pieces.push_back(piece);
        }
        before += range.size;
    });
    return pieces;
}

// differ counts among the pieces in read, so read == 0 means that nothing was compared, not that
// all agreed.
struct SampleOutcome
{
    int read = 0; // pieces the source gave whole
    int differ = 0;
    std::int64_t firstDiffer = -1; // the offset of the first that differs
};

// Reads each piece from the source through read and from the copy, and compares them; a piece
// the source cannot give whole proves nothing and is passed over. With stopAtFirst it ends at
// the first piece that differs.
SampleOutcome comparePieces(const std::vector<ByteRange>& pieces, FileRecord& copy,
    const std::function<SourceRead(std::int64_t, std::int64_t)>& read, bool stopAtFirst)
{
    SampleOutcome outcome;
    std::vector<std::byte> kept(sampleSize);
    for (const ByteRange& piece : pieces) {
        const SourceRead given = read(piece.pos, piece.size);
        // Bad spots in the source are expected, so its failures are skipped, while a failed read
        // of the copy below ends the check with an error.
        if (given.failed() || given.delivered < piece.size)
            continue;
        ++outcome.read;
        copy.seek(piece.pos);
        const BlockRead held = copy.blockRead(kept.data(), piece.size);
        if (held.failed())
            raiseIoError("Cannot read", copy.path(), "", held.error);
        // A copy that ends inside the piece counts as differing. The count is tested first, so
        // that bytes left in the buffer by an earlier piece are not compared.
        if (held.count == piece.size
            && std::memcmp(given.data, kept.data(), static_cast<std::size_t>(piece.size)) == 0)
            continue;
        if (outcome.differ++ == 0)
            outcome.firstDiffer = piece.pos;
        if (stopAtFirst)
            break;
    }
    return outcome;
}

} // namespace

void checkSamplesOfSource(const RescueMap& map, const std::string& mapPath,
    const std::string& sourcePath, FileRecord& copy,
    const std::function<SourceRead(std::int64_t, std::int64_t)>& read)
{
    constexpr std::int64_t sampleCount = 4;
    // With nothing rescued there is nothing to contradict, so resuming is allowed;
    // checkOtherSource refuses in the same case.
    const std::int64_t rescued = map.bytes(BlockState::finished);
    if (rescued == 0)
        return;
    std::vector<std::int64_t> wanted;
    // Takes the middles of four equal parts: 8000 rescued bytes give the counts 1000, 3000, 5000
    // and 7000. They come out sorted and below the total, as piecesAt requires.
    for (std::int64_t k = 0; k < sampleCount; ++k)
        wanted.push_back(rescued * (2 * k + 1) / (2 * sampleCount));
    // One differing piece is enough to refuse. If the source gives no piece whole, differ stays 0
    // and the check passes.
    const SampleOutcome outcome = comparePieces(piecesAt(map, wanted), copy, read, true);
    if (outcome.differ > 0)
        throw MapfileError(0,
            "Cannot resume from \"" + mapPath + "\": at byte " + std::to_string(outcome.firstDiffer)
                + ", which the map calls rescued, the copy \"" + copy.path() + "\" differs from \""
                + sourcePath + "\", so the copy and its map are of another file."
                + whatToDoWithTheMap);
}

// Returns a notice to show, or an empty string when the sizes are equal. For a map of 1000 bytes
// rescued up to 600, a source of 500 is refused, while 800 and 1200 each bring a notice.
std::string checkOtherSourceSize(
    const RescueMap& map, const std::string& sourcePath, std::int64_t sourceSize)
{
    const auto last = map.findBackward(BlockState::finished, map.size());
    const std::int64_t needed = last ? last->end() : 0;
    if (sourceSize < needed)
        throw MapfileError(0,
            "\"" + sourcePath + "\" cannot fill the copy's holes: it has " + grouped(sourceSize)
                + " bytes, but the map calls bytes up to " + grouped(needed)
                + " rescued, so it is not another copy of the same data.");
    if (sourceSize > map.size())
        return "\"" + sourcePath + "\" is " + grouped(sourceSize - map.size())
            + " bytes longer than the map (" + grouped(map.size())
            + " bytes): only the map's length is read from it.";
    if (sourceSize < map.size())
        return "\"" + sourcePath + "\" is " + grouped(map.size() - sourceSize)
            + " bytes shorter than the map (" + grouped(map.size())
            + " bytes): the holes past its end stay as they are.";
    return {};
}

void checkOtherSource(const RescueMap& map, const std::string& sourcePath, FileRecord& copy,
    const std::function<SourceRead(std::int64_t, std::int64_t)>& read, std::uint64_t seed)
{
    constexpr std::size_t spreadCount = 64;
    constexpr std::int64_t mostBytes = std::int64_t {16} << 20;
    // 16 MiB holds 4096 pieces of 4096 bytes; less the 64 spread ones, 4032 are left for the edges
    // of holes.
    constexpr auto edgeRoom = static_cast<std::size_t>(mostBytes / sampleSize) - spreadCount;
    const std::int64_t rescued = map.bytes(BlockState::finished);
    if (rescued == 0)
        throw MapfileError(0,
            "\"" + sourcePath + "\" cannot be shown to hold the same data as \"" + copy.path()
                + "\": the map calls nothing rescued to compare it with.");
    std::mt19937_64 random(seed);
    // Both bounds are included, hence rescued - 1; the refusal above ensures the range is not
    // empty.
    std::uniform_int_distribution<std::int64_t> anywhere(0, rescued - 1);
    std::vector<std::int64_t> wanted;
    for (std::size_t k = 0; k < spreadCount; ++k)
        wanted.push_back(anywhere(random));
    std::sort(wanted.begin(), wanted.end());
    std::vector<ByteRange> pieces = piecesAt(map, wanted);
    // The rescued bytes on either side of each hole, where a copy of other data rescued by a
    // mistake would first show, chosen at random (reservoir) when there are more than fit.
    std::vector<ByteRange> edges;
    std::int64_t edgesSeen = 0;
    const auto offer = [&](const ByteRange& piece) {
        ++edgesSeen;
        if (edges.size() < edgeRoom) {
            edges.push_back(piece);
            return;
        }
        // The nth edge draws a slot from 0 to n - 1 and is kept only if that slot exists: the
        // 5000th replaces one with a chance of 4032 in 5000. This leaves every edge equally likely
        // to be kept, without listing them all.
        std::uniform_int_distribution<std::int64_t> slot(0, edgesSeen - 1);
        if (const std::int64_t at = slot(random); at < static_cast<std::int64_t>(edgeRoom))
            edges[static_cast<std::size_t>(at)] = piece;
    };
    // Holds a state only while the previous range was not finished, so a finished range at the
    // map's start offers no leading edge.
    std::optional<BlockState> before;
    std::optional<ByteRange> lastRescued;
    map.forEachIn(0, map.size(), [&](const MapRange& range) {
        if (range.state == BlockState::finished) {
            if (before)
                offer({range.pos, std::min(range.size, sampleSize)});
            lastRescued = ByteRange {range.pos, range.size};
        } else if (lastRescued && lastRescued->end() == range.pos) {
            // A hole made of several ranges offers its left edge once, as only its first range
            // touches the rescued one. With 0 to 10000 finished, a hole up to 13000 and finished
            // bytes to 20000, the pieces are 5904 to 10000 and 13000 to 17096.
            const std::int64_t size = std::min(lastRescued->size, sampleSize);
            offer({lastRescued->end() - size, size});
        }
        before = range.state == BlockState::finished ? std::nullopt
                                                     : std::optional<BlockState>(range.state);
    });
    pieces.insert(pieces.end(), edges.begin(), edges.end());
    // Runs through every piece instead of stopping, because the refusal says how many differ.
    const SampleOutcome outcome = comparePieces(pieces, copy, read, false);
    const std::string count = std::to_string(pieces.size());
    // Passing requires at least one piece actually compared, since an unreadable source has proved
    // nothing.
    if (outcome.read == 0)
        throw MapfileError(0,
            "\"" + sourcePath + "\" cannot be shown to hold the same data as \"" + copy.path()
                + "\": none of the " + count
                + " samples of what the map calls rescued could be read from it.");
    if (outcome.differ > 0)
        throw MapfileError(0,
            "\"" + sourcePath + "\" is not a copy of the same data as \"" + copy.path()
                + "\": " + std::to_string(outcome.differ) + " of " + count
                + " samples differ, the first at byte " + grouped(outcome.firstDiffer) + ".");
}

// Afterwards nothing is left at mapPath, so isCopyWithoutMap would answer true for a copy that
// still holds bytes.
std::string keepOldMap(const std::string& mapPath)
{
    const std::string kept = mapPath + ".bak";
    // The new name is in the same folder, so the rename moves no data; it replaces a file already
    // bearing that name, so one earlier map is kept at most.
    if (::rename(mapPath.c_str(), kept.c_str()) < 0)
        raiseIoError("Cannot keep the earlier map", mapPath, " as \"" + kept + '"', errno);
    return "The map of an earlier rescue was kept as \"" + kept + "\".";
}

} // namespace opening
