#pragma once

#include <cstdio>
#include <string>

// "ombrix --damaged-files COPY": copy is COPY as the system gave its bytes (the command line's
// reader has checked it is one path). Prints to out one line per damaged file of COPY, by its map COPY.map: the path,
// a tab, the bytes not rescued in it; a folder or partition whose contents cannot all be known
// is its path and "/" alone. A backslash, tab or line feed in a path is written \\, \t or \n,
// so that each line is one file. Notes (a backup boot sector used) go to err. Returns 0 when
// the report was made (with damaged files or none), 1 with a sentence on err when COPY is
// neither a regular file nor a disk (a named pipe), the map cannot be read, no filesystem could
// be read or the walk failed or ran out of time (what it found until then is printed), 128 and
// the signal's number when SIGTERM, SIGINT
// or SIGHUP ended the walk (which kills its child at once). Needs no display.
int runDamagedFiles(const std::string& copy, std::FILE* out, std::FILE* err);
