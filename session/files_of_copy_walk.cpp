#include "files_of_copy.h"

// The listing through ombrix-walk, which the filesystems floor runs.
FilesOfCopy::ListFiles FilesOfCopy::throughTheWalk()
{
    return [](const std::string& copyPath, std::int64_t mapEnd, std::stop_token stop) {
        ListingOptions options;
        options.stop = std::move(stop);
        return listCopyFiles(copyPath, mapEnd, options);
    };
}
