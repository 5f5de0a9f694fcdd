#include "replace_file.h"

#include "interrupted_calls.h"
#include "io_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string quoted(const std::string& path)
{
    return '"' + path + '"';
}

// The new file while it is being written: closed and removed unless it was renamed into place.
class NewFile
{
public:
    explicit NewFile(std::string path)
        : path_(std::move(path))
    { }
    ~NewFile()
    {
        // Only reached when another failure is on its way to the caller; a failure to clean up
        // cannot be reported beside it, and the next save removes a leftover anyway.
        if (fd_ >= 0)
            ::close(fd_);
        if (created_)
            ::unlink(path_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // Returns false with errno set when the file cannot be created.
    bool create()
    {
        fd_ = retryInterrupted(
            [&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        created_ = fd_ >= 0;
        return created_;
    }

    // Returns false with errno set when closing reports an error; the descriptor is gone anyway.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

    void renamed() { created_ = false; }

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

} // namespace

void replaceFile(const std::string& path, std::string_view bytes)
{
    NewFile file(path + ".new");
    const auto fail = [&](std::string_view step, const std::string& what) {
        const int code = errno;
        raiseIoError(
            "Cannot save", path, " (" + std::string(step) + ' ' + quoted(what) + ')', code);
    };

    // O_EXCL below then guarantees that the file written is a fresh one of our own, never a
    // leftover or a link to somewhere else.
    if (::unlink(file.path().c_str()) < 0 && errno != ENOENT)
        fail("removing the leftover", file.path());
    if (!file.create())
        fail("creating", file.path());

    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)
        && ::fchmod(file.fd(), old.st_mode & 07777) < 0)
        fail("setting the permissions of", file.path());

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = retryInterrupted(
            [&] { return ::write(file.fd(), bytes.data() + done, bytes.size() - done); });
        if (put <= 0) {
            if (put == 0)
                errno = EIO; // a regular file never takes nothing; do not loop on it
            fail("writing", file.path());
        }
        done += static_cast<std::size_t>(put);
    }
    if (retryInterrupted([&] { return ::fsync(file.fd()); }) < 0)
        fail("flushing", file.path());
    if (!file.close())
        fail("closing", file.path());

    if (::rename(file.path().c_str(), path.c_str()) < 0)
        fail("renaming it from", file.path());
    file.renamed();

    // Without this the rename itself may be lost in a crash, and the old file come back.
    const std::string folder = folderOf(path);
    const int folderFd = retryInterrupted(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (folderFd < 0)
        fail("opening its folder", folder);
    const bool flushed = retryInterrupted([&] { return ::fsync(folderFd); }) == 0;
    const int flushCode = errno;
    ::close(folderFd);
    if (!flushed) {
        errno = flushCode;
        fail("flushing its folder", folder);
    }
}
