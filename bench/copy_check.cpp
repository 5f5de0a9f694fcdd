/*
 * Measures how far a copy agrees with the true content of its source. checkCopy opens both through
 * Descriptor, then walks the source in chunks of whole blocks: readAt fills a buffer from each
 * side, equalBytes counts the matching bytes, and a second walk over the same buffers judges block
 * by block. Whatever the copy holds past the source's end is read afterwards and searched for
 * non-zero bytes. A failed open or read ends the work early, with the result still marked
 * unreadable.
 */
#include "copy_check.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes equal at the same index in a and b; source bytes are never zero, so a zero never counts.
std::int64_t equalBytes(const unsigned char* a, const unsigned char* b, std::int64_t length)
{
    constexpr std::int64_t page = 4096;
    std::int64_t equal = 0;
    for (std::int64_t at = 0; at < length; at += page) {
        const std::int64_t size = std::min(page, length - at);
        // One memcmp settles a page that agrees entirely; only a page with a difference is counted
        // byte by byte.
        if (std::memcmp(a + at, b + at, size) == 0) {
            equal += size;
            continue;
        }
        for (std::int64_t i = at; i < at + size; ++i)
            equal += a[i] == b[i];
    }
    return equal;
}

// Reads length bytes at offset; false when the file gives fewer.
bool readAt(int fd, unsigned char* buffer, std::int64_t length, std::int64_t offset)
{
    std::int64_t done = 0;
    while (done < length) {
        // pread may give less than asked, so each turn goes on from what has arrived. A length of
        // 0 never gets here and succeeds.
        const ssize_t got = ::pread(fd, buffer + done, length - done, offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before length bytes.
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// Closes a descriptor when it goes.
struct Descriptor
{
    explicit Descriptor(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Two owners of one descriptor would close it twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Moves the file position, which does not disturb readAt, as pread takes its own offset.
    std::int64_t size() const { return ::lseek(fd, 0, SEEK_END); }

    int fd;
};

} // namespace

CopyCheck checkCopy(const QString& truthPath, const QString& copyPath, std::int64_t blockSize,
    const std::function<bool(std::int64_t, std::int64_t)>& isReadable)
{
    CopyCheck check;
    const Descriptor truth(truthPath);
    const Descriptor copy(copyPath);
    if (truth.fd < 0 || copy.fd < 0)
        return check;
    const std::int64_t sourceSize = truth.size();
    check.copySize = copy.size();
    // Read, not mapped: a page fault costs more than a read here, and whole blocks per chunk.
    const std::int64_t chunk
        = std::max<std::int64_t>(1, (std::int64_t {4} << 20) / blockSize) * blockSize;
    // Blocks of 4 KiB give a chunk of 4 MiB, blocks of 8 MiB a chunk of 8 MiB, so no block
    // straddles two chunks. blockSize must be above zero, as it divides here.
    std::vector<unsigned char> truthBytes(chunk);
    std::vector<unsigned char> copyBytes(chunk);
    for (std::int64_t offset = 0; offset < sourceSize; offset += chunk) {
        const std::int64_t length = std::min(chunk, sourceSize - offset);
        // Past the end of a short copy this is 0: nothing is read or matched, yet the source's
        // blocks are still counted.
        const std::int64_t copied = std::clamp<std::int64_t>(check.copySize - offset, 0, length);
        if (!readAt(truth.fd, truthBytes.data(), length, offset)
            || !readAt(copy.fd, copyBytes.data(), copied, offset))
            return check;
        check.matchingBytes += equalBytes(truthBytes.data(), copyBytes.data(), copied);
        for (std::int64_t at = 0; at < length; at += blockSize) {
            const std::int64_t size = std::min(blockSize, length - at);
            if (!isReadable(offset + at, size))
                continue;
            ++check.readableBlocks;
            // A block cut by the copy's end is not found whole: with 4096-byte blocks and 6000
            // bytes copied, the second would end at 8192.
            if (at + size <= copied
                && std::memcmp(truthBytes.data() + at, copyBytes.data() + at, size) == 0)
                ++check.blocksAtOffset;
        }
    }
    for (std::int64_t offset = sourceSize; offset < check.copySize; offset += chunk) {
        const std::int64_t length = std::min(chunk, check.copySize - offset);
        if (!readAt(copy.fd, copyBytes.data(), length, offset))
            return check;
        check.strayBytes += length - std::count(copyBytes.begin(), copyBytes.begin() + length, 0);
    }
    // Set last, so the counts are complete only when this is true.
    check.readable = true;
    return check;
}
