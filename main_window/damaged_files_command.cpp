/*
 * Runs the listing of a copy's damaged files without a window: checks the argument, has
 * findDamagedFiles make the report, then prints it. The list alone goes to out; notes, failures
 * and usage go to err, so the list can be piped on. The status is 2 for a wrong command line, 1
 * when no complete answer was possible and 0 otherwise.
 */
#include "damaged_files_command.h"

#include "damaged_files.h"
#include "regular_file.h"
#include "report_lines.h"

#include <exception>
#include <string>
#include <sys/stat.h>

namespace {

void print(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
}

} // namespace

int runDamagedFiles(const QList<QByteArray>& arguments, std::FILE* out, std::FILE* err)
{
    if (arguments.size() != 1 || arguments.front().isEmpty() || arguments.front().startsWith('-')) {
        print(err,
            "Usage: ombrix --damaged-files COPY\n"
            "Lists the files of COPY that touch bytes its map COPY.map says were not rescued.\n");
        return 2;
    }
    // The name's bytes as given: a name that is not valid text still opens.
    const std::string copy = arguments.front().toStdString();
    // The walk would wait in open(2) for a writer to a named pipe until its time ran out.
    struct stat there;
    // When stat fails, the path goes on to findDamagedFiles.
    if (::stat(copy.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISBLK(there.st_mode)) {
        print(err,
            "Cannot read \"" + copy + "\": it is " + fileKindName(there.st_mode)
                + ", not a copy (a regular file or a disk).\n");
        return 1;
    }
    DamageReport report;
    try {
        report = findDamagedFiles(copy);
    } catch (const std::exception& error) {
        print(err, std::string(error.what()) + '\n');
        return 1;
    }
    for (const DamagedFile& file : report.files)
        print(out, report_lines::listedLine(file));
    // Flushed before the notes, so that the list comes first where both streams end in one place.
    std::fflush(out);
    for (const std::string& note : report.notes)
        print(err, note + '\n');
    // The files found before the failure are already printed; the status tells that the list may
    // be short.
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
