#pragma once

#include <cstdint>

// The unsigned number of bytes little-endian bytes at at, as the on-disk formats of FAT, exFAT,
// ext and NTFS store them; bytes is at most 8.
inline std::uint64_t little(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}
