/*
 * Builds one sentence from its parts and throws it with the code the caller passes, never reading
 * errno itself.
 */
#include "io_error.h"

#include <cstring>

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
