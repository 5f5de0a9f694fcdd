#pragma once

#include <string>
#include <string_view>

// Replaces the file at path with bytes so that a crash or a failure at any moment leaves either
// the old file or the new one whole, never a mix: writes them to path + ".new", flushes that to
// the disk, renames it over path and flushes the folder. A ".new" file left by an earlier crash
// is removed first. The new file keeps the permissions of the one it replaces.
// Throws IoError naming path, the step that failed and the system's reason; when the failure
// comes before the rename, the ".new" file is removed and path is left as it was.
void replaceFile(const std::string& path, std::string_view bytes);
