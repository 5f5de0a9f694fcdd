#pragma once

#include <cstdio>

struct SaveFilesRequest;

// "ombrix --save-files [--skip-damaged] COPY FOLDER [PATH...]": saves the files at PATHs (all
// when none is given) of COPY's filesystems into FOLDER, read through the walk program, never by
// mounting (filesystems/save_files.h says how and where). Prints to out one line per file as it
// is saved: a word ("saved", "damaged", "left out", "not saved", "renamed", "not found"), a tab,
// its path in the copy as "ombrix --damaged-files" writes paths, and for a damaged file a tab
// and the bytes missing in it, for the others a tab and why; then a line that sums it up. Notes
// and sentences go to err. Bytes that COPY.map does not call rescued are saved as zeros; without
// a map every byte counts as rescued, and err says so. Returns 0 when every file asked for was
// saved whole, 1 when one was damaged, left out or not saved, a PATH is not in COPY, COPY or its
// map cannot be read, no filesystem could be read or the walk failed (what it saved is kept), 2
// with a sentence when FOLDER is none, is not a folder or lies on the copy itself (nothing is
// written), and 128 and the signal's number when SIGTERM, SIGINT or SIGHUP ended it.
int runSaveFiles(const SaveFilesRequest& request, std::FILE* out, std::FILE* err);
