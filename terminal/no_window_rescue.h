#pragma once

#include <cstdio>

struct NoWindowOptions;

// Runs the rescue the options ask for without a window: the same engine, map and run log as
// the window's. The rescue runs on a worker; the calling thread, whose QCoreApplication must
// exist, shows where it stands on out and takes the system's requests to end (SIGINT, SIGTERM,
// SIGHUP), which stop it as Stop does. On a terminal the status is one line redrawn in place
// at most four times a second; elsewhere there are no control characters, a line when each
// stage starts and ends, and a progress line at most every 30 seconds. At the end the run
// log's lines go to out. Returns the exit status: 0 when the rescue finished (whatever it
// could not read), 1 with one sentence on err when it could not run or a system error ended
// it, 2 for a map it will not go on from, 128 and the signal's number when a request to end
// stopped it, and 141 (128 + SIGPIPE) when out was closed before the end (the reader of its
// pipe gone): the rescue stops as on SIGTERM, its map saved, and a sentence on err says so.
int runNoWindow(const NoWindowOptions& options, std::FILE* out, std::FILE* err);
