#pragma once

#include "io_error.h"

#include <array>
#include <string>
#include <string_view>

// A text file of lines, bound to a path, closed or open. Bytes pass through unchanged.
//
// Line rules: a carriage return ends a line and consumes a line feed right after it; a line
// feed alone ends a line too (a file saved by an editor on Linux); a byte 26 or the end of the
// file ends the text, and reading past it gives empty lines without error. A written line is
// the text and CR LF. Only regular files are read and written: anything else at the path (a
// named pipe, a folder, a device) is refused with a sentence that names it.
// Writes are buffered and reach the file when the buffer fills and at the close.
//
// Every operation but readLine raises IoError on failure; readLine gives its failure back with
// the line, so that the caller can pass over a line it cannot read.
class TextFileRecord
{
public:
    TextFileRecord() = default;
    ~TextFileRecord();
    TextFileRecord(const TextFileRecord&) = delete;
    TextFileRecord& operator=(const TextFileRecord&) = delete;

    // Keeps the path and leaves the record closed; no disk access. A record still open is
    // closed without writing what its buffer holds.
    void bind(std::string path);

    // Opens the existing regular file for reading. A record still open is closed first.
    void openRead();

    // Creates the file, or empties the regular file there, for writing. A record still open is
    // closed first.
    void create();

    // Reads the next line: its text, without the line end. Failure: no text, and the system's
    // code (EBADF when the record is not open for reading).
    [[nodiscard]] IoResult<std::string> readLine();

    // True when no line is left to read: the text has ended, or the next byte cannot be read
    // (readLine then says why).
    bool atEndOfText();

    // Appends text and CR LF.
    void writeLine(std::string_view text);

    // Writes what the buffer holds and closes the record.
    void close();

    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    enum class Mode { Closed, Reading, Writing };

    // Makes the next byte available in the buffer; false at the end of the text or on failure
    // (failed_ then holds the system's code).
    bool fill();
    void flush();
    void closeQuietly() noexcept;

    std::string path_;
    int fd_ = -1;
    Mode mode_ = Mode::Closed;
    std::array<char, 4096> buffer_ {};
    std::size_t begin_ = 0; // next byte to read
    std::size_t end_ = 0; // bytes in the buffer
    bool atEnd_ = false; // the end of the text was reached
    int failed_ = 0;
};
