/*
 * Opens the source and the copy of one rescue, the source first, so that a copy path leading back
 * to it is refused before anything is created. openSource() also settles the block size, by which
 * the totals and blockNumber() divide. openCopy() follows and takes the lock that keeps a second
 * rescue off the copy.
 */
#include "rescue_files.h"

#include "files_behind.h"
#include "io_error.h"
#include "source_device.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

int RescueFiles::blockSizeFor(int blockCount, bool kilobytes)
{
    const int count = std::clamp(blockCount, 1, maxBlockCount);
    return kilobytes ? count * 1024 : count;
}

std::string RescueFiles::destinationPath(const std::string& folder, const std::string& sourcePath)
{
    const auto slash = sourcePath.rfind('/');
    // A path without a slash is a name already; "/data/a.img" into folder "out" gives "out/a.img".
    const std::string name = slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
    return folder + '/' + name;
}

void RescueFiles::openSource(const std::string& sourcePath, const std::string& copyPath,
    int bytesPerBlock, bool disk, int sourceDescriptor)
{
    blockSize = std::clamp(bytesPerBlock, 1, maxBlockSize);
    srcFile.bind(sourcePath);
    dstFile.bind(copyPath);
    if (sourceDescriptor >= 0) {
        srcFile.adopt(sourceDescriptor);
        // Direct reads move whole transfer units, so 1000 bytes over 512-byte sectors become 1024.
        // The cap keeps a rounded block within maxBlockSize, for which buffer is sized.
        if (srcFile.isDirect())
            blockSize = static_cast<int>(std::min<std::int64_t>(
                roundToSectors(blockSize, srcFile.transferUnit()), maxBlockSize));
    } else if (disk) {
        if (srcFile.openReadDirect())
            blockSize = static_cast<int>(std::min<std::int64_t>(
                roundToSectors(blockSize, srcFile.transferUnit()), maxBlockSize));
    } else {
        srcFile.openRead();
    }
    // Creating the copy empties an existing file: never let that be the source.
    if (srcFile.isSameFileAs(copyPath)) {
        srcFile.closeQuietly();
        throw IoError(EINVAL,
            "Cannot copy \"" + sourcePath + "\" to \"" + copyPath
                + "\": that is the source file itself. Choose another "
                  "destination folder.");
    }
    sourceSize_ = srcFile.size();
    // Counts whole blocks only: 10000 bytes in blocks of 4096 make 2, and the last 1808 bytes are
    // not counted.
    totalBlocks = sourceSize_ / blockSize;
    errCount = 0;
}

std::string RescueFiles::whyNotWrite(int sourceDescriptor, const std::string& sourcePath,
    const std::string& copyPath, const std::vector<std::string>& written)
{
    const std::vector<FileIdentity> read = filesReadThrough(sourceDescriptor);
    if (read.empty())
        return {};
    struct stat source;
    // Only the sentence depends on this: a disk reads from a file behind it, anything else is the
    // file itself.
    const bool disk = ::fstat(sourceDescriptor, &source) == 0 && S_ISBLK(source.st_mode);
    for (const std::string& path : written) {
        const auto file = identityOf(path);
        if (!file || std::find(read.begin(), read.end(), *file) == read.end())
            continue;
        const std::string what = disk ? "the file that \"" + sourcePath + "\" reads its bytes from"
                                      : "the source file itself";
        return "Cannot rescue \"" + sourcePath + "\" into \"" + copyPath + "\": \"" + path
            + "\" is " + what
            + ", and writing there would destroy what is being rescued; choose another "
              "destination.";
    }
    return {};
}

bool RescueFiles::openCopy()
{
    const bool created = dstFile.openOrCreate();
    // The lock needs an open file, so a refused rescue has already opened the copy; it is closed
    // again with its contents untouched.
    if (!dstFile.tryLockExclusive()) {
        dstFile.closeQuietly();
        throw IoError(EBUSY,
            "Cannot rescue into \"" + dstFile.path()
                + "\": a rescue of that copy is under way, in this window or another. Wait for "
                  "it to end, or choose another destination folder.");
    }
    return created;
}

std::int64_t RescueFiles::blockNumber() const
{
    // Rounds down, and needs openSource() to have run, since blockSize starts at zero.
    return srcFile.position() / blockSize;
}

void RescueFiles::close()
{
    srcFile.close();
    dstFile.close();
}

void RescueFiles::closeAfterError() noexcept
{
    srcFile.closeQuietly();
    dstFile.closeQuietly();
}
