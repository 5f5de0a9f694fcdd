#include "files_of_copy.h"

// A build whose filesystems floor has no listing yet: every listing says so.
FilesOfCopy::ListFiles FilesOfCopy::throughTheWalk()
{
    return [](const std::string&, std::int64_t, std::stop_token) {
        CopyListing listing;
        listing.failure = "This build cannot list a copy's files.";
        return listing;
    };
}
