#pragma once

#include "filesystem_probe.h"
#include "rescue_map.h"

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Where a rescue stands, as a mapfile's status line says it (GNU ddrescue's current_status).
enum class RescuePhase {
    copying, // the block pass over not-tried areas
    trimming,
    scraping,
    retrying,
    filling,
    generating,
    finished,
};

// What a GNU ddrescue mapfile says besides its map: where the rescue stands in it, and its
// comments.
struct MapfileHead
{
    std::int64_t currentPos = 0;
    RescuePhase currentStatus = RescuePhase::copying;
    int currentPass = 1;
    // Comment lines, without their "# ": the writer puts them after its first line, one line
    // per line of each; the reader gives back every whole-line comment of the file in order
    // (its text after '#' and one space, without trailing blanks) except the first line when it
    // says "Mapfile. Created by ..." (or "Rescue Logfile. Created by ...", before ddrescue 1.20)
    // and the column headings ("current_pos current_status current_pass", "current_pos
    // current_status" and "pos size status", however spaced), which the writer makes itself.
    std::vector<std::string> comments;

    bool operator==(const MapfileHead&) const = default;
};

// A GNU ddrescue mapfile: the map of the source and where the rescue stands in it.
struct Mapfile : MapfileHead
{
    RescueMap map;

    bool operator==(const Mapfile&) const = default;
};

// A mapfile whose text cannot be taken: the sentence names the line and what is wrong with it.
class MapfileError : public std::runtime_error
{
public:
    MapfileError(int line, const std::string& message)
        : std::runtime_error(message)
        , line_(line)
    { }

    // The 1-based line that is wrong, 0 when the fault is not on one line.
    int line() const { return line_; }

private:
    int line_;
};

namespace mapfile {

// Takes the text of a mapfile as GNU ddrescue 1.27 writes it (and the older form whose status
// line has no pass): lines end in LF or CR LF; blank lines and comments ('#' at the start of a
// line or of a field, to the end of the line) may come anywhere; numbers are C++ integer
// constants (0x/0X hexadecimal, 0-led octal, decimal) but the pass is decimal; ranges start at
// 0, follow each other without gap or overlap, hold at least one byte and end by 2^63 - 1;
// the current position is within the map; a line holds at most 1 KiB (a comment line 64 KiB,
// all comments together 1 MiB). Throws MapfileError for anything else.
Mapfile parse(std::string_view text);

// The text of the mapfile, in GNU ddrescue 1.27's layout. Throws std::invalid_argument when the
// current position is outside the map or the pass is below 1: no reader would take that.
std::string format(const Mapfile& mapfile);

// Reads and parses the file at path, line by line: a file that is no map is refused at its
// first wrong line (or as soon as a line is too long) without reading the rest, and memory
// grows with the ranges taken (into the map as they come, no list of them made), never with
// the file's size. Throws IoError when it cannot be read and MapfileError, whose sentence names
// the file, when its text cannot be taken or anything but a regular file (a named pipe, a link,
// a folder) is at the path. rangesRead, when given, is called with the number of range lines
// taken so far, every few tens of thousands of them and once at the end, on the calling
// thread: a map of millions of ranges takes a while.
Mapfile read(
    const std::string& path, const std::function<void(std::int64_t rangesRead)>& rangesRead = {});

// Replaces the file at path with the mapfile so that a crash at any moment leaves either the
// old or the new one whole: writes a new file beside it, flushes it to disk, renames it over
// path and flushes the folder. Throws IoError.
void save(const std::string& path, const Mapfile& mapfile);

// The same for a map held elsewhere, as a running rescue holds its own: the text goes to the
// file a few tens of KiB at a time, neither the map nor its whole text copied.
void save(const std::string& path, const MapfileHead& head, const RescueMap& map);

// Saves, as save() does, a GNU ddrescue domain mapfile of a source of sourceSize bytes: the
// ranges (in order, apart or touching, each within the source) are marked finished ('+') and
// the rest non-tried ('?'), so that "ddrescue -m path SOURCE COPY" reads exactly those ranges.
// moreComments follow the comment that says so. Throws std::invalid_argument for ranges out of
// order, overlapping or outside the source, and IoError.
void saveDomain(const std::string& path, std::int64_t sourceSize, std::span<const ByteRange> ranges,
    const std::vector<std::string>& moreComments = {});

} // namespace mapfile
