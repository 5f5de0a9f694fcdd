/*
 * Wraps one file descriptor together with a path and a position of its own, so reads and writes do
 * not depend on the kernel's file offset. bind sets the path, one of the opening methods or adopt
 * supplies the descriptor, and most operations raise EBADF without one. The opening methods close
 * an earlier descriptor first and start again at position 0. Direct mode adds one more piece of
 * state, the transfer unit, which blockRead checks its requests against and uses to recognise the
 * end of a file.
 */
#include "file_record.h"

#include "interrupted_calls.h"
#include "io_error.h"
#include "regular_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// An error from this close is lost; a writer that must know of it calls close() itself beforehand.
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
    closeQuietly();
    // O_CLOEXEC keeps the descriptor out of programs this process starts. The mode 0666 counts
    // only if flags ask for creation.
    const int fd = retryInterrupted([&] { return ::open(path_.c_str(), flags | O_CLOEXEC, 0666); });
    if (fd < 0)
        raiseIoError(action, path_, detail, errno);
    fd_ = fd;
    position_ = 0;
    direct_ = false;
}

void FileRecord::openRead()
{
    openWith(O_RDONLY, "Cannot open", " for reading");
}

bool FileRecord::openReadDirect()
{
    closeQuietly();
    const int fd
        = retryInterrupted([&] { return ::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC); });
    // Only EINVAL means that direct reads are refused; a missing file or a lack of rights raises
    // at once and is not tried a second time.
    if (fd < 0 && errno == EINVAL) {
        openRead();
        return false;
    }
    if (fd < 0)
        raiseIoError("Cannot open", path_, " for reading", errno);
    fd_ = fd;
    position_ = 0;
    startDirectReads();
    return true;
}

// Needs fd_ set already, because the sector size is asked of the open descriptor. direct_ turns
// true last, so it is not left set beside an unknown unit.
void FileRecord::startDirectReads()
{
    try {
        transferUnit_ = logicalSectorSize();
    } catch (...) {
        closeQuietly();
        throw;
    }
    direct_ = true;
}

bool FileRecord::readDirectFromNow() noexcept
{
    if (fd_ < 0 || direct_)
        return direct_;
    int unit = 0;
    try {
        // Asked before the flag is changed, so that a failure here leaves the descriptor as it
        // was.
        unit = logicalSectorSize();
    } catch (...) {
        return false;
    }
    // The open file description itself changes, so the position and every other use of the
    // descriptor stay as they are; a descriptor handed over by UDisks2 is changed alike.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_DIRECT) < 0)
        return false;
    transferUnit_ = unit;
    direct_ = true;
    // The position is not rounded: if it lies inside a sector, the caller must seek to a whole
    // unit before the next blockRead, which would otherwise raise EINVAL.
    return true;
}

void FileRecord::adopt(int fd)
{
    closeQuietly();
    // Ownership passes here, before anything can fail, so the error paths below close fd too. The
    // offset fd arrived with is ignored, as reads go by position_.
    fd_ = fd;
    position_ = 0;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) {
        // Kept because closing may overwrite errno.
        const int code = errno;
        closeQuietly();
        raiseIoError("Cannot read", path_, "", code);
    }
    if ((flags & O_DIRECT) != 0)
        startDirectReads();
}

bool FileRecord::isBlockDevice() const
{
    struct stat status;
    return fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISBLK(status.st_mode);
}

int FileRecord::logicalSectorSize() const
{
    requireOpen("Cannot read the sector size of", "");
    if (!isBlockDevice())
        return 4096;
    int sectorSize = 0;
    if (::ioctl(fd_, BLKSSZGET, &sectorSize) < 0)
        raiseIoError("Cannot read the sector size of", path_, "", errno);
    return sectorSize;
}

void FileRecord::openReadRegular()
{
    closeQuietly();
    fd_ = openRegularFile(path_, O_RDONLY, "Cannot open", " for reading");
    position_ = 0;
}

bool FileRecord::openOrCreate(std::string_view action)
{
    closeQuietly();
    // First as a new file, which O_EXCL makes sure is ours (a link at the path, even a
    // dangling one, fails here rather than creating its target); then as the file there is.
    const int fd = retryInterrupted([&] {
        return ::open(
            path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    });
    if (fd >= 0) {
        fd_ = fd;
        position_ = 0;
        // O_NONBLOCK was meant for the open alone; it is cleared so that later transfers on the
        // descriptor are ordinary ones.
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            const int code = errno;
            closeQuietly();
            raiseIoError("Cannot create", path_, "", code);
        }
        return true;
    }
    // EEXIST alone leads on to the second attempt; any other failure, such as a missing folder or
    // a read-only disk, is final.
    if (errno != EEXIST)
        raiseIoError("Cannot create", path_, "", errno);
    fd_ = openRegularFile(path_, O_RDWR | O_NOFOLLOW, action, "");
    position_ = 0;
    return false;
}

void FileRecord::openReadWrite()
{
    closeQuietly();
    fd_ = openRegularFile(path_, O_RDWR | O_NOFOLLOW, "Cannot open", " for writing");
    position_ = 0;
}

bool FileRecord::tryLockExclusive()
{
    requireOpen("Cannot lock", "");
    // The empty braces also zero l_pid, which F_OFD_SETLK requires; with another value the call
    // fails with EINVAL.
    struct flock lock
    { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end, however far the file grows
    // The lock belongs to the open file description, not the process. Two records in one process
    // therefore exclude each other, and closing an unrelated descriptor of the same file does not
    // release it.
    if (retryInterrupted([&] { return ::fcntl(fd_, F_OFD_SETLK, &lock); }) == 0)
        return true;
    if (errno == EAGAIN || errno == EACCES)
        return false;
    raiseIoError("Cannot lock", path_, "", errno);
}

IoResult<> FileRecord::reserve(std::int64_t length)
{
    requireOpen("Cannot set aside room for", "");
    // fallocate refuses a length of 0 with EINVAL, so nothing to reserve is reported as success.
    if (length <= 0)
        return {};
    const int result = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, length);
    return {{}, result == 0 ? 0 : errno};
}

std::int64_t FileRecord::allocatedBytes() const
{
    requireOpen("Cannot read the size of", "");
    struct stat status;
    if (::fstat(fd_, &status) < 0)
        raiseIoError("Cannot read the size of", path_, "", errno);
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
    // 4096 bytes.
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

void FileRecord::flushData()
{
    requireOpen("Cannot flush", " to the disk");
    // EINVAL: a special file (a terminal, /dev/full) that keeps nothing to flush.
    if (retryInterrupted([&] { return ::fdatasync(fd_); }) < 0 && errno != EINVAL)
        raiseIoError("Cannot flush", path_, " to the disk", errno);
}

void FileRecord::startWriteBack(std::int64_t offset, std::int64_t count)
{
    requireOpen("Cannot write to", "");
    if (count <= 0)
        return;
    const int result = retryInterrupted(
        [&] { return ::sync_file_range(fd_, offset, count, SYNC_FILE_RANGE_WRITE); });
    // These codes say that the file cannot do this, which is harmless as the call is only a head
    // start for flushData. Others, such as EIO, are raised.
    if (result < 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
        raiseIoError("Cannot write to", path_, " at offset " + std::to_string(offset), errno);
}

void FileRecord::create()
{
    // Emptied by a separate truncate rather than by O_TRUNC, so that the refusals of openOrCreate
    // come before any content is lost.
    if (!openOrCreate("Cannot create"))
        truncate(0);
}

void FileRecord::requireOpen(std::string_view action, std::string_view detail) const
{
    if (fd_ < 0)
        raiseIoError(action, path_, detail, EBADF);
}

std::int64_t FileRecord::size() const
{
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
    // Alignment is not checked here; for direct reads blockRead does that at the next request.
    position_ = offset;
}

BlockRead FileRecord::blockRead(void* buffer, std::int64_t count)
{
    auto* bytes = static_cast<char*>(buffer);
    // A closed record is returned as an error here, not raised, so a caller that only counts
    // failures must look at the code to notice it.
    if (fd_ < 0)
        return {0, EBADF};
    if (direct_)
        requireWholeUnits(buffer, count);
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = retryInterrupted(
            [&] { return ::pread(fd_, bytes + done, count - done, position_ + done); });
        if (got < 0) {
            const int code = errno;
            // If 4096 bytes are asked for and EIO follows the first 1024, the result is {1024,
            // EIO}, bytes 1024 to 4095 are zeros and the position has moved by 1024. It then
            // stands at the failed place, so the caller must seek to get past it.
            std::memset(bytes + done, 0, count - done);
            position_ += done;
            return {done, code};
        }
        if (got == 0)
            break;
        // For a file of 10000 bytes read directly in units of 4096, a request for 12288 gets
        // 10000. The remainder of 1808 shows that the end was reached, and the loop stops.
        done += got;
        // A direct read short of whole units met the end of a file; asking again there would
        // be a request the kernel refuses.
        if (direct_ && got % transferUnit_ != 0)
            break;
    }
    std::memset(bytes + done, 0, count - done);
    position_ += done;
    return {done, 0};
}

// With a unit of 512, position 1024 passes but a count of 700 leaves 188 over and raises. The
// buffer's address is held to the same unit.
void FileRecord::requireWholeUnits(const void* buffer, std::int64_t count) const
{
    const std::string unit = std::to_string(transferUnit_);
    if (position_ % transferUnit_ != 0 || count % transferUnit_ != 0)
        raiseIoError("Cannot read", path_,
            " at byte " + std::to_string(position_) + " for " + std::to_string(count)
                + " bytes, which are not whole sectors of " + unit + " bytes",
            EINVAL);
    if (reinterpret_cast<std::uintptr_t>(buffer) % transferUnit_ != 0)
        raiseIoError("Cannot read", path_,
            " into a buffer not aligned to whole sectors of " + unit + " bytes", EINVAL);
}

std::int64_t FileRecord::blockWrite(const void* buffer, std::int64_t count)
{
    requireOpen("Cannot write to", "");
    const auto* bytes = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t put = retryInterrupted(
            [&] { return ::pwrite(fd_, bytes + done, count - done, position_ + done); });
        if (put < 0) {
            // Bytes written before the failure stay counted, so position() tells the caller how
            // far the data got.
            position_ += done;
            raiseIoError("Cannot write to", path_, "", errno);
        }
        // Without this stop, a file that accepts nothing and reports no error would keep the loop
        // running forever.
        if (put == 0)
            break;
        done += put;
    }
    position_ += done;
    return done;
}

void FileRecord::truncate(std::int64_t length)
{
    requireOpen("Cannot set the length of", "");
    if (retryInterrupted([&] { return ::ftruncate(fd_, length); }) < 0)
        raiseIoError("Cannot set the length of", path_, "", errno);
}

void FileRecord::close()
{
    requireOpen("Cannot close", "");
    const int fd = fd_;
    // Forgotten before the call, so that the destructor cannot close the same number again after
    // an error; by then it might belong to another file.
    fd_ = -1;
    direct_ = false;
    // The descriptor is gone after close() even when it reports an error (EIO from a delayed
    // write, for instance), so it is not retried.
    if (::close(fd) < 0 && errno != EINTR)
        raiseIoError("Cannot close", path_, "", errno);
}

// May change errno, so a caller that still has to report an error saves the code first.
void FileRecord::closeQuietly() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    direct_ = false;
}

bool FileRecord::isSameFileAs(const std::string& path) const
{
    struct stat mine;
    struct stat other;
    if (fd_ < 0 || ::fstat(fd_, &mine) < 0 || ::stat(path.c_str(), &other) < 0)
        return false;
    // Both numbers are needed, as an inode number is unique only within its own file system. A
    // closed record or a path that cannot be examined gives false above.
    return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

bool fileExists(const std::string& path)
{
    struct stat status;
    // stat follows links, so a dangling link counts as no file, while a device or a named pipe
    // counts as one. A path that cannot be reached for lack of rights also gives false.
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}
