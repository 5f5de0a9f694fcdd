#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TSK_IMG_INFO;

// The copy as The Sleuth Kit sees it: its bytes as they are, except where a patch stands in for
// them, and as long as the source. A copy that the rescue is still making grows as it reads: past
// the copy file's end it has read nothing yet, and the image gives zeros there. A patch puts a
// filesystem's backup boot sector where the copy holds an unreadable (zeroed) one, so the library
// can open a filesystem whose first sectors were lost; the copy itself is never written. Reads go
// through pread on a descriptor of its own.
class CopyImage
{
public:
    struct Patch
    {
        std::int64_t offset = 0; // where in the copy the bytes stand in
        std::vector<char> bytes;
    };

    // Told of every read of the copy, as [offset, offset + length) clipped to its end, before
    // the bytes are read (so a read that fails or crashes is told too).
    using ReadObserver = std::function<void(std::int64_t offset, std::int64_t length)>;

    // Opens the copy at path for reading; the image is length bytes long (the source's), or as
    // long as the copy file when that is longer or length is negative. Throws IoError.
    explicit CopyImage(
        const std::string& path, std::vector<Patch> patches = {}, std::int64_t length = -1);
    ~CopyImage();
    CopyImage(const CopyImage&) = delete;
    CopyImage& operator=(const CopyImage&) = delete;

    // The image for the library's calls; it lives as long as this object.
    TSK_IMG_INFO* image() const { return image_; }
    std::int64_t size() const { return size_; }
    // The bytes the copy file holds: what the rescue has got to; past them, zeros.
    std::int64_t held() const { return held_; }
    const std::string& path() const { return path_; }
    void observeReads(ReadObserver observer) { observer_ = std::move(observer); }
    // From now on, a read that goes past end fails (EIO) and is not told to the observer.
    void limitReads(std::int64_t end) { readLimit_ = end; }
    const ReadObserver& readObserver() const { return observer_; }

    // Reads up to length bytes at offset, patches applied; fewer at the image's end, zeros past
    // the copy file's. Returns the bytes read, or -1 with errno set.
    std::int64_t read(std::int64_t offset, char* buffer, std::int64_t length) const;

private:
    std::string path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t held_ = 0;
    std::int64_t readLimit_ = -1; // none
    std::vector<Patch> patches_;
    ReadObserver observer_;
    TSK_IMG_INFO* image_ = nullptr;
};
