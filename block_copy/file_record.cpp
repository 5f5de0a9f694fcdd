/*
 * Reads and writes one file at an offset the object keeps itself. bind sets the path, openRead or
 * create opens it, and blockRead and blockWrite then work from position_, which they hand to pread
 * and pwrite, so the descriptor's own offset plays no part. A negative fd_ means closed. blockRead
 * leaves its failures as a pending error, while blockWrite and the opening, seeking and closing
 * calls report theirs through raiseIoError.
 */
#include "file_record.h"

#include "io_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every system call here goes through these two, which retry an interrupted call.
// Returns the bytes transferred, or -1 with errno set.
ssize_t preadRetrying(int fd, void* buffer, std::size_t count, off_t offset)
{
    ssize_t done;
    do {
        done = ::pread(fd, buffer, count, offset);
    } while (done < 0 && errno == EINTR);
    return done;
}

ssize_t pwriteRetrying(int fd, const void* buffer, std::size_t count, off_t offset)
{
    ssize_t done;
    do {
        done = ::pwrite(fd, buffer, count, offset);
    } while (done < 0 && errno == EINTR);
    return done;
}

} // namespace

FileRecord::~FileRecord()
{
    closeQuietly();
}

void FileRecord::bind(std::string path)
{
    closeQuietly();
    path_ = std::move(path);
    position_ = 0;
}

void FileRecord::openWith(int flags, std::string_view action, std::string_view detail)
{
    // The old file is closed first, so a failed open leaves the record closed, not on its former
    // file.
    closeQuietly();
    int fd;
    do {
        fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        raiseIoError(action, path_, detail, errno);
    fd_ = fd;
    position_ = 0;
}

void FileRecord::openRead()
{
    openWith(O_RDONLY, "Cannot open", " for reading");
}

void FileRecord::create()
{
    openWith(O_RDWR | O_CREAT | O_TRUNC, "Cannot create", "");
}

void FileRecord::requireOpen(std::string_view action, std::string_view detail) const
{
    if (fd_ < 0)
        raiseIoError(action, path_, detail, EBADF);
}

std::int64_t FileRecord::size() const
{
    // Moving the descriptor's offset to the end disturbs nothing here, since reads and writes go
    // by position_.
    requireOpen("Cannot read the size of", "");
    // lseek rather than fstat: st_size is 0 for a block device, the end offset is its size.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0)
        raiseIoError("Cannot read the size of", path_, "", errno);
    return end;
}

std::int64_t FileRecord::position() const
{
    requireOpen("Cannot read the position in", "");
    return position_;
}

void FileRecord::seek(std::int64_t offset)
{
    requireOpen("Cannot seek in", "");
    if (offset < 0)
        raiseIoError("Cannot seek in", path_, " to offset " + std::to_string(offset), EINVAL);
    // An offset past the end is accepted; a read there gives zeros and a result of 0.
    position_ = offset;
}

// Goes on after short reads until count is met or the file ends, then zeroes the rest. With 4096
// bytes asked and 1000 left, pread gives 1000, then 0; the other 3096 bytes become zeros and
// result is 1000. On a closed record neither buffer nor result is touched.
void FileRecord::blockRead(void* buffer, std::int64_t count, std::int64_t& result)
{
    auto* bytes = static_cast<char*>(buffer);
    if (fd_ < 0) {
        setPendingError(EBADF);
        return;
    }
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = preadRetrying(fd_, bytes + done, count - done, position_ + done);
        if (got < 0) {
            // errno is saved before later calls can change it. Bytes read before the failure are
            // kept and position_ moves past those alone; result is not set, so a caller has to
            // look at the pending error.
            const int code = errno;
            std::memset(bytes + done, 0, count - done);
            position_ += done;
            setPendingError(code);
            return;
        }
        if (got == 0)
            break;
        done += got;
    }
    std::memset(bytes + done, 0, count - done);
    position_ += done;
    result = done;
}

void FileRecord::blockWrite(const void* buffer, std::int64_t count, std::int64_t& result)
{
    requireOpen("Cannot write to", "");
    const auto* bytes = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t put = pwriteRetrying(fd_, bytes + done, count - done, position_ + done);
        if (put < 0) {
            // Moved before the error is raised, so that position_ counts the bytes already
            // written.
            position_ += done;
            raiseIoError("Cannot write to", path_, "", errno);
        }
        if (put == 0)
            break;
        done += put;
    }
    position_ += done;
    result = done;
}

void FileRecord::truncate(std::int64_t length)
{
    requireOpen("Cannot set the length of", "");
    int rc;
    do {
        rc = ::ftruncate(fd_, length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        raiseIoError("Cannot set the length of", path_, "", errno);
}

void FileRecord::close()
{
    requireOpen("Cannot close", "");
    const int fd = fd_;
    // Cleared before the close, so that after a reported error the destructor does not close the
    // same number again, which might by then belong to another file.
    fd_ = -1;
    // The descriptor is gone after close() even when it reports an error (EIO from a delayed
    // write, for instance), so it is not retried.
    if (::close(fd) < 0 && errno != EINTR)
        raiseIoError("Cannot close", path_, "", errno);
}

void FileRecord::closeQuietly() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Device and inode numbers together identify a file, so a hard or symbolic link to it counts as
// the same. A closed record or a path that stat cannot reach gives false.
bool FileRecord::isSameFileAs(const std::string& path) const
{
    struct stat mine;
    struct stat other;
    if (fd_ < 0 || ::fstat(fd_, &mine) < 0 || ::stat(path.c_str(), &other) < 0)
        return false;
    return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

// Devices count as files here and folders do not. stat follows links, so a dangling one gives
// false.
bool fileExists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}
