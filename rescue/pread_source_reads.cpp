/*
 * Hands back the one buffer itself, so the next read overwrites its bytes.
 */
#include "pread_source_reads.h"

#include "file_record.h"

SourceRead PreadSourceReads::readWhole(std::int64_t begin, std::int64_t count, std::int64_t)
{
    const BlockRead read = source_.blockRead(buffer_, count);
    return {buffer_, begin, read.count, read.error};
}
