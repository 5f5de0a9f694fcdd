#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// What stands at a path, in words that fit a sentence: "a folder", "a named pipe", "a symbolic
// link", "a block device", ...
std::string fileKindName(mode_t mode);

// Opens path with flags and returns the descriptor when a regular file is there. O_CLOEXEC is
// added, and O_NONBLOCK while opening, so that a named pipe at the path cannot hold the caller
// in open(2); the descriptor is blocking again when returned. Anything but a regular file is
// closed again and refused with IoError, one sentence that names what is at the path. With
// O_NOFOLLOW in flags a symbolic link at the path is refused the same way. When open fails,
// raises IoError: action, the path, detail and the system's reason.
int openRegularFile(
    const std::string& path, int flags, std::string_view action, std::string_view detail);
