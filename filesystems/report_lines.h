#pragma once

#include "damage_report.h"

#include <string>
#include <string_view>
#include <vector>

// The walk's findings as lines of text, one finding a line, so that a child process can hand
// them to its parent over a pipe as it goes: a kind, a tab, then tab-separated fields, the last
// of which is free text with its backslashes, tabs and line feeds escaped.
//   filesystem<TAB>Partition 1: NTFS
//   file<TAB>size<TAB>bytes not rescued<TAB>0 or 1 (listing lost)<TAB>path
//   note<TAB>sentence
//   failed<TAB>sentence (the report could not be made whole)
//   done
namespace report_lines {

// text with its backslashes, tabs and line feeds written \\, \t and \n, and back.
std::string escaped(std::string_view text);
std::string unescaped(std::string_view text);

// The most bytes of a child's sentence (a note, a filesystem's name, a failure) the program keeps:
// a note naming the deepest path a walk makes fits.
constexpr std::size_t longestSentence = std::size_t(1) << 16;
// sentence cut to longestSentence bytes, "…" after it when it was cut.
std::string cutSentence(std::string sentence);
// line split at its first count tabs: at most count + 1 fields, the last holding the rest.
std::vector<std::string_view> fields(std::string_view line, std::size_t count);

std::string filesystemLine(std::string_view description);
std::string fileLine(const DamagedFile& file);
std::string noteLine(std::string_view sentence);
std::string failureLine(std::string_view sentence);
std::string doneLine();

// The line "ombrix --damaged-files" prints for file: its path, a tab and the bytes not rescued
// in it, or its path and "/" when its contents cannot all be known; the path escaped as above,
// so that a name holding a tab or a line feed cannot pass for other lines.
std::string listedLine(const DamagedFile& file);

// Adds what line says to report. Returns true for the done line, false for the others; throws
// std::invalid_argument for a line it cannot take.
bool take(std::string_view line, DamageReport& report);

} // namespace report_lines
