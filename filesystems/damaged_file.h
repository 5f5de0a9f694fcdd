#pragma once

#include <cstdint>
#include <string>

// A file or folder of the copy that touches bytes the rescue did not get.
struct DamagedFile
{
    // Its path from the filesystem's root ("/photos/a.jpg"), after "Partition N" when the copy
    // holds a partition table; a file found only in the metadata walk, whose folder was lost,
    // has its name after its folder's number ("(folder 1234)/a.jpg").
    std::string path;
    std::int64_t size = 0; // bytes, as its metadata says; 0 when that could not be read
    std::int64_t bytesNotRescued = 0; // of its data and its own metadata record
    // A folder whose listing touches bytes not rescued: it may hold files that cannot be
    // named, so the report cannot be sure of its contents.
    bool listingLost = false;

    bool operator==(const DamagedFile&) const = default;
};
