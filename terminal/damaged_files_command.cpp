#include "damaged_files_command.h"

#include "damaged_files.h"
#include "regular_file.h"
#include "report_lines.h"
#include "termination_signals.h"

#include <QEventLoop>

#include <cstring>
#include <exception>
#include <stop_token>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

void print(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
}

// What the walk gave, or the sentence of what kept it from starting, or the request to end that
// cut it short.
struct Walked
{
    DamageReport report;
    std::string error;
    int signalNumber = 0;
};

// Walks the copy on a thread of its own while this one waits for the system's requests to end
// (SIGTERM, SIGINT, SIGHUP): one of them kills the walk's child at once, which a walk held by a
// looping library would otherwise keep for its whole time limit.
Walked walkUnlessAskedToEnd(const std::string& copy)
{
    Walked walked;
    QEventLoop loop;
    TerminationSignals endRequests;
    std::stop_source stop;
    QObject::connect(&endRequests, &TerminationSignals::received, &loop, [&](int number) {
        if (walked.signalNumber == 0)
            walked.signalNumber = number;
        stop.request_stop();
    });
    std::jthread walk([&] {
        try {
            DamagedFilesOptions options;
            options.stop = stop.get_token();
            walked.report = findDamagedFiles(copy, options);
        } catch (const std::exception& error) {
            walked.error = error.what();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    walk.join();
    return walked;
}

} // namespace

int runDamagedFiles(const std::string& copy, std::FILE* out, std::FILE* err)
{
    // The walk would wait in open(2) for a writer to a named pipe until its time ran out.
    struct stat there;
    if (::stat(copy.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISBLK(there.st_mode)) {
        print(err,
            "Cannot read \"" + copy + "\": it is " + fileKindName(there.st_mode)
                + ", not a copy (a regular file or a disk).\n");
        return 1;
    }
    const Walked walked = walkUnlessAskedToEnd(copy);
    if (walked.signalNumber != 0) {
        print(err,
            "The walk of the filesystems in \"" + copy + "\" was stopped by signal "
                + std::to_string(walked.signalNumber) + " (" + strsignal(walked.signalNumber)
                + ").\n");
        return TerminationSignals::exitStatusFor(walked.signalNumber);
    }
    if (!walked.error.empty()) {
        print(err, walked.error + '\n');
        return 1;
    }
    const DamageReport& report = walked.report;
    for (const DamagedFile& file : report.files)
        print(out, report_lines::listedLine(file));
    std::fflush(out);
    for (const std::string& note : report.notes)
        print(err, note + '\n');
    if (!report.complete()) {
        print(err, report.failure + '\n');
        return 1;
    }
    if (!report.foundFilesystem()) {
        print(err, "No filesystem Ombrix knows was found in \"" + copy + "\".\n");
        return 1;
    }
    return 0;
}
