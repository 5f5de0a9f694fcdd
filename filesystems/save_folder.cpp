/*
 * Decides whether a copy's files can be saved into a folder, and supplies the map of which bytes
 * of the copy were rescued. The SaveTarget constructor examines the copy first, then opens the
 * folder, then has folderRefusal compare the two; the first check that fails leaves its sentence
 * and refusal kind and ends the work. The folder's descriptor is stored only once the checks have
 * passed, so a refused target holds none. saveMapOf stands apart and takes the copy's size from
 * its caller.
 */
#include "save_folder.h"

#include "device_overlap.h"
#include "files_behind.h"
#include "io_error.h"
#include "mapfile.h"
#include "regular_file.h"
#include "safe_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

std::string quoted(const std::string& path)
{
    return "\"" + safe_names::printable(path) + "\"";
}

// Why the folder (whose descriptor is folder) cannot take the files of the copy (whose status is
// copy), as a sentence; empty when it can. Throws IoError when the loop devices cannot be read.
std::string folderRefusal(
    const std::string& folderPath, int folder, const struct stat& copy, const std::string& copyPath)
{
    struct stat there
    { };
    // Asked of the open descriptor, not the path, so the answer holds for the very folder opened
    // even if the path is renamed meanwhile.
    if (::fstat(folder, &there) != 0)
        return "Cannot save into " + quoted(folderPath) + ": " + std::strerror(errno) + ".";
    if (there.st_dev == copy.st_dev && there.st_ino == copy.st_ino)
        return "Cannot save into " + quoted(folderPath) + ": it is the copy itself.";
    // A folder on a filesystem that a loop device reads from the copy (the copy mounted) would
    // write into the copy.
    const FileIdentity copyIdentity {copy.st_dev, copy.st_ino};
    const std::vector<FileIdentity> behind = filesBehind(DeviceNumber::of(there.st_dev));
    if (std::find(behind.begin(), behind.end(), copyIdentity) != behind.end())
        return "Cannot save into " + quoted(folderPath)
            + ": it lies on a filesystem that a loop device reads from the copy " + quoted(copyPath)
            + ", which saving would change.";
    // For a disk, st_rdev is the device its node stands for; st_dev would only name the filesystem
    // holding the node.
    if (S_ISBLK(copy.st_mode)
        && fileSystemOnDevice(DeviceNumber::of(there.st_dev), DeviceNumber::of(copy.st_rdev)))
        return "Cannot save into " + quoted(folderPath) + ": it lies on the disk "
            + quoted(copyPath) + " itself, which saving would change.";
    return {};
}

} // namespace

SaveTarget::SaveTarget(const std::string& copyPath, const std::string& folderPath)
{
    // The copy: a regular file or a disk (the walk would wait in open(2) on a named pipe).
    const int copyFd = ::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (copyFd < 0) {
        refusal_ = Refusal::copy;
        sentence_
            = "Cannot open " + quoted(copyPath) + " for reading: " + std::strerror(errno) + ".";
        return;
    }
    struct stat copy
    { };
    const bool examined = ::fstat(copyFd, &copy) == 0;
    // Seeking to the end also measures a disk, whose st_size is 0; a failed seek gives -1, kept as
    // 0.
    copySize_ = std::max<std::int64_t>(::lseek(copyFd, 0, SEEK_END), 0);
    ::close(copyFd);
    if (!examined || (!S_ISREG(copy.st_mode) && !S_ISBLK(copy.st_mode))) {
        refusal_ = Refusal::copy;
        sentence_ = "Cannot read " + quoted(copyPath) + ": it is "
            + (examined ? fileKindName(copy.st_mode) : std::string("nothing Ombrix can examine"))
            + ", not a copy (a regular file or a disk).";
        return;
    }

    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        // Saved at once, as the stat below may overwrite errno.
        const int code = errno;
        struct stat there
        { };
        // ENOTDIR also comes when a parent in the path is a file, as in file/sub; stat then fails
        // too, and the system's own words are used.
        const std::string why = code == ENOTDIR && ::stat(folderPath.c_str(), &there) == 0
            ? "it is " + fileKindName(there.st_mode) + ", not a folder"
            : std::string(std::strerror(code));
        refusal_ = Refusal::folder;
        sentence_ = "Cannot save into " + quoted(folderPath) + ": " + why + ".";
        return;
    }
    try {
        sentence_ = folderRefusal(folderPath, folder, copy, copyPath);
    } catch (const IoError& error) {
        // Loop devices that cannot be read count as a refusal, since the sentence is then not
        // empty.
        sentence_ = std::string(error.what()) + ".";
    }
    if (!sentence_.empty()) {
        refusal_ = Refusal::folder;
        ::close(folder);
        return;
    }
    folder_ = folder;
}

SaveTarget::~SaveTarget()
{
    if (folder_ >= 0)
        ::close(folder_);
}

RescueMap saveMapOf(const std::string& copyPath, std::int64_t copySize, std::string& note)
{
    const std::string mapPath = copyPath + ".map";
    struct stat map
    { };
    // With lstat, a dangling link at the map's path still counts as a map. It and errors other
    // than ENOENT go on to mapfile::read, so a map that is merely unreachable is not taken for a
    // wholly rescued copy.
    if (::lstat(mapPath.c_str(), &map) != 0 && errno == ENOENT) {
        note
            = "No map " + quoted(mapPath) + " beside the copy: every byte of it counts as rescued.";
        RescueMap all(copySize);
        all.mark(0, copySize, BlockState::finished);
        return all;
    }
    return mapfile::read(mapPath).map;
}
