#pragma once

#include "file_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The files of one rescue and the block they are copied in: the source, read-only, and the
// copy, in which every byte stands at its offset in the source.
class RescueFiles
{
public:
    static constexpr int maxBlockCount = 1024;
    static constexpr int maxBlockSize = maxBlockCount * 1024;

    // Bytes per block for a block count (brought into 1 to 1024) in kilobytes or bytes.
    static int blockSizeFor(int blockCount, bool kilobytes);

    // The copy's path: the folder text, "/", and the part of the source path after its last "/".
    static std::string destinationPath(const std::string& folder, const std::string& sourcePath);

    // Opens the source for reading and counts its whole blocks. Refuses a copy that is the
    // source file itself, before anything is created. A disk is read directly, past the
    // kernel's cache, where it lets itself be; its blocks are then whole sectors (blockSize
    // rounded up).
    // A descriptor of the source handed over (sourceDescriptor >= 0) is taken over instead of
    // opening the path, and closed with the source, or at once when this raises.
    void openSource(const std::string& sourcePath, const std::string& copyPath, int bytesPerBlock,
        bool disk = false, int sourceDescriptor = -1);

    // The sentence that refuses a rescue of the source open at sourceDescriptor into copyPath
    // when a path it writes (written: the copy, the maps beside it) is a file the source reads:
    // the source file itself, or a file behind the source disk (a loop device's, or one under a
    // device-mapper or RAID stack over loop devices). Files are compared as the kernel knows
    // them (device and inode), never by name. Empty when no such path is among them.
    static std::string whyNotWrite(int sourceDescriptor, const std::string& sourcePath,
        const std::string& copyPath, const std::vector<std::string>& written);

    // Opens the copy, creating it when nothing is at its path, and locks it for as long as it
    // stays open, emptying nothing. A second rescue of the same copy, in this program or
    // another, is refused with a sentence, as is anything at the path that is not a regular
    // file (a link is never followed). Returns true when it created the copy.
    bool openCopy();

    // The number of whole blocks behind the source's position.
    std::int64_t blockNumber() const;

    // Closes the source, then the copy.
    void close();

    // Closes both files after a raised error, reporting nothing more.
    void closeAfterError() noexcept;

    // The source's length when it was opened, in bytes.
    std::int64_t sourceSize() const { return sourceSize_; }

    // Takes bytes as the source's length instead (another source of the same data, whose map
    // keeps the length of the first): its blocks are counted again.
    void takeLength(std::int64_t bytes)
    {
        sourceSize_ = bytes;
        totalBlocks = blockSize > 0 ? bytes / blockSize : 0;
    }

    int blockSize = 0; // bytes per block, 1 to maxBlockSize
    FileRecord srcFile;
    FileRecord dstFile;
    std::int64_t totalBlocks = 0; // whole blocks in the source
    // Blocks of blockSize in which a read failed in this run, each counted once (FailedBlocks).
    std::int64_t errCount = 0;
    // Room for a block and a sector on either side, for direct reads of a piece that is not
    // whole sectors; aligned for direct reads.
    alignas(4096) std::array<std::byte, maxBlockSize + 2 * 4096> buffer {};

private:
    std::int64_t sourceSize_ = 0;
};
