#include "boot_backups.h"

#include <algorithm>
#include <cstring>

namespace {

// The bytes at offset, or none when they lie past readUpTo or cannot be read.
std::vector<char> readBytes(
    const CopyImage& copy, std::int64_t offset, std::int64_t length, std::int64_t readUpTo)
{
    if (offset < 0 || offset + length > readUpTo)
        return {};
    std::vector<char> bytes(static_cast<size_t>(length));
    if (copy.read(offset, bytes.data(), length) != length)
        return {};
    return bytes;
}

std::uint32_t little32(const std::vector<char>& bytes, size_t at)
{
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::uint16_t little16(const std::vector<char>& bytes, size_t at)
{
    return static_cast<std::uint16_t>(
        static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

bool hasOem(const std::vector<char>& sector, const char* oem)
{
    return sector.size() >= 512 && std::memcmp(sector.data() + 3, oem, 8) == 0
        && static_cast<unsigned char>(sector[510]) == 0x55
        && static_cast<unsigned char>(sector[511]) == 0xaa;
}

// mkntfs writes the backup in the volume's last sector, which may be one past the sector count
// the boot sector gives: the partition's or the image's last 512 bytes hold it.
void addNtfs(std::vector<BootBackup>& found, const CopyImage& copy, std::int64_t offset,
    std::int64_t length, std::int64_t readUpTo)
{
    for (const std::int64_t sectorSize : {512, 4096}) {
        const std::int64_t at = offset + length - sectorSize;
        std::vector<char> sector = readBytes(copy, at, sectorSize, readUpTo);
        if (!hasOem(sector, "NTFS    "))
            continue;
        found.push_back({{{offset, std::move(sector)}},
            "the NTFS boot sector's backup at byte " + std::to_string(at)});
        return;
    }
}

// exFAT's boot region (boot sector, extended boot sectors, OEM parameters, checksum) is twelve
// sectors, followed by a copy of itself.
void addExfat(std::vector<BootBackup>& found, const CopyImage& copy, std::int64_t offset,
    std::int64_t readUpTo)
{
    for (const std::int64_t sectorSize : {512, 1024, 2048, 4096}) {
        std::vector<char> sector = readBytes(copy, offset + 12 * sectorSize, sectorSize, readUpTo);
        if (!hasOem(sector, "EXFAT   ")
            || (std::int64_t(1) << std::min(
                    static_cast<unsigned char>(sector[108]), std::uint8_t(31)))
                != sectorSize)
            continue;
        std::vector<char> region
            = readBytes(copy, offset + 12 * sectorSize, 12 * sectorSize, readUpTo);
        if (region.empty())
            continue;
        found.push_back({{{offset, std::move(region)}},
            "the exFAT boot region's backup at byte " + std::to_string(offset + 12 * sectorSize)});
        return;
    }
}

// mke2fs keeps a copy of the superblock at the start of group 1, which starts at block
// 8 × blockSize (blocks per group by default) + the first data block. Only the superblock is
// put back: lost group descriptors are not taken from their copies.
void addExt(std::vector<BootBackup>& found, const CopyImage& copy, std::int64_t offset,
    std::int64_t readUpTo)
{
    for (const std::int64_t blockSize : {1024, 2048, 4096, 65536}) {
        const std::int64_t firstDataBlock = blockSize == 1024 ? 1 : 0;
        const std::int64_t at = offset + (8 * blockSize + firstDataBlock) * blockSize;
        std::vector<char> super = readBytes(copy, at, 1024, readUpTo);
        if (super.empty() || little16(super, 56) != 0xef53 || little32(super, 24) > 6
            || (std::int64_t(1024) << little32(super, 24)) != blockSize)
            continue;
        // The primary superblock lies at byte 1024 whatever the block size.
        found.push_back({{{offset + 1024, std::move(super)}},
            "the ext superblock's copy at byte " + std::to_string(at)});
        return;
    }
}

} // namespace

std::vector<BootBackup> findBootBackups(
    const CopyImage& copy, std::int64_t offset, std::int64_t length, std::int64_t readUpTo)
{
    std::vector<BootBackup> found;
    addNtfs(found, copy, offset, length, readUpTo);
    addExfat(found, copy, offset, readUpTo);
    addExt(found, copy, offset, readUpTo);
    return found;
}
