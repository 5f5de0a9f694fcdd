#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FileRecord;

// The copy's writes, made on a thread of their own, so that the kernel's work of taking them in
// (new pages of the page cache, the filesystem's blocks, the write-back) goes on while the
// rescue reads the next blocks. Bytes handed over in a row are gathered into pieces, each within
// one stretch of pieceBytes of the copy (from a multiple of pieceBytes to the next), written in
// calls that each end at a multiple of writeBytes: the kernel gives a write's new pages of the
// cache in folios as large as the call, and large ones are slow to come by on a machine that hands
// freed memory back to its host (a 1 MiB write there can take 4 times as long as sixteen of
// 64 KiB), and writes that straddle those pages get smaller ones. Every writeBackBytes written in a
// row, their write-back to the disk starts (sync_file_range), so that the flush before a map is
// saved finds little left.
//
// A write that fails is reported once, by the next call of write() or flush() on the rescue's
// thread, with the file layer's sentence; the bytes it and the writes queued behind it did not
// put in the copy are then listed by notWritten().
class CopyWrites
{
public:
    static constexpr std::int64_t pieceBytes = std::int64_t {1} << 20;
    static constexpr int pieceCount = 4;
    static constexpr std::int64_t writeBytes = 64 * 1024;
    static constexpr std::int64_t writeBackBytes = std::int64_t {8} << 20;

    struct Range
    {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        bool operator==(const Range&) const = default;
    };

    // Writes to copy, open for writing, which must stay open until this is destroyed. Nothing
    // else writes to it meanwhile, nor changes its length, before a flush().
    explicit CopyWrites(FileRecord& copy);
    // Writes what was handed over, then ends the thread; a failure then is not reported (a
    // caller who wants to hear it flushes first).
    ~CopyWrites();
    CopyWrites(const CopyWrites&) = delete;
    CopyWrites& operator=(const CopyWrites&) = delete;

    // Takes a copy of the length bytes at data, to be written at offset of the copy; waits only
    // when every piece is still being written. Throws the failure of an earlier write.
    void write(std::int64_t offset, const std::byte* data, std::int64_t length);

    // Returns once every byte handed over is in the copy (in the kernel's cache: flushData
    // puts it on the disk). Throws the failure of a write not reported yet.
    void flush();

    // The bytes handed over that never reached the copy since the last call (a failed write
    // and the writes queued behind it), in the order they were handed over.
    std::vector<Range> notWritten();

private:
    struct Piece
    {
        std::unique_ptr<std::byte[]> bytes;
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };

    void handOver(std::unique_lock<std::mutex>& lock);
    void throwFailure(std::unique_lock<std::mutex>& lock);
    void run();
    void writePiece(const Piece& piece);

    FileRecord& copy_;
    const std::string path_;
    const int descriptor_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Piece> pieces_;
    std::vector<int> free_; // guarded by mutex_: pieces neither filled nor written
    std::deque<int> queued_; // guarded by mutex_: pieces handed over, in order
    int filling_ = -1; // the piece write() fills; the rescue's thread's own
    bool writing_ = false; // guarded by mutex_: the thread writes a piece
    bool ending_ = false; // guarded by mutex_
    std::exception_ptr failure_; // guarded by mutex_: not reported yet
    std::vector<Range> notWritten_; // guarded by mutex_

    // Where the writes in a row started their write-back; the thread's own.
    std::int64_t writeBackFrom_ = 0;
    std::int64_t writeBackEnd_ = 0;

    std::thread thread_;
};
