/*
 * Allocates zeroed memory at an aligned address, its size rounded up to whole units, and hands it
 * to the owning pointer.
 */
#include "aligned_buffer.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

AlignedBuffer::AlignedBuffer(std::int64_t size, std::int64_t alignment)
    : alignment_(alignment)
{
    // posix_memalign also wants a multiple of sizeof(void*).
    if (alignment < static_cast<std::int64_t>(sizeof(void*)) || (alignment & (alignment - 1)) != 0)
        throw std::invalid_argument(
            "A buffer cannot be aligned to " + std::to_string(alignment) + " bytes.");
    // Size 1000 at alignment 512 gives 1511 / 512 = 2 units, so 1024 bytes; a size of 0 or less
    // gives one unit.
    size_ = size <= alignment ? alignment : (size + alignment - 1) / alignment * alignment;
    void* memory = nullptr;
    if (::posix_memalign(
            &memory, static_cast<std::size_t>(alignment), static_cast<std::size_t>(size_))
        != 0)
        throw std::bad_alloc();
    std::memset(memory, 0, static_cast<std::size_t>(size_));
    bytes_.reset(static_cast<std::byte*>(memory));
}
