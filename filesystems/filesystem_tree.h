#pragma once

#include "copy_listing.h"
#include "metadata_records.h"
#include "tsk_handles.h"

#include <tsk/libtsk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// One filesystem's files and folders as the listing (copy_listing.h) and the look's files read
// first (probe_filesystems.h) take them, in the child, through The Sleuth Kit: each entry with
// its path, size, time, the bytes of its data in the file's order and the records it needs
// besides. The user's entries only: the library's virtual ones, NTFS's system files and exFAT's
// volume entries are left out, as the damaged-files walk and the save leave them out.
class FilesystemTree
{
public:
    // Returns false to end the walk.
    using Visit = std::function<bool(const ListedEntry&)>;

    // prefix: "Partition N" for a partition, empty for the whole copy, as paths start.
    FilesystemTree(TSK_FS_INFO* fs, std::string prefix);

    // The path of the filesystem's root: its prefix, or "/" for the whole copy's.
    std::string rootPath() const;

    // Hands visit the folder inum (at path) and everything below it, each folder before what it
    // holds; a folder whose listing cannot be read as unlisted, with a note. A folder walked
    // already (but the root) is not walked again. Returns false when visit ended it.
    bool walk(TSK_INUM_T inum, const std::string& path, const Visit& visit);
    bool walkAll(const Visit& visit) { return walk(fs_->root_inum, rootPath(), visit); }

    // The entry of inum, opened afresh, at path; folder says how to take its attributes.
    ListedEntry entryOf(TSK_INUM_T inum, const std::string& path, bool folder) const;
    ListedEntry entryOf(TSK_FS_FILE* file, const std::string& path, bool folder) const;

    // What a path of this filesystem ("Partition 1/photos/a.jpg", "/photos/a.jpg"; a '/' at
    // the end or doubled is taken as one) leads to. The folders on the way, the root first, are
    // handed to onWay as entries (their listings' data and records); nothing when the path does
    // not start with this filesystem's prefix, or a folder on the way lacks the next name.
    struct Found
    {
        TSK_INUM_T inum = 0;
        bool folder = false;
        std::string path;
    };
    std::optional<Found> find(std::string_view path, const Visit& onWay);

    // Sentences gathered while walking (a listing that could not be read, a loop), taken away.
    std::vector<std::string> takeNotes();

private:
    bool walkFolder(TSK_INUM_T inum, const TSK_FS_FILE* self, const std::string& path, int depth,
        const Visit& visit);
    void note(std::string sentence);
    // name → (inum, folder) of the allocated entries of folder inum; nullptr when it cannot be
    // read.
    struct Named
    {
        TSK_INUM_T inum;
        bool folder;
    };
    const std::unordered_map<std::string, Named>* namesIn(TSK_INUM_T inum);

    TSK_FS_INFO* fs_;
    MetadataRecords records_;
    std::string prefix_;
    std::unordered_set<TSK_INUM_T> walked_; // folders walked by walk(), against loops
    std::unordered_map<TSK_INUM_T, std::optional<std::unordered_map<std::string, Named>>> names_;
    std::unordered_map<TSK_INUM_T, Folder> kept_; // the last folder namesIn read, still open
    std::vector<std::string> notes_;
    std::int64_t notesDropped_ = 0;
    mutable std::int64_t cutEntries_ = 0; // entries whose ranges were more than an entry's share
};

// Whether name, an entry of a folder (of the root, atRoot), is the library's own (a virtual
// entry such as $OrphanFiles), the volume's (exFAT's bitmap, up-case table, label; a FAT
// volume's label; NTFS's system files at the root) rather than a file of the user's.
bool isOwnEntry(
    const TSK_FS_INFO* fs, const MetadataRecords& records, const TSK_FS_NAME* name, bool atRoot);

// The child's side of the listing: walks every filesystem of the copy at copyPath (of a source
// mapEnd bytes long) and hands its lines (copy_listing.h) to emit as it finds the entries, a
// copy that cannot be opened as a failure line, the done line at the end.
void listCopyInChild(const std::string& copyPath, std::int64_t mapEnd,
    const std::function<void(std::int64_t)>& afterRead, const EmitLine& emit);
