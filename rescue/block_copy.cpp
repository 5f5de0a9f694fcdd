/*
 * Copies a source file to a destination block by block through two FileRecord objects and one
 * shared buffer. open() must come first: it sets the block size, binds both paths and resets the
 * counters. Each copyNextBlock() then seeks both files to the offset computed from blockIndex_,
 * reads, writes and reports whether to go on. A failed read is counted and does not by itself end
 * the copy before the source's end.
 */
#include "block_copy.h"

#include "io_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

int BlockCopy::blockSizeFor(int blockCount, bool kilobytes)
{
    // The largest result, 1024 * 1024, equals maxBlockSize, so the product fits in an int.
    const int count = std::clamp(blockCount, 1, maxBlockCount);
    return kilobytes ? count * 1024 : count;
}

std::string BlockCopy::destinationPath(const std::string& folder, const std::string& sourcePath)
{
    const auto slash = sourcePath.rfind('/');
    const std::string name = slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
    return folder + '/' + name;
}

void BlockCopy::open(const std::string& sourcePath, const std::string& copyPath, int bytesPerBlock)
{
    // The clamp keeps each read within buffer and the divisions by blockSize away from zero.
    blockSize = std::clamp(bytesPerBlock, 1, maxBlockSize);
    srcFile.bind(sourcePath);
    dstFile.bind(copyPath);
    srcFile.openRead();
    // Creating the copy empties an existing file: never let that be the source.
    if (srcFile.isSameFileAs(copyPath)) {
        srcFile.closeQuietly();
        throw IoError(EINVAL,
            "Cannot copy \"" + sourcePath + "\" to \"" + copyPath
                + "\": that is the source file itself. Choose another "
                  "destination folder.");
    }
    dstFile.create();
    sourceSize_ = srcFile.size();
    totalBlocks = sourceSize_ / blockSize;
    errCount = 0;
    blockIndex_ = 0;
    lastReadCount_ = 0;
    anyReadSucceeded_ = false;
}

bool BlockCopy::copyNextBlock()
{
    std::int64_t offset;
    if (__builtin_mul_overflow(blockIndex_, std::int64_t {blockSize}, &offset))
        throw IoError(EOVERFLOW,
            "Cannot seek in \"" + srcFile.path() + "\": the block offset is out of range.");
    srcFile.seek(offset);
    std::int64_t count = lastReadCount_;
    srcFile.blockRead(buffer.data(), blockSize, count);
    ++blockIndex_;
    const bool readFailed = takePendingError() != 0;
    if (readFailed)
        ++errCount;
    else
        anyReadSucceeded_ = true;
    lastReadCount_ = count;

    // A full block stands in the copy for a block that was read whole or could not be read, so
    // later blocks keep their offsets; the copy never grows past the end of the source.
    const std::int64_t leftInSource = std::clamp<std::int64_t>(sourceSize_ - offset, 0, blockSize);
    // With 512-byte blocks and a 1300-byte source, the block at offset 1024 has 276 bytes left: a
    // failed read there writes 276, and so does a read that returned only 100.
    const std::int64_t toWrite = readFailed ? leftInSource : std::max(count, leftInSource);
    std::int64_t written = 0;
    dstFile.seek(offset);
    if (toWrite > 0)
        dstFile.blockWrite(buffer.data(), toWrite, written);

    // A zero count means the end only after some read has succeeded, because lastReadCount_ also
    // starts at 0.
    const bool exhausted = anyReadSucceeded_ && lastReadCount_ == 0;
    const bool failedPastEnd = readFailed && offset >= sourceSize_;
    return !(exhausted || written == 0 || failedPastEnd);
}

std::int64_t BlockCopy::blockNumber() const
{
    return srcFile.position() / blockSize;
}

std::int64_t BlockCopy::nextOffset() const
{
    std::int64_t offset;
    if (__builtin_mul_overflow(blockIndex_, std::int64_t {blockSize}, &offset))
        return INT64_MAX;
    return offset;
}

void BlockCopy::close()
{
    srcFile.close();
    dstFile.close();
}

void BlockCopy::closeAfterError() noexcept
{
    srcFile.closeQuietly();
    dstFile.closeQuietly();
}
