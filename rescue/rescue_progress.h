#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// What the rescue is doing, for the user.
enum class RescueStage {
    opening, // the source and the copy are being opened
    readingMap, // the map of an earlier rescue is being read
    readingFilesystem, // the filesystems' structures, until the used space is known
    firstFiles, // the files the user chose to read first, before everything else
    usedSpace, // the structures and the blocks the filesystems use, before the rest
    blockPass, // every block in order, at the user's block size
    freeSpace, // the block pass over what the filesystems do not use, after the used space
    skippedAreas, // back over what the block pass jumped past
    trimming, // the edges of failed blocks, sector by sector
    scraping, // the inside of failed blocks, sector by sector
    retrying, // the bad sectors again
    done,
};

// A copy of where the rescue stands, taken at one moment.
struct RescueSnapshot
{
    RescueStage stage = RescueStage::opening;
    bool opened = false; // the rescue has opened: what it found there may be read
    int pass = 1; // of the retries: 1 to retries
    std::int64_t blockNumber = 0; // whole blocks behind the block pass's position
    std::int64_t percent = 0; // of the source's whole blocks, above 100 past the last one
    std::int64_t failedBlocks = 0; // blocks of the block size in which a read failed, each once
    std::int64_t position = 0; // byte offset of the read under way, or of the last one
    std::int64_t bytesRead = 0; // bytes this run has read and written, failed ones included
    std::int64_t bytesToRead = 0; // bytes this run still has to read in its stage
    std::int64_t unreadableBytes = 0; // bytes that could not be read (so far)
    std::int64_t rescuedBytes = 0; // bytes the map calls rescued
    std::int64_t mapRangesRead = 0; // while the stage is readingMap: the map's ranges read so far
    // When a read last delivered bytes; the epoch before the first.
    std::chrono::steady_clock::time_point lastGoodRead {};
    bool reading = false; // a read is under way
    std::chrono::steady_clock::time_point readStarted {}; // when it began
};

// The hand-over of the snapshot from the worker to the window: each field is an atomic that
// the worker stores after each step and any thread may load at any time. A snapshot may mix
// two neighbouring steps' values, which a display cannot tell; no lock, no signal per step.
class RescueProgress
{
public:
    void beginRead(std::int64_t position, std::chrono::steady_clock::time_point at)
    {
        position_.store(position, std::memory_order_relaxed);
        readStarted_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
        reading_.store(true, std::memory_order_release);
    }

    void endRead() { reading_.store(false, std::memory_order_release); }

    void publish(const RescueSnapshot& at)
    {
        stage_.store(at.stage, std::memory_order_relaxed);
        opened_.store(at.opened, std::memory_order_relaxed);
        pass_.store(at.pass, std::memory_order_relaxed);
        blockNumber_.store(at.blockNumber, std::memory_order_relaxed);
        percent_.store(at.percent, std::memory_order_relaxed);
        failedBlocks_.store(at.failedBlocks, std::memory_order_relaxed);
        bytesRead_.store(at.bytesRead, std::memory_order_relaxed);
        bytesToRead_.store(at.bytesToRead, std::memory_order_relaxed);
        rescuedBytes_.store(at.rescuedBytes, std::memory_order_relaxed);
        mapRangesRead_.store(at.mapRangesRead, std::memory_order_relaxed);
        lastGoodRead_.store(at.lastGoodRead.time_since_epoch().count(), std::memory_order_relaxed);
        unreadableBytes_.store(at.unreadableBytes, std::memory_order_release);
    }

    RescueSnapshot snapshot() const
    {
        RescueSnapshot at;
        at.unreadableBytes = unreadableBytes_.load(std::memory_order_acquire);
        at.stage = stage_.load(std::memory_order_relaxed);
        at.opened = opened_.load(std::memory_order_relaxed);
        at.pass = pass_.load(std::memory_order_relaxed);
        at.blockNumber = blockNumber_.load(std::memory_order_relaxed);
        at.percent = percent_.load(std::memory_order_relaxed);
        at.failedBlocks = failedBlocks_.load(std::memory_order_relaxed);
        at.bytesRead = bytesRead_.load(std::memory_order_relaxed);
        at.bytesToRead = bytesToRead_.load(std::memory_order_relaxed);
        at.rescuedBytes = rescuedBytes_.load(std::memory_order_relaxed);
        at.mapRangesRead = mapRangesRead_.load(std::memory_order_relaxed);
        at.lastGoodRead = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastGoodRead_.load(std::memory_order_relaxed)));
        at.reading = reading_.load(std::memory_order_acquire);
        at.position = position_.load(std::memory_order_relaxed);
        at.readStarted = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(readStarted_.load(std::memory_order_relaxed)));
        return at;
    }

private:
    std::atomic<RescueStage> stage_ {RescueStage::opening};
    std::atomic<bool> opened_ {false};
    std::atomic<int> pass_ {1};
    std::atomic<std::int64_t> blockNumber_ {0};
    std::atomic<std::int64_t> percent_ {0};
    std::atomic<std::int64_t> failedBlocks_ {0};
    std::atomic<std::int64_t> position_ {0};
    std::atomic<std::int64_t> bytesRead_ {0};
    std::atomic<std::int64_t> bytesToRead_ {0};
    std::atomic<std::int64_t> unreadableBytes_ {0};
    std::atomic<std::int64_t> rescuedBytes_ {0};
    std::atomic<std::int64_t> mapRangesRead_ {0};
    std::atomic<std::chrono::steady_clock::rep> lastGoodRead_ {0};
    std::atomic<bool> reading_ {false};
    std::atomic<std::chrono::steady_clock::rep> readStarted_ {0};
};
