// Images a disk as an unprivileged user would with Ombrix: opens it itself when it may, else
// asks UDisks2, then reads it with direct reads, sector by sector where a block fails, into a
// new image file, zeros standing for what cannot be read. The test runs it as a user of its own
// and reads what it printed:
//   refused: SENTENCE      (exit 2; no image is created)
//   unavailable: SENTENCE  (exit 3; the sentence of a disk this user may not read)
//   through UDisks2 / itself, direct yes|no, sector N, then "bad OFFSET" per unreadable sector
// Usage: ombrix_udisks_reader DEVICE IMAGE
#include "io_error.h"
#include "source_device.h"
#include "udisks_opener.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr std::int64_t blockSize = 64 * 1024;

int fail(const char* what, int code)
{
    std::printf("error: %s: %s\n", what, std::strerror(code));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICE IMAGE\n", argv[0]);
        return 64;
    }
    const std::string device = argv[1];
    const std::string image = argv[2];

    int fd = -1;
    const SourceClass source = classifySource(device);
    if (!source.refused()) {
        fd = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        std::printf("itself\n");
    } else {
        if (source.error != EACCES && source.error != EPERM) {
            std::printf("error: %s\n", source.refusal.c_str());
            return 1;
        }
        const UDisksOpener::Outcome outcome
            = UDisksOpener::openBlocking(QString::fromStdString(device));
        if (outcome.kind == UDisksOpener::Outcome::Kind::Refused) {
            std::printf("refused: %s\n", qPrintable(outcome.sentence));
            return 2;
        }
        if (outcome.kind == UDisksOpener::Outcome::Kind::Unavailable) {
            std::printf("unavailable: %s\n", source.refusal.c_str());
            return 3;
        }
        fd = outcome.descriptor;
        std::printf("through UDisks2\n");
    }
    if (fd < 0)
        return fail("open", errno);

    const int flags = ::fcntl(fd, F_GETFL);
    std::printf("direct %s\n", (flags & O_DIRECT) ? "yes" : "no");
    int sectorSize = 0;
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKSSZGET, &sectorSize) < 0 || ::ioctl(fd, BLKGETSIZE64, &size) < 0)
        return fail("ioctl", errno);
    std::printf("sector %d\n", sectorSize);

    const int out = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
        return fail("create the image", errno);
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, blockSize) != 0)
        return fail("posix_memalign", ENOMEM);
    const std::unique_ptr<void, decltype(&std::free)> buffer(memory, &std::free);

    const auto readAt = [&](std::int64_t offset, std::int64_t count) {
        ssize_t got;
        do
            got = ::pread(fd, buffer.get(), count, offset);
        while (got < 0 && errno == EINTR);
        return got;
    };
    for (std::int64_t offset = 0; offset < std::int64_t(size); offset += blockSize) {
        const std::int64_t count = std::min<std::int64_t>(blockSize, size - offset);
        if (readAt(offset, count) == count) {
            if (::pwrite(out, buffer.get(), count, offset) != count)
                return fail("write", errno);
            continue;
        }
        for (std::int64_t sector = offset; sector < offset + count; sector += sectorSize) {
            if (readAt(sector, sectorSize) == sectorSize) {
                if (::pwrite(out, buffer.get(), sectorSize, sector) != sectorSize)
                    return fail("write", errno);
            } else {
                std::printf("bad %lld\n", static_cast<long long>(sector));
            }
        }
    }
    if (::ftruncate(out, std::int64_t(size)) < 0 || ::close(out) < 0)
        return fail("finish the image", errno);
    ::close(fd);
    return 0;
}
