#include "bench_driver.h"
#include "window_copy.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

namespace {

const char usage[]
    = "Usage: ombrix_bench [--rounds N] [--dir FOLDER] [--blocks KIB,...] [--healthy-mib N] "
      "[--no-xcb]\n"
      "                    [--no-memory] [--keep]\n"
      "Copies a healthy and a damaged source through Ombrix's window, with dd and with GNU "
      "ddrescue,\n"
      "at 4 KiB, 64 KiB, 100 KiB and 1 MiB blocks, and prints MB/s, ratios, what each copy "
      "recovered\n"
      "and the window's peak memory.\n"
      "  --rounds N       rounds of copies, the medians are taken over them (default 5)\n"
      "  --dir FOLDER     where the sources and copies go (default: the current folder)\n"
      "  --blocks KIB,... block sizes in KiB (default 4,64,100,1024)\n"
      "  --healthy-mib N  size of the healthy source (default 1024)\n"
      "  --no-xcb         leave out the copies on xcb (a private Xvfb)\n"
      "  --no-memory      leave out the peak memory figures (256 MiB and 2 GiB sources)\n"
      "  --keep           keep the sources and copies at the end\n";

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], windowCopyFlag.toLatin1().constData()) == 0) {
        QApplication application(argc, argv);
        const auto request = parseWindowCopyArguments(application.arguments().mid(2));
        if (!request) {
            std::fprintf(
                stderr, "%s SOURCE DESTINATION_FOLDER BLOCK_BYTES [PAINT_US YIELD_US]\n", argv[1]);
            return 2;
        }
        return runWindowCopy(*request);
    }

    QCoreApplication application(argc, argv);
    BenchOptions options;
    options.selfPath = QCoreApplication::applicationFilePath();
    options.workFolder = QDir::currentPath();
    const QStringList arguments = application.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        bool ok = true;
        if (argument == QLatin1String("--rounds") && hasValue) {
            options.rounds = arguments[++i].toInt(&ok);
            ok = ok && options.rounds > 0;
        } else if (argument == QLatin1String("--dir") && hasValue) {
            options.workFolder = QDir(arguments[++i]).absolutePath();
        } else if (argument == QLatin1String("--blocks") && hasValue) {
            options.blockSizes.clear();
            for (const QString& size : arguments[++i].split(QLatin1Char(','))) {
                const int kilobytes = size.toInt(&ok);
                if (!ok || kilobytes < 1 || kilobytes > 1024)
                    break;
                options.blockSizes << kilobytes * 1024;
            }
        } else if (argument == QLatin1String("--healthy-mib") && hasValue) {
            options.healthySize = arguments[++i].toLongLong(&ok) << 20;
            ok = ok && options.healthySize > 0;
        } else if (argument == QLatin1String("--no-xcb")) {
            options.useXcb = false;
        } else if (argument == QLatin1String("--no-memory")) {
            options.memorySizes.clear();
        } else if (argument == QLatin1String("--keep")) {
            options.keepFiles = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    return runBench(options);
}
