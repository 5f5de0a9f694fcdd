/*
 * Presents a file or block device to The Sleuth Kit as an image, with zeros past its end and
 * patches laid over its bytes. The constructor opens and measures it and registers the callbacks;
 * the library's reads then come through readExternal to CopyImage::read. The library's record
 * holds a bare pointer to the CopyImage, which must therefore stay at its address while image_ is
 * open.
 */
#include "copy_image.h"

#include "interrupted_calls.h"
#include "io_error.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The library's image record must come first: it hands our read back the record's address.
struct ExternalImage
{
    TSK_IMG_INFO info;
    const CopyImage* copy;
};

ssize_t readExternal(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t length)
{
    const auto* external = reinterpret_cast<ExternalImage*>(image);
    const std::int64_t done
        = external->copy->read(offset, buffer, static_cast<std::int64_t>(length));
    if (done < 0) {
        // Kept before the library's error calls, which may change errno.
        const int code = errno;
        tsk_error_reset();
        tsk_error_set_errno(TSK_ERR_IMG_READ);
        tsk_error_set_errstr("Cannot read \"%s\" at byte %lld: %s", external->copy->path().c_str(),
            static_cast<long long>(offset), std::strerror(code));
    }
    return static_cast<ssize_t>(done);
}

void closeExternal(TSK_IMG_INFO* image)
{
    delete reinterpret_cast<ExternalImage*>(image);
}

void describeExternal(TSK_IMG_INFO*, FILE* out)
{
    std::fputs("Ombrix copy\n", out);
}

} // namespace

CopyImage::CopyImage(const std::string& path, std::vector<Patch> patches, std::int64_t length)
    : path_(path)
    , patches_(std::move(patches))
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        raiseIoError("Cannot open", path, " for reading", errno);
    struct stat status
    { };
    // The destructor does not run when a constructor throws, so each failure from here on closes
    // fd_ itself.
    if (::fstat(fd_, &status) != 0) {
        const int code = errno;
        ::close(fd_);
        raiseIoError("Cannot read the size of", path, "", code);
    }
    size_ = status.st_size;
    // fstat gives no usable size for a block device, so the kernel is asked for its bytes.
    if (S_ISBLK(status.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
            const int code = errno;
            ::close(fd_);
            raiseIoError("Cannot read the size of", path, "", code);
        }
        size_ = static_cast<std::int64_t>(bytes);
    }
    // held_ is what is really there, size_ what readers see: a 1 MiB file with a length of 4 MiB
    // reads as zeros from 1 MiB on.
    held_ = size_;
    size_ = std::max(size_, length);
    // The library frees nothing of ours: tsk_img_close calls closeExternal, which deletes
    // the record; value-initialised so that its cache starts empty.
    auto* external = new ExternalImage {};
    external->copy = this;
    external->info.tag = TSK_IMG_INFO_TAG;
    image_ = tsk_img_open_external(
        external, size_, 512, readExternal, closeExternal, describeExternal);
    if (!image_) {
        delete external;
        ::close(fd_);
        throw IoError(EINVAL, "Cannot open \"" + path + "\" as an image: " + tsk_error_get());
    }
}

CopyImage::~CopyImage()
{
    tsk_img_close(image_);
    ::close(fd_);
}

std::int64_t CopyImage::read(std::int64_t offset, char* buffer, std::int64_t length) const
{
    if (offset < 0 || length < 0) {
        errno = EINVAL;
        return -1;
    }
    // With a size of 1000, 200 bytes asked for at 900 become 100; past the end it becomes 0.
    length = std::min(length, std::max<std::int64_t>(size_ - offset, 0));
    // A read that crosses the limit fails whole rather than being shortened. A negative limit
    // means none.
    if (readLimit_ >= 0 && offset + length > readLimit_) {
        errno = EIO;
        return -1;
    }
    if (observer_ && length > 0)
        observer_(offset, length);
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t got = retryInterrupted([&] {
            return ::pread(fd_, buffer + done, static_cast<size_t>(length - done), offset + done);
        });
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    // What the rescue has not got to yet reads as zeros, as the finished copy holds where the
    // source gave nothing.
    if (done < length && offset + done >= held_) {
        // With held_ 1000 and size_ 1500, 300 bytes at 900 are 100 read and 200 zeros. A file that
        // ends before held_ gives a short read instead.
        std::memset(buffer + done, 0, static_cast<size_t>(length - done));
        done = length;
    }
    for (const Patch& patch : patches_) {
        const std::int64_t patchEnd = patch.offset + static_cast<std::int64_t>(patch.bytes.size());
        // Only the overlap is copied: reading 0 to 1024 with a patch from 512 to 1536 puts the
        // patch's first 512 bytes at buffer + 512. Where patches overlap, the later one wins.
        const std::int64_t from = std::max(offset, patch.offset);
        const std::int64_t to = std::min(offset + done, patchEnd);
        if (from < to)
            std::memcpy(buffer + (from - offset), patch.bytes.data() + (from - patch.offset),
                static_cast<size_t>(to - from));
    }
    return done;
}
