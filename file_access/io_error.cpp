/*
 * Words a failed file operation from the errno value its caller passes in, and throws sentence and
 * code together.
 */
#include "io_error.h"

#include <cstring>

std::string ioErrorSentence(
    std::string_view action, const std::string& path, std::string_view detail, int code)
{
    std::string message(action);
    message += " \"" + path + '"';
    // No space is added before it, so a detail such as " for reading" must bring its own.
    message += detail;
    message += ": ";
    message += std::strerror(code);
    return message;
}

void raiseIoError(
    std::string_view action, const std::string& path, std::string_view detail, int code)
{
    throw IoError(code, ioErrorSentence(action, path, detail, code));
}
