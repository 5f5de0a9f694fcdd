#include "window_program.h"

#include "child_walk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

std::string windowProgram()
{
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (self.empty())
        return OMBRIX_WINDOW_INSTALLED;
    const std::filesystem::path installed = windowProgramBeside(self);
    // Only a program of this build uses the build's window: an installed one never runs a
    // program from wherever it was built.
    if (::access(installed.c_str(), X_OK) != 0 && liesWithin(self, OMBRIX_BUILD_DIR)
        && ::access(OMBRIX_WINDOW_IN_BUILD, X_OK) == 0)
        return OMBRIX_WINDOW_IN_BUILD;
    return installed;
}

std::filesystem::path windowProgramBeside(const std::filesystem::path& program)
{
    return (program.parent_path() / OMBRIX_WINDOW_FROM_BINDIR).lexically_normal();
}

int becomeTheWindow(char* argv[])
{
    const std::string program = windowProgram();
    ::execv(program.c_str(), argv);
    const int error = errno;
    std::fprintf(stderr, "ombrix: Cannot start the window's program %s: %s.\n", program.c_str(),
        std::strerror(error));
    return 1;
}
