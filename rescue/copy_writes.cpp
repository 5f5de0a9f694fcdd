#include "copy_writes.h"

#include "file_record.h"
#include "interrupted_calls.h"
#include "io_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

CopyWrites::CopyWrites(FileRecord& copy)
    : copy_(copy)
    , path_(copy.path())
    , descriptor_(copy.descriptor())
{
    pieces_.resize(pieceCount);
    for (int index = 0; index < pieceCount; ++index) {
        pieces_[static_cast<std::size_t>(index)].bytes
            = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(pieceBytes));
        free_.push_back(index);
    }
    thread_ = std::thread([this] { run(); });
}

CopyWrites::~CopyWrites()
{
    {
        std::unique_lock lock(mutex_);
        handOver(lock);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CopyWrites::write(std::int64_t offset, const std::byte* data, std::int64_t length)
{
    std::unique_lock lock(mutex_, std::defer_lock);
    while (length > 0) {
        Piece* piece = filling_ >= 0 ? &pieces_[static_cast<std::size_t>(filling_)] : nullptr;
        // A piece holds bytes in a row within one stretch of pieceBytes of the copy, so that
        // the writes stay aligned to the cache's large pages wherever the bytes began: bytes
        // elsewhere, or past its stretch, go to the thread.
        if (piece && (piece->offset + piece->length != offset || offset % pieceBytes == 0)) {
            lock.lock();
            handOver(lock);
            lock.unlock();
            piece = nullptr;
        }
        if (!piece) {
            lock.lock();
            changed_.wait(lock, [this] { return !free_.empty() || failure_; });
            throwFailure(lock);
            filling_ = free_.back();
            free_.pop_back();
            lock.unlock();
            piece = &pieces_[static_cast<std::size_t>(filling_)];
            piece->offset = offset;
            piece->length = 0;
        }
        const std::int64_t taken = std::min(length, pieceBytes - offset % pieceBytes);
        std::memcpy(piece->bytes.get() + piece->length, data, static_cast<std::size_t>(taken));
        piece->length += taken;
        offset += taken;
        data += taken;
        length -= taken;
    }
}

void CopyWrites::flush()
{
    std::unique_lock lock(mutex_);
    handOver(lock);
    changed_.wait(lock, [this] { return (queued_.empty() && !writing_) || failure_; });
    throwFailure(lock);
}

std::vector<CopyWrites::Range> CopyWrites::notWritten()
{
    std::lock_guard lock(mutex_);
    return std::exchange(notWritten_, {});
}

// Caller holds mutex_.
void CopyWrites::handOver(std::unique_lock<std::mutex>&)
{
    if (filling_ < 0)
        return;
    const Piece& piece = pieces_[static_cast<std::size_t>(filling_)];
    // After a failure not reported yet, nothing more is written: the rescue stops at it.
    if (failure_ && piece.length > 0)
        notWritten_.push_back({piece.offset, piece.length});
    if (failure_ || piece.length == 0)
        free_.push_back(filling_);
    else
        queued_.push_back(filling_);
    filling_ = -1;
    changed_.notify_all();
}

// Caller holds mutex_. The failure is reported once; what the thread still held of the writes
// is then theirs again, and the pieces not written are listed.
void CopyWrites::throwFailure(std::unique_lock<std::mutex>&)
{
    if (!failure_)
        return;
    std::rethrow_exception(std::exchange(failure_, nullptr));
}

void CopyWrites::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queued_.empty() || ending_; });
        if (queued_.empty())
            return;
        const int index = queued_.front();
        queued_.pop_front();
        writing_ = true;
        lock.unlock();
        std::exception_ptr failed;
        const Piece& piece = pieces_[static_cast<std::size_t>(index)];
        try {
            writePiece(piece);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        writing_ = false;
        free_.push_back(index);
        if (failed) {
            // The writes queued behind a failed one are not made: the rescue stops at the
            // failure it hears of, and resumes those bytes as not tried.
            if (!failure_)
                failure_ = failed;
            for (int behind : queued_) {
                const Piece& skipped = pieces_[static_cast<std::size_t>(behind)];
                notWritten_.push_back({skipped.offset, skipped.length});
                free_.push_back(behind);
            }
            queued_.clear();
        }
        changed_.notify_all();
    }
}

// Runs on the thread, without mutex_, on a piece no one else touches until it is free again.
void CopyWrites::writePiece(const Piece& piece)
{
    std::int64_t done = 0;
    auto missing = [&] {
        std::lock_guard lock(mutex_);
        notWritten_.push_back({piece.offset + done, piece.length - done});
    };
    while (done < piece.length) {
        const ssize_t put = retryInterrupted([&] {
            const std::int64_t at = piece.offset + done;
            return ::pwrite(descriptor_, piece.bytes.get() + done,
                static_cast<std::size_t>(
                    std::min(piece.length - done, writeBytes - at % writeBytes)),
                at);
        });
        if (put < 0) {
            const int code = errno;
            missing();
            raiseIoError("Cannot write to", path_, "", code);
        }
        if (put == 0) {
            // A disk that takes no more is full.
            missing();
            raiseIoError("Cannot write to", path_,
                " at offset " + std::to_string(piece.offset + done), ENOSPC);
        }
        done += put;
    }
    if (piece.offset != writeBackEnd_)
        writeBackFrom_ = piece.offset;
    writeBackEnd_ = piece.offset + piece.length;
    if (writeBackEnd_ - writeBackFrom_ >= writeBackBytes) {
        copy_.startWriteBack(writeBackFrom_, writeBackEnd_ - writeBackFrom_);
        writeBackFrom_ = writeBackEnd_;
    }
}
