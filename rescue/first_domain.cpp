#include "first_domain.h"

#include "io_error.h"
#include "mapfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The comment that says the rescue read the domain through every stage.
const std::string doneComment = "Read first: done";

} // namespace

std::string firstMapPathFor(const std::string& copyPath)
{
    return copyPath + ".first.map";
}

void writeFirstDomain(
    const std::string& copyPath, std::vector<ByteRange> ranges, std::int64_t sourceSize, bool done)
{
    const std::string path = firstMapPathFor(copyPath);
    std::vector<ByteRange> within;
    for (const ByteRange& range : mergedRanges(std::move(ranges))) {
        const std::int64_t begin = std::max<std::int64_t>(range.pos, 0);
        const std::int64_t end = std::min(range.end(), sourceSize);
        if (begin < end)
            within.push_back({begin, end - begin});
    }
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
