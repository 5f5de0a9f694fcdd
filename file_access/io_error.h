#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// A file operation that failed. The message is a whole sentence for the user: what failed, on
// which path, and the system's reason, e.g.
//   Cannot open "/media/cd/video.avi" for reading: No such file or directory
class IoError : public std::runtime_error
{
public:
    IoError(int code, const std::string& message)
        : std::runtime_error(message)
        , code_(code)
    { }

    // The system's error code (an errno value).
    int code() const { return code_; }

private:
    int code_;
};

// Builds the sentence in one place: action, the quoted path, detail, ": ", the reason for code.
[[noreturn]] void raiseIoError(
    std::string_view action, const std::string& path, std::string_view detail, int code);

// The thread's pending I/O error: set by the operations that leave their failure to the caller
// (the line read), 0 when there is none.
void setPendingError(int code);

// Returns the pending error and resets it to 0.
int takePendingError();
