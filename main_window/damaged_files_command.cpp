#include "damaged_files_command.h"

#include "damaged_files.h"

#include <exception>
#include <string>

namespace {

void print(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
}

} // namespace

int runDamagedFiles(const QStringList& arguments, std::FILE* out, std::FILE* err)
{
    if (arguments.size() != 1 || arguments.front().isEmpty()
        || arguments.front().startsWith(QLatin1Char('-'))) {
        print(err,
            "Usage: ombrix --damaged-files COPY\n"
            "Lists the files of COPY that touch bytes its map COPY.map says were not rescued.\n");
        return 2;
    }
    const std::string copy = arguments.front().toLocal8Bit().toStdString();
    DamageReport report;
    try {
        report = findDamagedFiles(copy);
    } catch (const std::exception& error) {
        print(err, std::string(error.what()) + '\n');
        return 1;
    }
    for (const DamagedFile& file : report.files) {
        if (file.listingLost)
            print(out, file.path + "/\n");
        else
            print(out, file.path + '\t' + std::to_string(file.bytesNotRescued) + '\n');
    }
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
