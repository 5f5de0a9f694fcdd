#pragma once

#include <QString>

#include <cstdint>
#include <functional>

// How a copy compares with the true content of its source.
struct CopyCheck
{
    bool readable = false; // the copy could be opened and mapped
    std::int64_t copySize = 0;
    std::int64_t matchingBytes = 0; // bytes equal to the source's at the same offset
    std::int64_t readableBlocks = 0; // blocks of the source that can be read whole
    std::int64_t blocksAtOffset = 0; // of those, the blocks found whole at their own offset
    std::int64_t strayBytes = 0; // bytes of the copy past the source's end that are not zero
};

// Compares the copy at copyPath with the source's true content at truthPath, byte by byte and
// block by block (blockSize bytes from offset 0; the last block may be short). isReadable
// tells whether a range of the source can be read whole.
CopyCheck checkCopy(const QString& truthPath, const QString& copyPath, std::int64_t blockSize,
    const std::function<bool(std::int64_t, std::int64_t)>& isReadable);
