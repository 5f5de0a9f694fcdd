#pragma once

#include "rescue_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>

// What a save of a copy's files starts from, for the command and the window alike: the copy
// examined, the folder opened and checked, and the copy's map. Every sentence names the file and
// the reason and ends with a full stop, without a line feed.
class SaveTarget
{
public:
    enum class Refusal {
        none,
        copy, // the copy cannot be opened, or is no regular file or disk
        folder, // the folder cannot be opened, is no folder, is the copy or lies on it
    };

    // Examines the copy at copyPath and opens the folder at folderPath (O_DIRECTORY, never
    // created). The folder is refused when it is the copy, lies on a filesystem that a loop
    // device reads from the copy (the copy mounted), or on the disk that is the copy.
    SaveTarget(const std::string& copyPath, const std::string& folderPath);
    ~SaveTarget();
    SaveTarget(const SaveTarget&) = delete;
    SaveTarget& operator=(const SaveTarget&) = delete;

    Refusal refusal() const { return refusal_; }
    // Why the save cannot start; empty when it can.
    const std::string& sentence() const { return sentence_; }
    // The folder's descriptor, owned by this; -1 when refused.
    int folder() const { return folder_; }
    std::int64_t copySize() const { return copySize_; }

private:
    Refusal refusal_ = Refusal::none;
    std::string sentence_;
    int folder_ = -1;
    std::int64_t copySize_ = 0;
};

// The copy's map COPY.map. Without one, a map of the copy's copySize bytes that calls every byte
// rescued, and note gets the sentence that says so. Throws IoError or MapfileError when the map
// cannot be read.
RescueMap saveMapOf(const std::string& copyPath, std::int64_t copySize, std::string& note);
