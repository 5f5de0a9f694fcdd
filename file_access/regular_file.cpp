/*
 * Opens a path and hands back its descriptor only when a regular file is there, or says in words
 * what stands there instead. The type is taken from the open descriptor, not from the path
 * beforehand, so the file checked is the very file returned. Where errno is reported after a
 * close, it is saved first, since close may change it.
 */
#include "regular_file.h"

#include "interrupted_calls.h"
#include "io_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string fileKindName(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

int openRegularFile(
    const std::string& path, int flags, std::string_view action, std::string_view detail)
{
    // The mode 0666 matters only when flags ask for a file to be created; the umask then narrows
    // it.
    const int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (fd < 0) {
        const int code = errno;
        // O_NOFOLLOW meets a link with ELOOP, and a named pipe opened for writing without a
        // reader answers ENXIO: their own texts ("Too many levels of symbolic links", "No such
        // device or address") would hide what is wrong.
        struct stat there;
        // lstat looks at the link itself, where stat would follow it. The path may have changed
        // since open, so any other finding falls back to the system's own text.
        if ((code == ELOOP || code == ENXIO) && ::lstat(path.c_str(), &there) == 0
            && (S_ISLNK(there.st_mode) || S_ISFIFO(there.st_mode) || S_ISSOCK(there.st_mode)))
            throw IoError(code,
                std::string(action) + " \"" + path + '"' + std::string(detail) + ": it is "
                    + fileKindName(there.st_mode) + ", not a regular file.");
        raiseIoError(action, path, detail, code);
    }
    struct stat status;
    if (::fstat(fd, &status) < 0) {
        const int code = errno;
        ::close(fd);
        raiseIoError(action, path, detail, code);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw IoError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL,
            std::string(action) + " \"" + path + '"' + std::string(detail) + ": it is "
                + fileKindName(status.st_mode) + ", not a regular file.");
    }
    // F_SETFL replaces the status flags together, so they are read first to keep others such as
    // O_APPEND.
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) < 0) {
        const int code = errno;
        ::close(fd);
        raiseIoError(action, path, detail, code);
    }
    return fd;
}
