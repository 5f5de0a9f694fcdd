#include "mapfile.h"

#include "file_record.h"
#include "io_error.h"
#include "regular_file.h"
#include "replace_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <sys/stat.h>

namespace {

// The first line of every map we write; ddrescue names itself and its version there.
constexpr std::string_view createdBy = "Mapfile. Created by Ombrix version 0.90";
// How ddrescue's first line starts, today and before 1.20, whoever wrote the map.
constexpr std::string_view createdByAnyone = "Mapfile. Created by";
constexpr std::string_view createdByOldDdrescue = "Rescue Logfile. Created by";

// The letters of the phases and the states, in the order of their enums.
constexpr std::array<char, 7> phaseLetters = {'?', '*', '/', '-', 'F', 'G', '+'};
constexpr std::array<char, blockStateCount> stateLetters = {'?', '*', '/', '-', '+'};
static_assert(static_cast<std::size_t>(RescuePhase::finished) + 1 == phaseLetters.size());
static_assert(static_cast<std::size_t>(BlockState::finished) + 1 == stateLetters.size());

constexpr std::int64_t largestOffset = std::numeric_limits<std::int64_t>::max();

// Bounds on what a map may make the reader hold, in bytes. A status or range line takes
// a few tens of bytes; ddrescue's comment of its command line holds two or three paths.
constexpr std::size_t longestLine = 1024;
constexpr std::size_t longestComment = 64 * 1024;
constexpr std::size_t mostCommentBytes = 1 << 20;

// A line that cannot be taken; parse() and read() word the sentence, each its own way.
struct Fault
{
    int line; // 0 when the fault is not on one line
    std::string detail;
};

[[noreturn]] void refuse(int line, std::string detail)
{
    throw Fault {line, std::move(detail)};
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmedEnd(std::string_view text)
{
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Writes "0x" and at least 8 upper-case hexadecimal digits at out, as ddrescue writes its
// numbers, and returns the end of what it wrote: at most 18 bytes.
char* putHex(char* out, std::int64_t value)
{
    const auto rest = static_cast<std::uint64_t>(value);
    const int digits = std::max(8, (static_cast<int>(std::bit_width(rest)) + 3) / 4);
    *out++ = '0';
    *out++ = 'x';
    for (int k = digits - 1; k >= 0; --k)
        *out++ = "0123456789ABCDEF"[(rest >> (4 * k)) & 15];
    return out;
}

void appendHex(std::string& out, std::int64_t value)
{
    char digits[18];
    out.append(digits, putHex(digits, value));
}

std::string hex(std::int64_t value)
{
    std::string text;
    appendHex(text, value);
    return text;
}

// A field of the file for a message: quoted, bytes that would not print shown as \xNN, and cut
// short when long, since the text may be anything at all.
std::string quote(std::string_view field)
{
    constexpr std::size_t shown = 40;
    std::string text = "\"";
    for (std::size_t i = 0; i < field.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += "0123456789ABCDEF"[c >> 4];
            text += "0123456789ABCDEF"[c & 15];
        }
    }
    if (field.size() > shown)
        text += "...";
    return text + '"';
}

// The fields of a line, split at blanks. A '#' at the start of a field begins a comment that
// runs to the end of the line, as ddrescue's manual allows; that comment is not kept.
class Fields
{
public:
    explicit Fields(std::string_view line)
        : rest_(line)
    { }

    // The next field; empty at the end of the line.
    std::string_view next()
    {
        while (!rest_.empty() && isBlank(rest_.front()))
            rest_.remove_prefix(1);
        if (rest_.empty() || rest_.front() == '#')
            return {};
        std::size_t length = 0;
        while (length < rest_.size() && !isBlank(rest_[length]))
            ++length;
        const std::string_view field = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return field;
    }

private:
    std::string_view rest_;
};

// A position or a size written as C++ writes integer constants, as ddrescue's manual says:
// "0x" or "0X" and hexadecimal digits, "0" and octal digits, or decimal digits. No sign.
// name() says what the number is, for a message; it is called only on a fault.
template <typename Name> std::int64_t number(std::string_view field, Name name, int line)
{
    if (field.front() == '-')
        refuse(line, "the " + name() + ' ' + quote(field) + " is negative");
    int base = 10;
    std::string_view digits = field;
    if (field.size() > 1 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (field.size() > 1 && field[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || stop != end || error == std::errc::invalid_argument) {
        refuse(line,
            "the " + name() + ' ' + quote(field) + " is not a number"
                + (base == 8 ? " (a number that begins with 0 is octal)" : ""));
    }
    if (error == std::errc::result_out_of_range
        || value > static_cast<std::uint64_t>(largestOffset))
        refuse(line, "the " + name() + ' ' + quote(field) + " is larger than a map can hold");
    return static_cast<std::int64_t>(value);
}

// The current pass: a decimal number of 1 or more, as ddrescue writes and takes it.
int pass(std::string_view field, int line)
{
    int value = 0;
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    if (stop != end || error != std::errc() || value < 1)
        refuse(line, "the pass " + quote(field) + " is not a decimal number of 1 or more");
    return value;
}

// True when the words of text, however spaced, are words.
bool wordsAre(std::string_view text, std::initializer_list<std::string_view> words)
{
    Fields fields(text);
    for (const std::string_view word : words) {
        if (fields.next() != word)
            return false;
    }
    return fields.next().empty();
}

bool isColumnHeading(std::string_view text)
{
    return wordsAre(text, {"current_pos", "current_status", "current_pass"})
        || wordsAre(text, {"current_pos", "current_status"}) // before ddrescue 1.20
        || wordsAre(text, {"pos", "size", "status"});
}

// body: the comment line after its '#'.
void keepComment(std::string_view body, int line, std::vector<std::string>& comments)
{
    if (!body.empty() && body.front() == ' ')
        body.remove_prefix(1);
    body = trimmedEnd(body);
    const bool namesItsWriter
        = body.starts_with(createdByAnyone) || body.starts_with(createdByOldDdrescue);
    if ((line == 1 && namesItsWriter) || isColumnHeading(body))
        return;
    comments.emplace_back(body);
}

class Reader
{
public:
    // Tells rangesRead how many range lines were taken, every progressEvery of them.
    static constexpr std::int64_t progressEvery = 1 << 16;

    Reader() = default;
    explicit Reader(std::function<void(std::int64_t)> rangesRead)
        : rangesRead_(std::move(rangesRead))
    { }

    // Takes one line of the map, without its line feed; lineNumber counts from 1.
    void take(std::string_view content, int lineNumber)
    {
        lastLine_ = lineNumber;
        refuseIfTooLong(content, lineNumber);
        std::size_t first = 0;
        while (first < content.size() && isBlank(content[first]))
            ++first;
        if (first == content.size())
            return;
        if (content[first] == '#') {
            commentBytes_ += content.size();
            if (commentBytes_ > mostCommentBytes) {
                refuse(lineNumber,
                    "its comments run to more than " + std::to_string(mostCommentBytes >> 20)
                        + " MiB, far more than a map holds");
            }
            keepComment(content.substr(first + 1), lineNumber, mapfile_.comments);
        } else if (statusLine_ == 0)
            readStatus(content, lineNumber);
        else {
            readRange(content, lineNumber);
            if (rangesRead_ && ++rangeLines_ % progressEvery == 0)
                rangesRead_(rangeLines_);
        }
    }

    // The map, once every line is taken.
    Mapfile finish()
    {
        if (rangesRead_)
            rangesRead_(rangeLines_);
        if (statusLine_ == 0) {
            refuse(0,
                lastLine_ == 0 ? "it is empty, without even a status line"
                               : "it has no status line, only comments and blank lines");
        }
        if (mapfile_.currentPos > end_) {
            refuse(statusLine_,
                "the current position " + hex(mapfile_.currentPos) + " is past the end of the map, "
                    + hex(end_));
        }
        return std::move(mapfile_);
    }

    // Refuses a line, whole or the part of it read so far, that is longer than any line of a
    // map: a status or range line is a few tens of bytes, a comment at most a command line
    // with its paths. A file that is no map is refused at its first such line, before the
    // rest of it is read.
    static void refuseIfTooLong(std::string_view content, int lineNumber)
    {
        if (content.size() <= longestLine)
            return;
        std::size_t first = 0;
        while (first < content.size() && isBlank(content[first]))
            ++first;
        const bool comment = first < content.size() && content[first] == '#';
        if (comment && content.size() <= longestComment)
            return;
        const std::size_t limit = comment ? longestComment : longestLine;
        refuse(lineNumber,
            "it is longer than " + std::to_string(limit) + " bytes, longer than any "
                + (comment ? "comment" : "line") + " of a map (it begins "
                + quote(content.substr(first)) + ")");
    }

private:
    void readStatus(std::string_view content, int line)
    {
        Fields fields(content);
        const std::string_view position = fields.next();
        const std::string_view status = fields.next();
        const std::string_view passField = fields.next();
        const std::string_view more = fields.next();
        mapfile_.currentPos = number(
            position, [] { return std::string("current position"); }, line);
        if (status.empty()) {
            refuse(line,
                "the status line holds only the current position; the status of the rescue "
                "must follow it");
        }
        if (status.front() >= '0' && status.front() <= '9') {
            refuse(line,
                "the status line (the current position, the status of the rescue and the pass) "
                "must come before the first range");
        }
        const auto letter = std::find(phaseLetters.begin(), phaseLetters.end(), status.front());
        if (status.size() != 1 || letter == phaseLetters.end()) {
            refuse(line,
                "the status of the rescue " + quote(status)
                    + " is not one of ?, *, /, -, F, G and +");
        }
        mapfile_.currentStatus = static_cast<RescuePhase>(letter - phaseLetters.begin());
        // Maps of ddrescue before 1.20 have no pass.
        mapfile_.currentPass = passField.empty() ? 1 : pass(passField, line);
        if (!more.empty())
            refuse(line, "the status line goes on after the pass with " + quote(more));
        statusLine_ = line;
    }

    void readRange(std::string_view content, int line)
    {
        Fields fields(content);
        const std::string_view posField = fields.next();
        const std::string_view sizeField = fields.next();
        const std::string_view stateField = fields.next();
        const std::string_view more = fields.next();

        const std::int64_t pos = number(
            posField, [] { return std::string("position of a range"); }, line);
        // Only a fault needs the words; a map may have millions of lines.
        const auto where = [pos] { return "the range at " + hex(pos); };
        if (sizeField.empty())
            refuse(line, where() + " has no size and no state");
        const std::int64_t size = number(
            sizeField, [&] { return "size of " + where(); }, line);
        if (stateField.empty())
            refuse(line, where() + " has no state");
        const auto letter = std::find(stateLetters.begin(), stateLetters.end(), stateField.front());
        if (stateField.size() != 1 || letter == stateLetters.end()) {
            refuse(line,
                "the state " + quote(stateField) + " of " + where()
                    + " is not one of ?, *, /, - and +");
        }
        if (!more.empty())
            refuse(line, "the line of " + where() + " goes on after its state with " + quote(more));

        if (mapfile_.map.rangeCount() == 0 && pos != 0)
            refuse(line, "the first range starts at " + hex(pos) + ", not at 0");
        if (pos < end_)
            refuse(line, where() + " overlaps the one before it, which ends at " + hex(end_));
        if (pos > end_) {
            refuse(line,
                "there is a gap between " + where() + " and the one before it, which ends at "
                    + hex(end_));
        }
        if (size == 0)
            refuse(line, where() + " is empty (its size is 0)");
        if (size > largestOffset - pos) {
            refuse(line,
                where() + " of " + hex(size)
                    + " bytes ends past the largest offset a map can hold, " + hex(largestOffset));
        }

        mapfile_.map.append(size, static_cast<BlockState>(letter - stateLetters.begin()));
        end_ = pos + size;
    }

    Mapfile mapfile_; // its map grows range by range as the lines come
    std::int64_t end_ = 0; // where the next range must start
    int statusLine_ = 0; // 0 until the status line is read
    int lastLine_ = 0; // the last line taken, 0 before the first
    std::size_t commentBytes_ = 0;
    std::function<void(std::int64_t)> rangesRead_;
    std::int64_t rangeLines_ = 0;
};

// The number of the line after line; lines are counted in an int, as MapfileError gives them.
int nextLine(int line)
{
    if (line == std::numeric_limits<int>::max())
        refuse(0, "it has more lines than any map");
    return line + 1;
}

// Hands each line of text to reader: lines end in LF, the last one may not.
void takeLines(std::string_view text, Reader& reader)
{
    int line = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        line = nextLine(line);
        reader.take(text.substr(0, newline), line);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
}

// Writes the text of a mapfile into text. With flush, the text so far is handed to it and
// dropped whenever it passes a few tens of KiB, and once at the end, so that a map of millions
// of ranges is written without its whole text in memory; without, text ends up holding it all.
void writeText(const MapfileHead& head, const RescueMap& map, std::string& text,
    const std::function<void(std::string_view)>& flush)
{
    if (head.currentPos < 0 || head.currentPos > map.size()) {
        throw std::invalid_argument("The current position " + std::to_string(head.currentPos)
            + " is outside the map of " + std::to_string(map.size()) + " bytes.");
    }
    if (head.currentPass < 1) {
        throw std::invalid_argument(
            "The current pass " + std::to_string(head.currentPass) + " is not 1 or more.");
    }
    constexpr std::size_t piece = 64 * 1024;
    // A range line of 8-digit numbers takes 26 bytes.
    text.reserve(flush ? piece + longestComment : 200 + map.rangeCount() * 27);

    text += "# ";
    text += createdBy;
    text += '\n';
    for (const std::string& comment : head.comments) {
        std::string_view rest = comment;
        // A comment of several lines becomes several comment lines.
        while (true) {
            const std::size_t newline = rest.find('\n');
            const std::string_view line = trimmedEnd(rest.substr(0, newline));
            // The reader would not give these back; they would come twice.
            if (!isColumnHeading(line)) {
                text += '#';
                if (!line.empty()) {
                    text += ' ';
                    text += line;
                }
                text += '\n';
            }
            if (flush && text.size() >= piece) {
                flush(text);
                text.clear();
            }
            if (newline == std::string_view::npos)
                break;
            rest.remove_prefix(newline + 1);
        }
    }

    text += "# current_pos  current_status  current_pass\n";
    appendHex(text, head.currentPos);
    text += "     ";
    text += phaseLetters[static_cast<std::size_t>(head.currentStatus)];
    text += "               ";
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, head.currentPass);
    text.append(digits, end);
    text += "\n#      pos        size  status\n";
    map.forEachIn(0, map.size(), [&](const MapRange& range) {
        // One append a line: a map may have millions of them.
        char line[2 * 18 + 6];
        char* at = putHex(line, range.pos);
        *at++ = ' ';
        *at++ = ' ';
        at = putHex(at, range.size);
        *at++ = ' ';
        *at++ = ' ';
        *at++ = stateLetters[static_cast<std::size_t>(range.state)];
        *at++ = '\n';
        text.append(line, at);
        if (flush && text.size() >= piece) {
            flush(text);
            text.clear();
        }
    });
    if (flush) {
        flush(text);
        text.clear();
    }
}

} // namespace

namespace mapfile {

Mapfile parse(std::string_view text)
{
    try {
        Reader reader;
        takeLines(text, reader);
        return reader.finish();
    } catch (const Fault& fault) {
        if (fault.line == 0)
            throw MapfileError(0, "The map cannot be read: " + fault.detail + '.');
        throw MapfileError(fault.line,
            "Line " + std::to_string(fault.line) + " of the map: " + fault.detail + '.');
    }
}

std::string format(const Mapfile& mapfile)
{
    std::string text;
    writeText(mapfile, mapfile.map, text, {});
    return text;
}

Mapfile read(const std::string& path, const std::function<void(std::int64_t)>& rangesRead)
{
    // Anything but a regular file at the path is no map: a named pipe would hold the reader,
    // and a link or a folder would be replaced by the first save.
    struct stat there;
    if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        throw MapfileError(0,
            "The map \"" + path + "\" cannot be read: it is " + fileKindName(there.st_mode)
                + ", not a regular file.");
    }
    FileRecord record;
    record.bind(path);
    record.openReadRegular();
    Reader reader(rangesRead);
    int line = 0;
    try {
        // Line by line: memory stays in proportion to the ranges taken, and a file that is
        // no map is refused at its first wrong line, however large it is.
        std::string pending; // the line read so far, not yet ended
        std::vector<char> chunk(64 * 1024);
        while (true) {
            const BlockRead read = record.blockRead(chunk.data(), std::int64_t(chunk.size()));
            if (read.failed()) {
                record.closeQuietly();
                raiseIoError("Cannot read", path, "", read.error);
            }
            std::string_view text(chunk.data(), static_cast<std::size_t>(read.count));
            while (!text.empty()) {
                const std::size_t newline = text.find('\n');
                if (newline == std::string_view::npos) {
                    pending.append(text);
                    Reader::refuseIfTooLong(pending, nextLine(line));
                    break;
                }
                std::string_view content = text.substr(0, newline);
                if (!pending.empty()) {
                    pending.append(content);
                    content = pending;
                }
                line = nextLine(line);
                reader.take(content, line);
                pending.clear();
                text.remove_prefix(newline + 1);
            }
            if (read.count < std::int64_t(chunk.size()))
                break;
        }
        if (!pending.empty()) {
            line = nextLine(line);
            reader.take(pending, line);
        }
        record.close();
        return reader.finish();
    } catch (const Fault& fault) {
        record.closeQuietly();
        const std::string where
            = fault.line == 0 ? "" : "line " + std::to_string(fault.line) + ": ";
        throw MapfileError(
            fault.line, "The map \"" + path + "\" cannot be read: " + where + fault.detail + '.');
    }
}

void save(const std::string& path, const Mapfile& mapfile)
{
    save(path, mapfile, mapfile.map);
}

void save(const std::string& path, const MapfileHead& head, const RescueMap& map)
{
    std::string text;
    replaceFile(path, [&](const std::function<void(std::string_view)>& write) {
        writeText(head, map, text, write);
    });
}

void saveDomain(const std::string& path, std::int64_t sourceSize, std::span<const ByteRange> ranges,
    const std::vector<std::string>& moreComments)
{
    if (sourceSize < 0)
        throw std::invalid_argument(
            "A domain of a source of " + std::to_string(sourceSize) + " bytes cannot be made.");
    std::vector<MapRange> cover;
    cover.reserve(ranges.size() * 2 + 1);
    std::int64_t done = 0; // the end of the last range taken
    for (const ByteRange& range : ranges) {
        const auto refuse = [&](const std::string& why) {
            throw std::invalid_argument("The domain range of " + std::to_string(range.size)
                + " bytes at " + std::to_string(range.pos) + ' ' + why + '.');
        };
        if (range.pos < 0 || range.size < 0 || range.size > sourceSize - range.pos)
            refuse("is not within the source of " + std::to_string(sourceSize) + " bytes");
        if (range.pos < done)
            refuse("starts before the end of the one before it");
        if (range.size == 0)
            continue;
        if (range.pos > done)
            cover.push_back({done, range.pos - done, BlockState::nonTried});
        cover.push_back({range.pos, range.size, BlockState::finished});
        done = range.end();
    }
    if (done < sourceSize)
        cover.push_back({done, sourceSize - done, BlockState::nonTried});
    Mapfile domain;
    domain.map = RescueMap::fromRanges(cover);
    domain.currentStatus = RescuePhase::finished;
    domain.comments = {"Domain: the bytes marked + are the ones to read (ddrescue -m)"};
    domain.comments.insert(domain.comments.end(), moreComments.begin(), moreComments.end());
    save(path, domain);
}

} // namespace mapfile
