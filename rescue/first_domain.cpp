#include "first_domain.h"

#include "io_error.h"
#include "mapfile.h"
#include "regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The comment that says the rescue read the domain through every stage.
const std::string doneComment = "Read first: done";

} // namespace

std::vector<ByteRange> joinedToAtMost(std::vector<ByteRange> ranges, std::size_t most)
{
    if (ranges.size() <= most || ranges.empty())
        return ranges;
    most = std::max<std::size_t>(most, 1);
    // The gap after each range but the last; closing the narrowest gaps.size() - (most - 1) of
    // them leaves most ranges. Gaps as wide as the widest of those closed are closed only as
    // many as are still needed, in order.
    std::vector<std::int64_t> gaps(ranges.size() - 1);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i)
        gaps[i] = ranges[i + 1].pos - ranges[i].end();
    std::size_t toClose = gaps.size() - (most - 1);
    std::vector<std::int64_t> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(toClose - 1), sorted.end());
    const std::int64_t widest = sorted[toClose - 1];
    std::size_t narrower = 0;
    for (const std::int64_t gap : gaps)
        narrower += gap < widest;
    std::size_t evenLeft = toClose - narrower; // gaps as wide as widest still to close
    std::vector<ByteRange> joined {ranges.front()};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        bool close = gaps[i] < widest;
        if (!close && gaps[i] == widest && evenLeft > 0) {
            close = true;
            --evenLeft;
        }
        if (close)
            joined.back().size = ranges[i + 1].end() - joined.back().pos;
        else
            joined.push_back(ranges[i + 1]);
    }
    return joined;
}

std::string firstMapPathFor(const std::string& copyPath)
{
    return copyPath + ".first.map";
}

void writeFirstDomain(
    const std::string& copyPath, std::vector<ByteRange> ranges, std::int64_t sourceSize, bool done)
{
    const std::string path = firstMapPathFor(copyPath);
    // Only a regular file there is the program's to replace or remove: a link, a named pipe or
    // a folder is the user's, and stays as it is (the map refuses them the same way).
    struct stat there;
    if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
        throw IoError(EEXIST,
            "The map of the files to read first \"" + path + "\" is not replaced: it is "
                + fileKindName(there.st_mode) + ", not a regular file.");
    std::vector<ByteRange> within;
    for (const ByteRange& range : mergedRanges(std::move(ranges))) {
        const std::int64_t begin = std::max<std::int64_t>(range.pos, 0);
        const std::int64_t end = std::min(range.end(), sourceSize);
        if (begin < end)
            within.push_back({begin, end - begin});
    }
    within = joinedToAtMost(std::move(within), mostFirstRanges);
    if (within.empty()) {
        if (::unlink(path.c_str()) < 0 && errno != ENOENT)
            raiseIoError("Cannot remove the map of the files to read first", path, "", errno);
        return;
    }
    std::vector<std::string> comments {"The files chosen to be read first"};
    if (done)
        comments.push_back(doneComment);
    mapfile::saveDomain(path, sourceSize, within, comments);
}

std::optional<SavedFirstDomain> readFirstDomain(
    const std::string& copyPath, std::int64_t sourceSize)
{
    const std::string path = firstMapPathFor(copyPath);
    struct stat status;
    if (::lstat(path.c_str(), &status) < 0 && errno == ENOENT)
        return std::nullopt;
    // The reader's own faults name the file; so does this one, raised from within it.
    const auto tooMany = [&](std::int64_t ranges) {
        if (ranges >= mostFirstDomainRanges)
            throw MapfileError(0,
                "The map of the files to read first \"" + path + "\" is not taken: it holds "
                    + "more than " + std::to_string(mostFirstDomainRanges) + " ranges.");
    };
    Mapfile saved = mapfile::read(path, tooMany);
    if (saved.map.size() != sourceSize)
        throw MapfileError(0,
            "The map of the files to read first \"" + path + "\" is not taken: it covers "
                + std::to_string(saved.map.size()) + " bytes, and the source holds "
                + std::to_string(sourceSize) + ".");
    SavedFirstDomain domain;
    domain.done = std::find(saved.comments.begin(), saved.comments.end(), doneComment)
        != saved.comments.end();
    saved.map.forEachIn(0, saved.map.size(), [&](const MapRange& range) {
        if (range.state == BlockState::finished)
            domain.ranges.push_back({range.pos, range.size});
    });
    return domain;
}
