/*
 * Writes a test file whose content can be computed again from the offset alone, and reads a file
 * through while stepping over pages that fail. The writer fills one chunk of words in memory at a
 * time and puts it at its place with pwrite. Neither function relies on the file position, since
 * each keeps its own offset.
 */
#include "pattern_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// A well-mixed 64-bit value for each word index (the splitmix64 finaliser).
std::uint64_t mixed(std::uint64_t index)
{
    std::uint64_t z = index * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Or-ing this in sets the lowest bit of each byte, so 0x00 becomes 0x01 and 0x40 becomes 0x41.
constexpr std::uint64_t noZeroByte = 0x0101010101010101ull;

} // namespace

bool writePatternFile(const QString& path, std::int64_t size, QString* error)
{
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("Cannot create %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    constexpr std::int64_t chunkBytes = 1 << 20;
    std::vector<std::uint64_t> words(chunkBytes / 8);
    for (std::int64_t at = 0; at < size; at += chunkBytes) {
        // The index counts words from the start of the file: the chunk at byte 1048576 begins with
        // word 131072. The last chunk is filled whole too, and only its first length bytes are
        // written.
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = mixed(static_cast<std::uint64_t>(at / 8) + i) | noZeroByte;
        const std::int64_t length = std::min(chunkBytes, size - at);
        const char* bytes = reinterpret_cast<const char*>(words.data());
        std::int64_t done = 0;
        while (done < length) {
            const ssize_t put = ::pwrite(fd, bytes + done, length - done, at + done);
            if (put < 0 && errno == EINTR)
                continue;
            // A return of 0 sets no errno, so EIO stands in for it. The message is built before
            // close(), which could change errno.
            if (put <= 0) {
                *error
                    = QStringLiteral("Cannot write %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(put < 0 ? errno : EIO)));
                ::close(fd);
                return false;
            }
            done += put;
        }
    }
    // Some file systems report a failed write only here.
    if (::close(fd) != 0) {
        *error = QStringLiteral("Cannot close %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

std::int64_t readThrough(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    constexpr std::int64_t page = 4096;
    std::vector<char> buffer(1 << 20);
    std::int64_t at = 0;
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got > 0) {
            at += got;
            total += got;
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // Past the failed page, on to the next.
            at = (at / page + 1) * page;
        }
    }
    ::close(fd);
    return total;
}
