/*
 * Turns listed entries into tab-separated lines and back, and runs the child process whose output
 * is read that way. listCopyFiles starts the child and passes its lines to ListingReader::take,
 * which fills the CopyListing the reader was given. An entry with many ranges comes as several
 * lines: ranges lines gather in pending_ until the entry line completes and clears it, so the
 * order of lines matters. What goes past a limit is dropped and the reading goes on. After the
 * child has ended, how it ended and whether a done line came decide if the listing carries a
 * failure.
 */
#include "copy_listing.h"

#include "child_walk.h"
#include "report_lines.h"

#include <algorithm>
#include <charconv>
#include <system_error>

// The program's side of the listing: the child (ombrix-walk list, filesystem_tree.h) is started,
// and the lines it hands over are taken, within listing_limits whatever they say.

namespace {

// Notes about lines the program cannot take, at most: a child that garbles every line says so in
// the first few.
constexpr std::int64_t garbledNotes = 20;
// Notes a listing keeps, at most, whatever the child says.
constexpr std::size_t mostNotes = 1000;
// Filesystems a listing names, at most: a partition table holds far fewer.
constexpr std::size_t mostFilesystems = 1000;

// The one spelling of each kind for both directions: take finds a kind by comparing its word with
// these, so a new kind needs a case here and a place in take's list.
std::string_view kindWord(ListedEntry::Kind kind)
{
    switch (kind) {
    case ListedEntry::Kind::file:
        return "file";
    case ListedEntry::Kind::folder:
        return "folder";
    case ListedEntry::Kind::unlisted:
        return "unlisted";
    }
    return "file";
}

// Writes the ranges in [from, to): {0, 4096} and {8192, 512} become "0+4096,8192+512". When from
// equals to it adds nothing, and addRanges takes such an empty field as no ranges.
void appendRanges(
    std::string& line, const std::vector<ByteRange>& ranges, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        if (i > from)
            line += ',';
        line += std::to_string(ranges[i].pos);
        line += '+';
        line += std::to_string(ranges[i].size);
    }
}

// The ranges past the last line's worth, as lines of their own; from becomes where the entry's
// own line starts.
void continuationLines(std::string& lines, std::string_view which,
    const std::vector<ByteRange>& ranges, std::size_t& from)
{
    from = 0;
    // Strictly more, so a full line's worth stays for the entry's own line: twice rangesPerLine
    // gives one line here and leaves rangesPerLine ranges.
    while (ranges.size() - from > listing_lines::rangesPerLine) {
        lines += "ranges\t";
        lines += which;
        lines += '\t';
        appendRanges(lines, ranges, from, from + listing_lines::rangesPerLine);
        lines += '\n';
        from += listing_lines::rangesPerLine;
    }
}

// The whole text must be a number: "12x" is refused because parsing stops at the x. value may have
// been overwritten even then, so callers must discard it on false.
bool readNumber(std::string_view text, std::int64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

} // namespace

namespace listing_lines {

// Continuation lines come first because the reader adds an entry's own ranges after those already
// gathered, which keeps the ranges in order. The path is escaped since the reader refuses a bare
// tab in that field.
std::string entryLines(const ListedEntry& entry)
{
    std::string lines;
    std::size_t dataFrom = 0;
    std::size_t recordsFrom = 0;
    continuationLines(lines, "data", entry.data, dataFrom);
    continuationLines(lines, "records", entry.records, recordsFrom);
    lines += "entry\t";
    lines += kindWord(entry.kind);
    lines += '\t';
    lines += std::to_string(entry.size);
    lines += '\t';
    lines += entry.modified == ListedEntry::unknownTime ? "-" : std::to_string(entry.modified);
    lines += '\t';
    appendRanges(lines, entry.data, dataFrom, entry.data.size());
    lines += '\t';
    appendRanges(lines, entry.records, recordsFrom, entry.records.size());
    lines += '\t';
    lines += report_lines::escaped(entry.path);
    lines += '\n';
    return lines;
}

} // namespace listing_lines

// Keeps a reference to listing, which must outlive the reader. onEntry may be empty.
ListingReader::ListingReader(CopyListing& listing, std::function<void(const ListedEntry&)> onEntry)
    : listing_(listing)
    , onEntry_(std::move(onEntry))
{ }

// Each limit has its own flag, so a million entries past one limit add a single note.
void ListingReader::once(bool& said, std::string sentence)
{
    if (said)
        return;
    said = true;
    listing_.notes.push_back(std::move(sentence));
}

void ListingReader::garbled(std::string_view line)
{
    // Ranges gathered for a broken entry must not end up in the next one.
    pending_ = {};
    if (++garbledLines_ > garbledNotes)
        return;
    listing_.notes.push_back("The listing of the files gave a line the program cannot take: \""
        + report_lines::escaped(line.substr(0, 200)) + (line.size() > 200 ? "…" : "") + "\".");
}

// Adds the ranges text names to ranges, as far as the limits let it; false when text is none.
bool ListingReader::addRanges(std::string_view text, std::vector<ByteRange>& ranges)
{
    // Checked whole first, so that a garbled line adds nothing.
    std::vector<ByteRange> taken;
    // The loop below would accept "0+5," because nothing is left after the comma. An empty piece
    // elsewhere, as in "0+5,,9+1", fails there for want of a plus.
    if (text.ends_with(','))
        return false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view one = text.substr(0, comma);
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        const std::size_t plus = one.find('+');
        ByteRange range;
        // The last test keeps pos + size within 64 bits: at 10 below the maximum, a size of 10
        // passes and 11 does not. pos is known not to be negative by then, so the subtraction
        // cannot overflow.
        if (plus == std::string_view::npos || !readNumber(one.substr(0, plus), range.pos)
            || !readNumber(one.substr(plus + 1), range.size) || range.pos < 0 || range.size <= 0
            || range.size > std::numeric_limits<std::int64_t>::max() - range.pos)
            return false;
        taken.push_back(range);
    }
    // Reaching a limit still returns true: the line was well formed, and its entry is kept with
    // fewer ranges. ranges_ counts data and records ranges across entries, while ranges.size()
    // includes those from earlier continuation lines.
    for (const ByteRange& range : taken) {
        if (ranges_ >= listing_limits::maxRanges) {
            once(saidRanges_,
                "The files' ranges are more than " + std::to_string(listing_limits::maxRanges)
                    + ": those past them are left out.");
            break;
        }
        if (static_cast<std::int64_t>(ranges.size()) >= listing_limits::maxRangesPerEntry) {
            once(saidEntryRanges_,
                "A file lies in more than " + std::to_string(listing_limits::maxRangesPerEntry)
                    + " pieces: it is listed with its first ones only.");
            break;
        }
        ranges.push_back(range);
        ++ranges_;
    }
    return true;
}

void ListingReader::take(std::string_view line)
{
    const std::vector<std::string_view> parts = report_lines::fields(line, 1);
    const std::string_view kind = parts.front();
    // Only the bare word counts; "done" with a field after it falls through and is refused as an
    // entry.
    if (kind == "done" && parts.size() == 1) {
        done_ = true;
        return;
    }
    if (parts.size() == 2 && (kind == "filesystem" || kind == "note" || kind == "failed")) {
        std::string sentence = report_lines::cutSentence(report_lines::unescaped(parts[1]));
        if (kind == "filesystem") {
            if (listing_.filesystems.size() < mostFilesystems)
                listing_.filesystems.push_back(std::move(sentence));
            else
                once(saidFilesystems_,
                    "The copy holds more than " + std::to_string(mostFilesystems)
                        + " filesystems: those past them are not named.");
        } else if (kind == "note") {
            if (listing_.notes.size() < mostNotes)
                listing_.notes.push_back(std::move(sentence));
        } else
            listing_.failure = std::move(sentence);
        return;
    }
    if (kind == "ranges") {
        const std::vector<std::string_view> more = report_lines::fields(line, 2);
        // An empty list is refused here, though an entry line may have one.
        if (more.size() != 3 || (more[1] != "data" && more[1] != "records") || more[2].empty()
            || !addRanges(more[2], more[1] == "data" ? pending_.data : pending_.records))
            garbled(line);
        return;
    }
    const std::vector<std::string_view> fields = report_lines::fields(line, 6);
    ListedEntry& entry = pending_;
    const auto kinds
        = {ListedEntry::Kind::file, ListedEntry::Kind::folder, ListedEntry::Kind::unlisted};
    const auto known = fields.size() == 7 ? std::find_if(kinds.begin(), kinds.end(),
                           [&](ListedEntry::Kind k) { return kindWord(k) == fields[1]; })
                                          : kinds.end();
    // The order of the tests matters: known is the end unless there are exactly seven fields, so
    // the later ones are not read from a short line.
    if (kind != "entry" || known == kinds.end() || !readNumber(fields[2], entry.size)
        || entry.size < 0 || (fields[3] != "-" && !readNumber(fields[3], entry.modified))
        || fields[6].find('\t') != std::string_view::npos || fields[6].empty()) {
        garbled(line);
        return;
    }
    entry.kind = *known;
    if (fields[3] == "-")
        entry.modified = ListedEntry::unknownTime;
    if (!addRanges(fields[4], entry.data) || !addRanges(fields[5], entry.records)) {
        garbled(line);
        return;
    }
    entry.path = report_lines::unescaped(fields[6]);
    // Looked for after unescaping, when the path has its final bytes. C calls would take such a
    // path as ending at the zero byte.
    if (entry.path.find('\0') != std::string::npos) {
        garbled(line);
        return;
    }
    if (!listing_limits::withinBounds(entry.path)) {
        once(saidPaths_,
            "The listing names a path more than " + std::to_string(listing_limits::deepestPath)
                + " folders deep or " + std::to_string(listing_limits::longestPath)
                + " bytes long, which only a damaged filesystem makes: such paths are left out.");
        pending_ = {};
        return;
    }
    // Compared with what is left of the allowance, which pathBytes_ grows into only by paths that
    // fitted.
    if (entry.path.size() > listing_limits::maxPathBytes - pathBytes_) {
        once(saidPathBytes_,
            "The files' paths are more than " + std::to_string(listing_limits::maxPathBytes >> 20)
                + " MiB in all: those past them are left out.");
        pending_ = {};
        return;
    }
    // Only the records are merged; the data ranges stay as they came.
    entry.records = mergedRanges(std::move(entry.records));
    if (static_cast<std::int64_t>(listing_.entries.size()) >= listing_limits::maxEntries) {
        once(saidEntries_,
            "The copy holds more than " + std::to_string(listing_limits::maxEntries)
                + " files and folders: those past them are left out.");
        pending_ = {};
        return;
    }
    pathBytes_ += entry.path.size();
    listing_.entries.push_back(std::move(entry));
    pending_ = {};
    // The reference holds only until the next entry is added, which may move the vector's
    // elements.
    if (onEntry_)
        onEntry_(listing_.entries.back());
}

CopyListing listCopyFiles(const std::string& copyPath, std::int64_t mapEnd,
    const ListingOptions& options, const std::function<void(const ListedEntry&)>& onEntry)
{
    std::vector<std::string> arguments {"list", copyPath, std::to_string(mapEnd)};
    for (const std::string& fault : options.faults.arguments())
        arguments.push_back(fault);
    // Without a limit in the options the copy's size sets it: 1 GiB gives 60 + 64 = 124 s.
    const std::chrono::milliseconds timeLimit
        = options.timeLimit.count() > 0 ? options.timeLimit : walkTimeLimitFor(copyPath);
    CopyListing listing;
    ListingReader reader(listing, onEntry);
    // The call returns only once the child is reaped, so the reader has its last line by then. The
    // empty input means the child gets no descriptor 3.
    const ChildEnding ending = runInChild(
        arguments, {}, timeLimit, [&reader](std::string_view line) { reader.take(line); },
        options.stop);
    const std::string walk = "The listing of the files in " + quoted(copyPath);
    const std::string until = "; the files listed are those found until then.";
    // The first cause that applies is told. A timeout or stop comes first because the parent then
    // killed the child itself; the child's own sentence goes before its exit status. A child that
    // exits with 0 but never said done still counts as a failure.
    if (ending.timedOut)
        listing.failure
            = walk + " took more than " + secondsText(timeLimit) + " and was stopped" + until;
    else if (ending.stopped)
        listing.failure = walk + " was stopped before it was done" + until;
    else if (!ending.waitFailure.empty())
        listing.failure = "Cannot wait for the listing of the files in " + quoted(copyPath) + ": "
            + ending.waitFailure + ".";
    else if (!listing.failure.empty()) {
        // Said by the child: the copy could not be opened.
    } else if (const std::string end = ending.abnormalEnd(); !end.empty())
        listing.failure = walk + " " + end + until;
    else if (!reader.done())
        listing.failure = walk + " ended before it was done" + until;
    // Returned with a failure too, holding the entries taken up to then.
    return listing;
}
