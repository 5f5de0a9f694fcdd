/*
 * Starts the benchmark, or one copy through the window when the first argument is windowCopyFlag.
 * The benchmark runs this same program again with that flag for each window copy, so both roles
 * share one main(). Otherwise the arguments are read from left to right into BenchOptions and
 * handed to runBench, whose result is the exit status. Arguments that cannot be used end the
 * program with status 2 before a folder or source is made.
 */
#include "bench_driver.h"
#include "window_copy.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

namespace {

// The defaults named here are written by hand and must be kept in step with those in BenchOptions.
const char usage[]
    = "Usage: ombrix_bench [--rounds N] [--dir FOLDER] [--blocks KIB,...] [--healthy-mib N] "
      "[--no-xcb]\n"
      "                    [--only PART,...] [--no-memory] [--keep]\n"
      "Copies a healthy and a damaged source through Ombrix's window, with dd and with GNU "
      "ddrescue,\n"
      "at 4 KiB, 64 KiB, 100 KiB and 1 MiB blocks, and prints MB/s, CPU seconds, ratios, what "
      "each copy\n"
      "recovered, the window with and without its map view, and the window's peak memory.\n"
      "  --rounds N       rounds of copies; medians and minimums are taken over them (default 5)\n"
      "  --dir FOLDER     where the sources and copies go (default: the current folder)\n"
      "  --program PATH   the ombrix program run as --no-window (default: the build's\n"
      "                   terminal/ombrix beside this program's folder)\n"
      "  --blocks KIB,... block sizes in KiB (default 4,64,100,1024)\n"
      "  --view-blocks KIB,...  block sizes of the map view's part (default 4,1024)\n"
      "  --healthy-mib N  size of the healthy source (default 1024)\n"
      "  --no-xcb         leave out the copies on xcb (a private Xvfb)\n"
      "  --only PART,...  run only these parts (default all):\n"
      "                   healthy   the healthy source against dd and ddrescue\n"
      "                   damaged   the damaged source against dd and ddrescue\n"
      "                   view      the window with its map area shown and hidden, healthy "
      "source,\n"
      "                             4 KiB and 1 MiB blocks\n"
      "                   memory    the window's peak memory (256 MiB and 2 GiB sources)\n"
      "  --no-memory      leave out the peak memory figures\n"
      "  --keep           keep the sources and copies at the end\n";

} // namespace

int main(int argc, char* argv[])
{
    // Tested before an application object exists, because the two roles need different ones: the
    // copy shows a window and needs QApplication, while the benchmark itself needs no display.
    if (argc > 1 && std::strcmp(argv[1], windowCopyFlag.toLatin1().constData()) == 0) {
        QApplication application(argc, argv);
        // Skips the program's name and the flag, leaving the source, the folder, the block size
        // and the map choice.
        const auto request = parseWindowCopyArguments(application.arguments().mid(2));
        if (!request) {
            std::fprintf(stderr, "%s SOURCE DESTINATION_FOLDER BLOCK_BYTES map|no-map\n", argv[1]);
            return 2;
        }
        return runWindowCopy(*request);
    }

    QCoreApplication application(argc, argv);
    BenchOptions options;
    // An absolute path, so the copies can still be started after the benchmark has changed its
    // current folder. The program and work folder paths are made absolute for the same reason.
    options.selfPath = QCoreApplication::applicationFilePath();
    options.programPath = QDir(QCoreApplication::applicationDirPath())
                              .absoluteFilePath(QStringLiteral("../terminal/ombrix"));
    options.workFolder = QDir::currentPath();
    const QStringList arguments = application.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the usage text.
        const bool hasValue = i + 1 < arguments.size();
        bool ok = true;
        if (argument == QLatin1String("--rounds") && hasValue) {
            options.rounds = arguments[++i].toInt(&ok);
            ok = ok && options.rounds > 0;
        } else if (argument == QLatin1String("--program") && hasValue) {
            options.programPath = QDir(arguments[++i]).absolutePath();
        } else if (argument == QLatin1String("--dir") && hasValue) {
            options.workFolder = QDir(arguments[++i]).absolutePath();
        } else if (argument == QLatin1String("--blocks") && hasValue) {
            options.blockSizes.clear();
            for (const QString& size : arguments[++i].split(QLatin1Char(','))) {
                const int kilobytes = size.toInt(&ok);
                // The break matters: toInt sets ok anew for each size, so a good size after a bad
                // one would hide the error. An empty list fails as well, since it splits into one
                // empty text. "4,100" gives 4096 and 102400.
                if (!ok || kilobytes < 1 || kilobytes > 1024) {
                    ok = false;
                    break;
                }
                options.blockSizes << kilobytes * 1024;
            }
        } else if (argument == QLatin1String("--view-blocks") && hasValue) {
            // These sizes need not be among those of --blocks: a size named only here is copied by
            // the windows alone, with the map shown and hidden.
            options.viewBlockSizes.clear();
            for (const QString& size : arguments[++i].split(QLatin1Char(','))) {
                const int kilobytes = size.toInt(&ok);
                if (!ok || kilobytes < 1 || kilobytes > 1024) {
                    ok = false;
                    break;
                }
                options.viewBlockSizes << kilobytes * 1024;
            }
        } else if (argument == QLatin1String("--healthy-mib") && hasValue) {
            // The shift turns MiB into bytes, so 1024 becomes 1,073,741,824.
            options.healthySize = arguments[++i].toLongLong(&ok) << 20;
            ok = ok && options.healthySize > 0;
        } else if (argument == QLatin1String("--no-xcb")) {
            options.useXcb = false;
        } else if (argument == QLatin1String("--only") && hasValue) {
            const QStringList parts = arguments[++i].split(QLatin1Char(','));
            const QStringList known {QStringLiteral("healthy"), QStringLiteral("damaged"),
                QStringLiteral("view"), QStringLiteral("memory")};
            for (const QString& part : parts)
                ok = ok && known.contains(part);
            // Sets all four parts, so the order of options counts: --no-memory after "--only
            // memory" turns that part off again, while before it has no effect.
            options.healthyCopies = parts.contains(QLatin1String("healthy"));
            options.damagedCopies = parts.contains(QLatin1String("damaged"));
            options.mapViewCost = parts.contains(QLatin1String("view"));
            options.memory = parts.contains(QLatin1String("memory"));
        } else if (argument == QLatin1String("--no-memory")) {
            options.memory = false;
        } else if (argument == QLatin1String("--keep")) {
            options.keepFiles = true;
        } else {
            ok = false;
        }
        // Checked after each argument, so the first bad one stops the reading.
        if (!ok) {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    return runBench(options);
}
