#pragma once

#include "file_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The state of one block-by-block copy and its file access. Every block is read from its own
// offset, so a block that cannot be read costs exactly that block: the failure is counted, the
// block still stands in the copy (zeros where the source gave nothing), and every later block
// lands at its own offset. The caller drives the loop one block at a time and decides between
// blocks whether to go on.
class BlockCopy
{
public:
    static constexpr int maxBlockCount = 1024;
    static constexpr int maxBlockSize = maxBlockCount * 1024;

    // Bytes per block for a block count (brought into 1 to 1024) in kilobytes or bytes.
    static int blockSizeFor(int blockCount, bool kilobytes);

    // The copy's path: the folder text, "/", and the part of the source path after its last "/".
    static std::string destinationPath(const std::string& folder, const std::string& sourcePath);

    // Opens the source for reading and creates (or empties) the copy, then counts the source's
    // whole blocks. Refuses, before anything is created, a copy that is the source file itself.
    void open(const std::string& sourcePath, const std::string& copyPath, int bytesPerBlock);

    // Reads the next block and writes it to the copy. Returns false when the loop must leave
    // after this block: the source is exhausted, the write stored nothing, or a read failed at
    // or past the end of the source.
    bool copyNextBlock();

    // The number of whole blocks behind the source's position.
    std::int64_t blockNumber() const;

    // The offset the next block is read from (saturated when out of range; copyNextBlock
    // raises the error then).
    std::int64_t nextOffset() const;

    // Closes the source, then the copy.
    void close();

    // Closes both files after a raised error, reporting nothing more.
    void closeAfterError() noexcept;

    // The source's length when the copy was opened, in bytes.
    std::int64_t sourceSize() const { return sourceSize_; }

    int blockSize = 0; // bytes per block, 1 to maxBlockSize
    FileRecord srcFile;
    FileRecord dstFile;
    std::int64_t totalBlocks = 0; // whole blocks in the source
    std::int64_t errCount = 0; // reads that failed in this copy
    std::array<std::byte, maxBlockSize> buffer {};

private:
    std::int64_t blockIndex_ = 0;
    std::int64_t sourceSize_ = 0;
    std::int64_t lastReadCount_ = 0; // bytes of the last successful read
    bool anyReadSucceeded_ = false;
};
