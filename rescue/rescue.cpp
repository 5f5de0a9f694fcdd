#include "rescue.h"

#include "progress.h"

#include <algorithm>

void Rescue::open(const Settings& settings)
{
    try {
        copy_.open(settings.sourcePath, settings.copyPath, settings.blockSize);
    } catch (...) {
        copy_.closeAfterError();
        throw;
    }
    now_ = RescueSnapshot {};
    now_.bytesToRead = copy_.sourceSize();
    progress_.publish(now_);
}

bool Rescue::step()
{
    const std::int64_t offset = copy_.nextOffset();
    progress_.beginRead(offset);
    const bool more = copy_.copyNextBlock();
    progress_.endRead();

    now_.position = offset;
    now_.blockNumber = copy_.blockNumber();
    now_.percent = percentDone(now_.blockNumber, copy_.totalBlocks);
    now_.failedBlocks = copy_.errCount;
    const std::int64_t read
        = std::clamp<std::int64_t>(copy_.sourceSize() - offset, 0, copy_.blockSize);
    now_.bytesRead += read;
    now_.bytesToRead = std::max<std::int64_t>(copy_.sourceSize() - offset - read, 0);
    if (!more)
        now_.stage = RescueStage::done;
    progress_.publish(now_);
    return more;
}

void Rescue::finish()
{
    copy_.close();
}

void Rescue::closeAfterError() noexcept
{
    copy_.closeAfterError();
}
