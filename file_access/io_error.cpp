#include "io_error.h"

#include <cstring>

namespace {
thread_local int pendingError = 0;
}

void raiseIoError(
    std::string_view action, const std::string& path, std::string_view detail, int code)
{
    std::string message(action);
    message += " \"" + path + '"';
    message += detail;
    message += ": ";
    message += std::strerror(code);
    throw IoError(code, message);
}

void setPendingError(int code)
{
    pendingError = code;
}

int takePendingError()
{
    const int code = pendingError;
    pendingError = 0;
    return code;
}
