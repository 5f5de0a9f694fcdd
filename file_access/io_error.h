#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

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

// How the file layer reports a failure. An operation whose failure the caller handles (a line
// that cannot be read, room the disk lacks) returns a value that holds its failure: the system's
// code beside what it got, as IoResult does. Every other failure raises IoError through
// raiseIoError, one sentence that names the file and the system's reason. Nothing is kept
// aside for the caller to ask for later.

// What an operation whose failure the caller handles gives back: its value (none for
// IoResult<>), and the system's error code, an errno value, 0 when it worked.
template <typename Value = std::monostate> struct IoResult
{
    Value value {};
    int error = 0;

    bool failed() const { return error != 0; }
};

// The sentence of a failure, built in one place: action, the quoted path, detail, ": ", the
// reason for code.
std::string ioErrorSentence(
    std::string_view action, const std::string& path, std::string_view detail, int code);

// Raises IoError with that sentence.
[[noreturn]] void raiseIoError(
    std::string_view action, const std::string& path, std::string_view detail, int code);
