#include "replace_file.h"

#include "interrupted_calls.h"
#include "io_error.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string_view>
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

// Names beside path that nothing holds yet are found by trying, as mkstemp does: path,
// ".new-" and six letters chosen at random. Creating or linking under one never replaces
// anything (O_EXCL, linkat), so a name that is taken only costs another try.
std::string freshName(const std::string& path)
{
    static constexpr std::string_view letters
        = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random {std::random_device {}()};
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string name = path + ".new-";
    for (int i = 0; i < 6; ++i)
        name += letters[pick(random)];
    return name;
}

// Far more tries than a folder of a few files ever needs; only a folder that somebody fills
// with such names on purpose runs out.
constexpr int namesToTry = 100;

// The new file while it is being written: closed, and removed when it has a name, unless it was
// renamed into place.
class NewFile
{
public:
    NewFile() = default;
    ~NewFile()
    {
        // Only reached when another failure is on its way to the caller; a failure to clean up
        // cannot be reported beside it.
        if (fd_ >= 0)
            ::close(fd_);
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Empty until the file has a name.
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

    // Opens a new file for writing that nobody else can reach: unnamed in folder where its file
    // system allows that, else under a fresh name beside path. Returns false with errno set.
    bool create(const std::string& folder, const std::string& path)
    {
        fd_ = retryInterrupted(
            [&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
        if (fd_ >= 0)
            return true;
        // The file system has no unnamed files (EOPNOTSUPP), or the kernel none at all (it
        // takes O_TMPFILE for O_DIRECTORY and says EISDIR, or refuses the flags with EINVAL).
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
        for (int tries = 0; tries < namesToTry; ++tries) {
            std::string name = freshName(path);
            fd_ = retryInterrupted([&] {
                return ::open(
                    name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            });
            if (fd_ >= 0) {
                name_ = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    // Gives an unnamed file a fresh name beside path, for the rename; a named one keeps its
    // own. Returns false with errno set.
    bool giveName(const std::string& path)
    {
        if (!name_.empty())
            return true;
        // Through /proc, linkat needs no privilege; AT_EMPTY_PATH serves where /proc is not
        // mounted, for a user who has the privilege it needs.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (int tries = 0; tries < namesToTry; ++tries) {
            std::string name = freshName(path);
            int linked
                = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            if (linked < 0 && errno == ENOENT)
                linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (linked == 0) {
                name_ = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    // Returns false with errno set when closing reports an error; the descriptor is gone anyway.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

    void renamed() { name_.clear(); }

private:
    std::string name_;
    int fd_ = -1;
};

} // namespace

void replaceFile(const std::string& path, std::string_view bytes)
{
    replaceFile(
        path, [bytes](const std::function<void(std::string_view)>& write) { write(bytes); });
}

void replaceFile(const std::string& path,
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce)
{
    const std::string folder = folderOf(path);
    NewFile file;
    const auto fail = [&](const std::string& step) {
        const int code = errno;
        raiseIoError("Cannot save", path, " (" + step + ')', code);
    };

    if (!file.create(folder, path))
        fail("creating a new file in " + quoted(folder));

    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)
        && ::fchmod(file.fd(), old.st_mode & 07777) < 0)
        fail("setting the permissions of the new file");

    produce([&](std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = retryInterrupted(
                [&] { return ::write(file.fd(), bytes.data() + done, bytes.size() - done); });
            if (put <= 0) {
                if (put == 0)
                    errno = EIO; // a regular file never takes nothing; do not loop on it
                fail("writing the new file");
            }
            done += static_cast<std::size_t>(put);
        }
    });
    if (retryInterrupted([&] { return ::fsync(file.fd()); }) < 0)
        fail("flushing the new file");
    if (!file.giveName(path))
        fail("naming the new file beside it");
    if (!file.close())
        fail("closing the new file");

    if (::rename(file.name().c_str(), path.c_str()) < 0)
        fail("putting the new file in its place");
    file.renamed();

    // Without this the rename itself may be lost in a crash, and the old file come back.
    const int folderFd = retryInterrupted(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (folderFd < 0)
        fail("opening its folder " + quoted(folder));
    const bool flushed = retryInterrupted([&] { return ::fsync(folderFd); }) == 0;
    const int flushCode = errno;
    ::close(folderFd);
    if (!flushed) {
        errno = flushCode;
        fail("flushing its folder " + quoted(folder));
    }
}
