#pragma once

// The filesystem layouts of the slow-source benchmark: a FAT32 or ext4 image, made by the
// filesystems' own tools, a quarter full of files placed late (a filler of half the filesystem
// is written first and deleted after the files), so that the free space comes first and a rescue
// in order reaches the files only past the middle. Every 512-byte sector of a file says which
// file and which of its sectors it is, so the benchmark can tell which bytes are file data.

#include <cstdint>
#include <string>
#include <vector>

namespace slow_source {

struct Range
{
    std::int64_t offset;
    std::int64_t length;
};

enum class Layout { raw, fat32, ext4 };

struct LayoutImage
{
    std::int64_t size = 0; // bytes; FAT32 needs at least 40 MiB
    std::vector<char> fileSectors; // 1 for each 512-byte sector that holds a file's data
    std::vector<Range> bad; // sorted by offset: a few inside files, the rest in free space
    std::int64_t badInFiles = 0; // bytes of the bad ranges that lie in files' data
};

inline constexpr std::int64_t sectorSize = 512;

// Makes the image of layout (fat32 or ext4) at work/image, about size bytes, with the tools'
// output in work/tools.log; throws std::runtime_error with a sentence naming the tool that
// failed and that log.
LayoutImage makeFilesystemImage(Layout layout, const std::string& work, std::int64_t size);

} // namespace slow_source
