#pragma once

#include <cerrno>

// Runs a system call again for as long as a signal interrupts it, and returns what the call
// returned last: -1 with errno set when it failed for another reason. The file records make
// every call that can be interrupted through this.
template <typename Call> auto retryInterrupted(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}
