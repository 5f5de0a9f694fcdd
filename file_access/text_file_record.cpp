/*
 * Reads and writes text lines through one fixed buffer over a file descriptor. When reading,
 * fill() loads the buffer and readLine() consumes the bytes from begin_ to end_; when writing,
 * writeLine() appends at end_ and flush() empties it to the file. Both directions share these
 * fields, so each opening starts with closeQuietly(), which resets them. A writer has to call
 * close() to keep its last lines.
 */
#include "text_file_record.h"

#include "interrupted_calls.h"
#include "io_error.h"
#include "regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr char carriageReturn = '\r';
constexpr char lineFeed = '\n';
constexpr char endOfText = 26;
} // namespace

TextFileRecord::~TextFileRecord()
{
    // Nothing is flushed here: lines still in the buffer are lost unless close() came first.
    closeQuietly();
}

void TextFileRecord::bind(std::string path)
{
    closeQuietly();
    path_ = std::move(path);
}

void TextFileRecord::closeQuietly() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    mode_ = Mode::Closed;
    begin_ = end_ = 0;
    atEnd_ = false;
    failed_ = 0;
}

void TextFileRecord::openRead()
{
    closeQuietly();
    // If this raises, the record is simply closed, since mode_ changes only after success.
    fd_ = openRegularFile(path_, O_RDONLY, "Cannot open", " for reading");
    mode_ = Mode::Reading;
}

void TextFileRecord::create()
{
    closeQuietly();
    // Emptied only once it is known to be a regular file.
    const int fd = openRegularFile(path_, O_WRONLY | O_CREAT, "Cannot create", "");
    if (retryInterrupted([&] { return ::ftruncate(fd, 0); }) < 0) {
        // errno is saved first because the close that follows may overwrite it.
        const int code = errno;
        ::close(fd);
        raiseIoError("Cannot create", path_, "", code);
    }
    fd_ = fd;
    mode_ = Mode::Writing;
}

bool TextFileRecord::atEndOfText()
{
    if (fd_ < 0)
        return true;
    // A byte 26 ends the text as its end does.
    return !fill() || static_cast<unsigned char>(buffer_[begin_]) == 26;
}

bool TextFileRecord::fill()
{
    if (begin_ < end_)
        return true;
    if (atEnd_)
        return false;
    const ssize_t got
        = retryInterrupted([&] { return ::read(fd_, buffer_.data(), buffer_.size()); });
    if (got < 0) {
        // atEnd_ stays false, so a later call tries the read again; failed_ waits for readLine to
        // report it.
        failed_ = errno;
        return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    if (got == 0)
        atEnd_ = true;
    return got > 0;
}

IoResult<std::string> TextFileRecord::readLine()
{
    if (mode_ != Mode::Reading)
        return {{}, EBADF};
    std::string text;
    while (fill()) {
        const char c = buffer_[begin_];
        if (c == endOfText) {
            atEnd_ = true;
            // The rest of the buffer is dropped, and with atEnd_ set no later fill() reads past
            // the byte 26.
            begin_ = end_;
            break;
        }
        ++begin_;
        if (c == lineFeed)
            break;
        if (c == carriageReturn) {
            // fill() may load a new block here, so a CR in the last byte of one buffer and its LF
            // in the next still make one line end.
            if (fill() && buffer_[begin_] == lineFeed)
                ++begin_;
            break;
        }
        text += c;
    }
    if (failed_ != 0) {
        const int code = failed_;
        failed_ = 0;
        return {{}, code};
    }
    return {std::move(text), 0};
}

void TextFileRecord::flush()
{
    std::size_t done = 0;
    while (done < end_) {
        // write may take less than asked: of 4096 bytes it may take 1000, and the next round
        // offers the other 3096.
        const ssize_t put
            = retryInterrupted([&] { return ::write(fd_, buffer_.data() + done, end_ - done); });
        if (put <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in for it.
            const int code = put < 0 ? errno : EIO;
            end_ = 0;
            raiseIoError("Cannot write to", path_, "", code);
        }
        done += static_cast<std::size_t>(put);
    }
    end_ = 0;
}

void TextFileRecord::writeLine(std::string_view text)
{
    if (mode_ != Mode::Writing)
        raiseIoError("Cannot write to", path_, "", EBADF);
    auto append = [this](std::string_view bytes) {
        while (!bytes.empty()) {
            // Text longer than the buffer goes in pieces: from an empty buffer, 10000 bytes are
            // copied as 4096, 4096 and 1808.
            if (end_ == buffer_.size())
                flush();
            const std::size_t room = std::min(bytes.size(), buffer_.size() - end_);
            bytes.copy(buffer_.data() + end_, room);
            end_ += room;
            bytes.remove_prefix(room);
        }
    };
    append(text);
    append("\r\n");
}

void TextFileRecord::close()
{
    if (mode_ == Mode::Closed)
        raiseIoError("Cannot close", path_, "", EBADF);
    try {
        if (mode_ == Mode::Writing)
            flush();
    } catch (...) {
        closeQuietly();
        throw;
    }
    // The descriptor is taken out first, so that closeQuietly() resets the state without closing
    // it, and the record is closed even if the next step raises.
    const int fd = fd_;
    fd_ = -1;
    closeQuietly();
    // Linux has released the descriptor even when close is interrupted, so EINTR is no failure and
    // a second close could hit another file.
    if (::close(fd) < 0 && errno != EINTR)
        raiseIoError("Cannot close", path_, "", errno);
}
