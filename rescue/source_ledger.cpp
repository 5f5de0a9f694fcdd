/*
 * Keeps the text list of which byte ranges of a copy came from which additional source. load()
 * parses it strictly, refusing the first line it cannot take, and save() writes the same form back
 * through replaceFile. During a run, begin() picks or adds the last entry of sources_ and keeps a
 * copy of it in before_; filled() then rebuilds that entry from before_ and the map, so calling it
 * repeatedly counts no byte twice. begin() has to come before filled(), which writes to the last
 * entry.
 */
#include "source_ledger.h"

#include "io_error.h"
#include "mapfile.h"
#include "replace_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace {

const std::string sourceHeader = "# source: ";
const std::string identityHeader = "# identity: ";
const std::string bytesHeader = "# bytes: ";
const std::string moreHeader = "# more: ";

// A C++ integer constant as the mapfiles write them (0x hexadecimal or decimal), >= 0.
bool readNumber(std::string_view text, std::int64_t& value)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text has to be the number: "12x" stops early and fails. from_chars takes a minus
    // sign, even after the 0x cut off above, so the sign is checked on the result. value may
    // already be overwritten when this returns false.
    return fault == std::errc {} && end == text.data() + text.size() && !text.empty() && value >= 0;
}

// Keeps the first maxListed of the source's ranges listed, counting the rest.
void capList(SourceLedger::Source& source)
{
    const auto most = static_cast<std::size_t>(SourceLedger::maxListed);
    if (source.ranges.size() <= most)
        return;
    // Adds to the counts the source already has, so a caller that rebuilds the ranges has to reset
    // those counts first. With 100,002 ranges, the last two go into the counts and 100,000 stay.
    for (std::size_t k = most; k < source.ranges.size(); ++k) {
        ++source.unlistedRanges;
        source.unlistedBytes += source.ranges[k].size;
    }
    source.ranges.resize(most);
}

} // namespace

void SourceLedger::load(const std::string& path)
{
    sources_.clear();
    struct stat status;
    // lstat does not follow a symbolic link, so a link at path is refused below as no regular
    // file, and a dangling one is not taken for a missing list. Only ENOENT means an empty list.
    if (::lstat(path.c_str(), &status) < 0) {
        if (errno == ENOENT)
            return;
        raiseIoError("Cannot read", path, "", errno);
    }
    if (!S_ISREG(status.st_mode))
        throw MapfileError(
            0, "The list of sources \"" + path + "\" cannot be read: it is not a regular file.");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        raiseIoError("Cannot read", path, "", errno);
    const auto refuse = [&](int line, const std::string& why) {
        throw MapfileError(line,
            "The list of sources \"" + path + "\" cannot be read: line " + std::to_string(line)
                + ' ' + why + ". Remove it to go on without it.");
    };
    std::string line;
    int number = 0;
    while (true) {
        line.clear();
        char c = 0;
        bool any = false;
        // Read byte by byte so that the limit holds while the line grows: a huge file without a
        // line break is refused after maxLine bytes instead of filling memory.
        while (file.get(c) && c != '\n') {
            any = true;
            if (line.size() >= maxLine)
                refuse(number + 1, "is longer than " + std::to_string(maxLine) + " bytes");
            line.push_back(c);
        }
        // Only a read that got nothing at all ends the loop. An empty line leaves the stream good
        // and goes on, and a last line without a line break is still parsed.
        if (!any && !file)
            break;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with(sourceHeader)) {
            if (sources_.size() >= maxSources)
                refuse(number, "names more than " + std::to_string(maxSources) + " sources");
            sources_.push_back({line.substr(sourceHeader.size())});
            continue;
        }
        // Comments before the first source, like the one save() writes at the top, belong to no
        // entry and are skipped.
        if (line.empty() || (line.front() == '#' && sources_.empty()))
            continue;
        if (sources_.empty())
            refuse(number, "\"" + line + "\" comes before any \"# source:\" line");
        Source& source = sources_.back();
        if (line.starts_with(identityHeader)) {
            source.identity = line.substr(identityHeader.size());
        } else if (line.starts_with(bytesHeader)) {
            if (!readNumber(std::string_view(line).substr(bytesHeader.size()), source.bytes))
                refuse(number, "\"" + line + "\" holds no byte count");
        } else if (line.starts_with(moreHeader)) {
            std::string_view rest = std::string_view(line).substr(moreHeader.size());
            // Only the number up to the first blank counts: "12 ranges not listed" gives 12, and
            // the words after it are not checked.
            const auto blank = rest.find(' ');
            if (blank == std::string_view::npos
                || !readNumber(rest.substr(0, blank), source.unlistedRanges))
                refuse(number, "\"" + line + "\" holds no count of ranges");
        } else if (line.front() == '#') {
            continue;
        } else {
            const auto blank = line.find_first_of(" \t");
            const auto second = blank == std::string::npos ? std::string::npos
                                                           : line.find_first_not_of(" \t", blank);
            ByteRange range;
            // The end is checked by subtraction because pos + size could itself overflow. Nothing
            // may follow the second number, not even a blank, since readNumber takes its text
            // whole.
            if (second == std::string::npos
                || !readNumber(std::string_view(line).substr(0, blank), range.pos)
                || !readNumber(std::string_view(line).substr(second), range.size) || range.size == 0
                || range.pos > INT64_MAX - range.size)
                refuse(number, "\"" + line + "\" is no \"pos size\" pair");
            // Ranges may touch but not overlap: after one at 0x100 of size 0x100, the next may
            // start at 0x200 but not at 0x1ff.
            if (!source.ranges.empty() && range.pos < source.ranges.back().end())
                refuse(number, "\"" + line + "\" is not after the range before it");
            if (static_cast<std::int64_t>(source.ranges.size()) >= maxListed)
                refuse(
                    number, "lists more than " + std::to_string(maxListed) + " ranges of a source");
            source.ranges.push_back(range);
        }
    }
    if (file.bad())
        raiseIoError("Cannot read", path, "", errno);
    // The file holds no unlisted byte count, so it is derived: 500 bytes in all with 450 listed
    // leave 50. A total that is missing or below the listed sum gives 0, not a negative count.
    for (Source& source : sources_)
        source.unlistedBytes = std::max<std::int64_t>(0, source.bytes - bytesIn(source.ranges));
}

void SourceLedger::save(const std::string& path) const
{
    replaceFile(path, [&](const std::function<void(std::string_view)>& write) {
        write("# The ranges of the copy that each source after the first filled: pos size\n");
        std::string text;
        for (const Source& source : sources_) {
            text = sourceHeader + source.path + '\n';
            if (!source.identity.empty())
                text += identityHeader + source.identity + '\n';
            text += bytesHeader + std::to_string(source.bytes) + '\n';
            char line[64];
            for (const ByteRange& range : source.ranges) {
                // The longest line is 39 characters, two numbers of 16 digits with their prefixes,
                // blanks and line break, so 64 bytes hold it.
                std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "\n",
                    static_cast<std::uint64_t>(range.pos), static_cast<std::uint64_t>(range.size));
                text += line;
                // Hands the text on in pieces of about 64 KiB, so that a long list is not built up
                // whole in memory.
                if (text.size() >= 64 * 1024) {
                    write(text);
                    text.clear();
                }
            }
            if (source.unlistedRanges > 0)
                text += moreHeader + std::to_string(source.unlistedRanges) + " ranges not listed\n";
            write(text);
        }
    });
}

bool SourceLedger::begin(const std::string& path, const std::string& identity)
{
    thisRun_ = 0;
    // Only the last entry can go on. Reading from A, then B, then A again makes three entries, and
    // so does a different identity at the same path make a new one.
    const bool goesOn
        = !sources_.empty() && sources_.back().path == path && sources_.back().identity == identity;
    if (!goesOn)
        sources_.push_back({path, identity});
    before_ = sources_.back();
    return goesOn;
}

void SourceLedger::filled(const RescueMap& map, const std::vector<ByteRange>& holes)
{
    // Starts from the ranges begin() found, not from the entry's present ones, which may already
    // hold pieces from an earlier call in this run.
    std::vector<ByteRange> now = before_.ranges;
    std::int64_t fresh = 0;
    for (const ByteRange& hole : holes)
        map.forEachIn(hole.pos, hole.end(), [&](const MapRange& range) {
            if (range.state != BlockState::finished)
                return;
            // A finished range of the map can reach past the hole into bytes rescued before this
            // run. With the range 0 to 1000 and the hole 200 to 300, only 100 bytes are credited.
            const std::int64_t from = std::max(range.pos, hole.pos);
            const std::int64_t to = std::min(range.end(), hole.end());
            if (from < to) {
                now.push_back({from, to - from});
                fresh += to - from;
            }
        });
    thisRun_ = fresh;
    Source& source = sources_.back();
    source.ranges = mergedRanges(std::move(now));
    // Put back to what begin() found before capList adds to them; otherwise each call would count
    // the same unlisted ranges again.
    source.unlistedRanges = before_.unlistedRanges;
    source.unlistedBytes = before_.unlistedBytes;
    capList(source);
    source.bytes = bytesIn(source.ranges) + source.unlistedBytes;
}

std::vector<std::string> SourceLedger::commentLines() const
{
    std::vector<std::string> lines;
    for (const Source& source : sources_)
        lines.push_back("Other source: " + source.path
            + (source.identity.empty() ? std::string() : " (" + source.identity + ")") + ": "
            + std::to_string(source.bytes) + " bytes");
    return lines;
}
