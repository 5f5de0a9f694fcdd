// Writes the manual page's list of options, made from the command line's table, to the file
// its one argument names, so that the page and "ombrix --help" cannot disagree. Run by the
// build; not installed.

#include "command_line.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("Usage: ombrix_manual_options FILE\n", stderr);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fputs(manualOptions().toUtf8().constData(), out) != EOF;
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
