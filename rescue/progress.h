#pragma once

#include <cstdint>

// The percentage of the source's whole blocks that lies behind blockNumber; above 100 when the
// position passed the last whole block. A source shorter than one block (no whole block) is
// 100 once it has been read. Raises std::overflow_error when blockNumber × 100 is out of range.
std::int64_t percentDone(std::int64_t blockNumber, std::int64_t totalBlocks);
