#pragma once

#include <csignal>
#include <sys/resource.h>

// Lets a test lower the largest file this process may write, and puts it back.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Past the limit, write() fails with EFBIG instead of the process being killed.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    bool isSet() const { return ok_; }

private:
    rlimit saved_ {};
    void (*previousHandler_)(int) = nullptr;
    bool ok_ = false;
};
