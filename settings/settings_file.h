#pragma once

#include <QList>
#include <QString>

#include <functional>

// The destination folder and the block count, kept between runs in "ombrix.cfg" in the
// working folder: two lines of text, the folder as typed and the count in decimal, then one
// "name=value" line for each further option.
namespace settings_file {

inline constexpr char fileName[] = "ombrix.cfg";

// A further option's line: "resume=1".
struct Option
{
    QString name;
    QString value;
};

// Reads the file when there is one. Line 1 goes to setDestination, even when empty; line 2 is
// converted and goes to setBlockCount; every later line of the form name=value goes to
// setOption, which ignores what it does not understand. A line that cannot be read is
// skipped. A line 2 that is no whole number raises ConversionError after line 1 was applied
// (and no option is read); a file that cannot be opened raises IoError.
void load(const std::function<void(const QString&)>& setDestination,
    const std::function<void(int)>& setBlockCount,
    const std::function<void(const Option&)>& setOption = {});

// Creates or empties the file and writes the two lines, then the options. Raises IoError when
// it cannot.
void save(const QString& destination, int blockCount, const QList<Option>& options = {});

} // namespace settings_file
