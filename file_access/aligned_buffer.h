#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Memory for direct reads, which the kernel takes only into a buffer whose address is a
// multiple of the device's logical sector size. Owns its bytes; moves, does not copy.
class AlignedBuffer
{
public:
    // size bytes (rounded up to whole units of alignment, at least one) at an address that is
    // a multiple of alignment, a power of two such as the sector size; all zeros. Throws
    // std::bad_alloc when memory runs out and std::invalid_argument for a bad alignment.
    AlignedBuffer(std::int64_t size, std::int64_t alignment);

    std::byte* data() { return bytes_.get(); }
    const std::byte* data() const { return bytes_.get(); }
    // The usable size in bytes, a multiple of alignment().
    std::int64_t size() const { return size_; }
    std::int64_t alignment() const { return alignment_; }

private:
    struct Free
    {
        void operator()(std::byte* bytes) const noexcept { std::free(bytes); }
    };

    std::unique_ptr<std::byte[], Free> bytes_;
    std::int64_t size_ = 0;
    std::int64_t alignment_ = 1;
};
