#pragma once

#include "io_error.h"

#include <cstdint>
#include <string>

// A file of one-byte records, bound to a path, closed or open. Counts and offsets are bytes,
// 64-bit. The position is kept here and every transfer is a pread/pwrite at it, so a seek costs
// no system call and an offset past the end is simply accepted.
//
// Failures go as io_error.h says: blockRead gives its failure back with what it read, so that the
// caller can count it and go on; reserve gives back why the room could not be set aside, and
// blockWrite how much a full disk took; every other failure raises IoError.
//
// A source disk is opened with openReadDirect: its reads then bypass the kernel's cache, so a
// bad sector costs one sector's read instead of a page's or a read-ahead window's, and the
// kernel takes them only in whole sectors (see blockRead).
// What a block read gave: the bytes delivered, and the system's error code (0 when it read).
struct BlockRead
{
    std::int64_t count = 0;
    int error = 0;

    bool failed() const { return error != 0; }
};

class FileRecord
{
public:
    FileRecord() = default;
    ~FileRecord();
    FileRecord(const FileRecord&) = delete;
    FileRecord& operator=(const FileRecord&) = delete;

    // Keeps the path and leaves the record closed; no disk access. A record still open is closed.
    void bind(std::string path);

    // Opens the existing file read-only (works on read-only media; others may read and write it).
    void openRead();

    // Opens the existing file read-only for direct reads (O_DIRECT). Where the file system
    // refuses them (EINVAL: procfs, sysfs, some FUSE file systems), opens it for ordinary reads
    // instead. Returns isDirect(): true when reads bypass the cache.
    bool openReadDirect();

    // Turns the open record's reads into direct ones from now on (O_DIRECT set on its
    // descriptor, as after openReadDirect), for a file whose reads already failed: through the
    // cache, a read that meets a bad page costs the reads the kernel makes ahead of it and its
    // second try of the page. Returns isDirect(); where the file system refuses direct reads
    // (EINVAL), or the record is closed, the reads stay as they were and it returns false.
    bool readDirectFromNow() noexcept;

    // Takes over fd, an open read-only descriptor of the file at the bound path (one that
    // UDisks2 handed over for a disk this user may not open), closing a record still open.
    // Reads are direct when fd has O_DIRECT, as after openReadDirect. The record closes fd.
    // Raises IoError (fd closed) when the sector size of the device cannot be read.
    void adopt(int fd);

    // True while the record is open for direct reads.
    bool isDirect() const { return direct_; }

    // The unit of direct reads in bytes: the logical sector size of a block device, 4096 (the
    // page) for a file; 1 when the reads are not direct.
    std::int64_t transferUnit() const { return direct_ ? transferUnit_ : 1; }

    // True when the open record reads a block device.
    bool isBlockDevice() const;

    // The logical sector size in bytes (BLKSSZGET) of the open block device, 4096 for a file.
    int logicalSectorSize() const;

    // Opens the existing regular file read-only, as a map or a text is read: anything else at
    // the path (a named pipe, a device, a folder) is refused with a sentence that names it, and
    // never holds the caller in open(2).
    void openReadRegular();

    // Opens the regular file at the path for reading and writing, creating it (mode 0666 less
    // the umask) when nothing is there; empties nothing. Never follows a symbolic link at the
    // path: a link (even one that points nowhere), a device, a named pipe or a folder there is
    // refused with a sentence that names it, and nothing is written. Returns true when it
    // created the file. action begins the sentence of a refusal.
    bool openOrCreate(std::string_view action = "Cannot write to");

    // Creates the file, or empties it when it exists, with the refusals of openOrCreate.
    void create();

    // Opens the existing file for reading and writing without emptying it, with the refusals
    // of openOrCreate: a copy that a rescue goes on with.
    void openReadWrite();

    // Locks the whole open file for as long as this record keeps it open, against every other
    // record that asks, in this process or another (an open file description lock). Returns
    // false when another one holds it. Raises IoError when the system cannot lock the file.
    bool tryLockExclusive();

    // Sets aside room on the disk for the file to grow to length bytes without changing its
    // length (fallocate with FALLOC_FL_KEEP_SIZE). Failure: the system's code, ENOSPC when the
    // disk lacks the room, EOPNOTSUPP where the file system cannot set room aside. Raises
    // IoError when the record is closed.
    [[nodiscard]] IoResult<> reserve(std::int64_t length);

    // The bytes the open file holds on its disk (its allocated blocks), which may be fewer
    // than its length.
    std::int64_t allocatedBytes() const;

    // The descriptor of the open record, for the system calls this class does not wrap; -1
    // when closed.
    int descriptor() const { return fd_; }

    // Flushes the file's data to the disk (fdatasync), so a power cut cannot lose what was
    // written before.
    void flushData();

    // Starts writing the count bytes at offset of the open file to its disk without waiting
    // for them (sync_file_range), so that a flush later finds less left to write; it promises
    // nothing: only flushData does. Where the file cannot (a pipe, a file system without it),
    // nothing is started and the flush writes it all.
    void startWriteBack(std::int64_t offset, std::int64_t count);

    // The file's length in bytes (also right for block devices).
    std::int64_t size() const;

    // The current offset in bytes.
    std::int64_t position() const;

    // Moves to an absolute offset; an offset past the end is accepted.
    void seek(std::int64_t offset);

    // Reads up to count bytes at the position into buffer, asking again after a short count.
    // Gives the bytes delivered and, when the read failed, the system's code: on success the
    // bytes read (fewer than count only at the end of the file, 0 at or past it); on failure
    // those delivered before it. The position advances by them, and the bytes of buffer past
    // them are zeros.
    // Direct reads: the position, count and the buffer's address must be multiples of
    // transferUnit() (an AlignedBuffer and block sizes from roundToSectors give that; a
    // device's size is whole sectors, so a count cut at its end stays whole too). A request
    // that is not raises IoError (EINVAL) at once, since the kernel would refuse it with the
    // same code a bad sector never gives, and counting it as one would hide the mistake. A
    // request that touches a bad sector fails as a whole.
    BlockRead blockRead(void* buffer, std::int64_t count);

    // Writes count bytes at the position and returns the bytes written: fewer than count only
    // when the file takes no more (a full disk), which the caller tells as it sees fit. The
    // position advances by them. Raises IoError when a write fails.
    [[nodiscard]] std::int64_t blockWrite(const void* buffer, std::int64_t count);

    // Cuts or extends the file to length bytes.
    void truncate(std::int64_t length);

    // Closes the record; closing a closed record is an error, as with any operation on it.
    void close();

    // Closes the record if it is open and reports nothing: for cleaning up after another error.
    void closeQuietly() noexcept;

    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // True when the file at path is the very file this open record reads (same device and
    // inode, whatever the spelling of the path or the links on the way).
    bool isSameFileAs(const std::string& path) const;

private:
    void requireOpen(std::string_view action, std::string_view detail) const;
    void openWith(int flags, std::string_view action, std::string_view detail);
    void requireWholeUnits(const void* buffer, std::int64_t count) const;
    // Reads of the open record are direct from now on, in units of its sector size; the
    // record is closed again when that size cannot be read.
    void startDirectReads();

    std::string path_;
    int fd_ = -1;
    std::int64_t position_ = 0;
    bool direct_ = false;
    std::int64_t transferUnit_ = 1;
};

// True when path names an existing file; a folder gives false.
bool fileExists(const std::string& path);
