#pragma once

#include <QString>

#include <cstdint>

// Writes a file of size bytes in which every 8-byte word is derived from its own offset and
// holds no zero byte: a zero in a copy means "not read", and a block at the wrong offset
// shows. Returns false, with the reason in error, when the file cannot be written.
bool writePatternFile(const QString& path, std::int64_t size, QString* error);

// Reads the file once from start to end, a page at a time past a failed page, so that what can
// be read of it is in the page cache. Returns the bytes read.
std::int64_t readThrough(const QString& path);
