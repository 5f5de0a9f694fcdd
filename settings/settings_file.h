#pragma once

#include <QString>

#include <functional>

// The destination folder and the block count, kept between runs in "ombrix.cfg" in the
// working folder: two lines of text, the folder as typed and the count in decimal.
namespace settings_file {

inline constexpr char fileName[] = "ombrix.cfg";

// Reads the file when there is one. Line 1 goes to setDestination, even when empty; line 2 is
// converted and goes to setBlockCount. A line that cannot be read is skipped. A line 2 that
// is no whole number raises ConversionError after line 1 was applied; a file that cannot be
// opened raises IoError.
void load(const std::function<void(const QString&)>& setDestination,
    const std::function<void(int)>& setBlockCount);

// Creates or empties the file and writes the two lines. Raises IoError when it cannot.
void save(const QString& destination, int blockCount);

} // namespace settings_file
