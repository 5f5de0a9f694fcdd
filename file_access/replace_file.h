#pragma once

#include <functional>
#include <string>
#include <string_view>

// Replaces the file at path with bytes so that a crash or a failure at any moment leaves either
// the old file or the new one whole, never a mix: writes them to a new file in path's folder,
// flushes that to the disk, renames it over path and flushes the folder. The new file is one
// that nobody else owns: unnamed until it is whole (O_TMPFILE), so a crash while it is written
// leaves nothing behind, then linked under a fresh name beside path for the rename; where the
// file system has no unnamed files, created under a fresh name at once. No file but path is
// ever removed or replaced, whatever lies beside it (a user's "path.new" among them). The new
// file keeps the permissions of the one it replaces.
// Throws IoError naming path, the step that failed and the system's reason; when the failure
// comes before the rename, the new file is gone and path is left as it was.
void replaceFile(const std::string& path, std::string_view bytes);

// The same for bytes made in pieces: produce hands each piece to the writer it is given, in
// order, so that a large file is never whole in memory. An exception produce throws leaves
// path as it was and goes on to the caller.
void replaceFile(const std::string& path,
    const std::function<void(const std::function<void(std::string_view)>& write)>& produce);
