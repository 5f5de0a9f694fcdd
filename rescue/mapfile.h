#pragma once

#include "rescue_map.h"

#include <cstdint>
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

// A GNU ddrescue mapfile: the map of the source and where the rescue stands in it.
struct Mapfile
{
    RescueMap map;
    std::int64_t currentPos = 0;
    RescuePhase currentStatus = RescuePhase::copying;
    int currentPass = 1;
    // Comment lines of our own (text after "# "), written after the header comments and given
    // back by the reader in order, among every other comment line of the file.
    std::vector<std::string> comments;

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
// line has no pass). Throws MapfileError for anything else.
Mapfile parse(std::string_view text);

// The text of the mapfile, in GNU ddrescue 1.27's layout.
std::string format(const Mapfile& mapfile);

// Reads and parses the file at path. Throws IoError when it cannot be read and MapfileError,
// whose sentence names the file, when its text cannot be taken.
Mapfile read(const std::string& path);

// Replaces the file at path with the mapfile so that a crash at any moment leaves either the
// old or the new one whole: writes a new file beside it, flushes it to disk, renames it over
// path and flushes the folder. Throws IoError.
void save(const std::string& path, const Mapfile& mapfile);

} // namespace mapfile
