/*
 * Turns the arguments of a rescue without a window into ready settings, or into text and an exit
 * status to end with. parseNoWindow() walks the arguments once, writing each option straight into
 * the settings and setting the paths aside. The first argument it cannot accept ends the walk
 * through refuse(), so one sentence at most is reported. Only after the walk are the paths counted
 * and the copy's final name worked out, which looks at the file system but changes nothing there.
 */
#include "no_window_options.h"

#include "rescue_files.h"

#include <QFile>

#include <sys/stat.h>

namespace {

const QString usage = QStringLiteral("Usage: ombrix --no-window [OPTIONS] SOURCE COPY\n");

// Leaves options empty, which together with status 2 tells a usage error from --help, where
// options is empty too but the status stays 0.
NoWindowCommand refuse(const QString& sentence)
{
    NoWindowCommand command;
    command.exitStatus = 2;
    command.errors = QStringLiteral("ombrix: ") + sentence + QLatin1Char('\n') + usage
        + QStringLiteral("\"ombrix --help\" lists the options.\n");
    return command;
}

// Follows symbolic links, so a link to a folder counts as one. A path that does not exist yet
// gives false, and a new copy keeps the name it was given.
bool isFolder(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::optional<long long> byteCount(const QString& text)
{
    QString digits = text;
    long long unit = 1;
    if (digits.endsWith(QLatin1Char('K'), Qt::CaseInsensitive))
        unit = 1024;
    else if (digits.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        unit = 1024 * 1024;
    // Only one suffix letter comes off: "64KB" and "1KK" still hold a letter when converted and
    // are turned down, as is "K" alone, which leaves no digits.
    if (unit != 1)
        digits.chop(1);
    bool ok = false;
    const long long count = digits.toLongLong(&ok);
    // The limit applies before the multiplication so that it cannot overflow: at most 2^40 times
    // 2^20 is 2^60, which fits in a long long. The plus sign needs its own test because
    // toLongLong() accepts it.
    if (!ok || count < 0 || digits.startsWith(QLatin1Char('+')) || count > (1LL << 40))
        return std::nullopt;
    return count * unit;
}

QString noWindowHelp()
{
    return QStringLiteral(
        "Without a window: ombrix --no-window [OPTIONS] SOURCE COPY\n"
        "  Rescues SOURCE (a file or a disk) into COPY, with its map at COPY.map; when COPY is\n"
        "  a folder, the copy goes inside it under the window's name for it. Goes on from the\n"
        "  map when there is one.\n"
        "  --block-size BYTES   bytes per block of the first pass, with K or M (default 64K)\n"
        "  --retries N          passes over the bad sectors at the end, 0 to 99 (default 1)\n"
        "  --no-trim            no trimming and scraping of failed blocks sector by sector\n"
        "  --skip-first         the first pass jumps past failing areas, back at the end\n"
        "  --start-over         a new copy, not going on from the map (kept as COPY.map.bak);\n"
        "                       a COPY that has no map is replaced only with this\n"
        "  --no-used-first      read the source in order, not the file systems' used space first\n"
        "  --no-free-space      end after the used space; the free space stays not tried in\n"
        "                       the map\n"
        "  Exit status: 0 when the rescue finished, whatever it could not read; 1 when it\n"
        "  could not run or a system error ended it; 2 for a wrong command line, a map it\n"
        "  will not go on from, or a COPY without a map and no --start-over; 128 and the\n"
        "  signal's number when SIGINT, SIGTERM or SIGHUP stopped it (its map saved).\n");
}

NoWindowCommand parseNoWindow(const QList<QByteArray>& arguments)
{
    NoWindowOptions options;
    // These two defaults are also written out in noWindowHelp(); change both together.
    options.settings.blockSize = 64 * 1024;
    options.settings.retries = 1;
    QList<QByteArray> paths;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QByteArray& argument = arguments.at(i);
        // The value after an option, taken from the arguments.
        const auto nextValue = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size())
                return std::nullopt;
            // Moves the loop's own index on, so the value is not read again as an option or a
            // path. Whatever follows is taken: in "--retries --no-trim" the second word is the
            // value, and is refused as no number.
            return QString::fromLocal8Bit(arguments.at(++i));
        };
        if (argument == "--no-window") {
            continue;
        } else if (argument == "--help" || argument == "-h") {
            // Takes effect where it stands: a wrong option before it is refused first, and
            // whatever comes after it is not looked at.
            NoWindowCommand command;
            command.output = usage + noWindowHelp();
            return command;
        } else if (argument == "--block-size") {
            const auto text = nextValue();
            if (!text)
                return refuse(QStringLiteral("--block-size needs a number of bytes."));
            const auto bytes = byteCount(*text);
            // The typed text is filled in last, so a "%1" inside it is shown as typed and not
            // replaced.
            if (!bytes || *bytes < 1 || *bytes > RescueFiles::maxBlockSize)
                return refuse(QStringLiteral("--block-size takes 1 to %1 bytes (1024K), not \"%2\".")
                                  .arg(RescueFiles::maxBlockSize)
                                  .arg(*text));
            options.settings.blockSize = static_cast<int>(*bytes);
        } else if (argument == "--retries") {
            const auto text = nextValue();
            bool ok = false;
            const int count = text ? text->toInt(&ok) : -1;
            // A missing value arrives here as -1 with ok false, and the sentence then ends without
            // the quoted part. ok is needed since toInt() gives 0, a valid count, for text such as
            // "abc".
            if (!ok || count < 0 || count > 99)
                return refuse(QStringLiteral("--retries takes a whole number from 0 to 99%1.")
                                  .arg(text ? QStringLiteral(", not \"%1\"").arg(*text) : QString()));
            options.settings.retries = count;
        } else if (argument == "--no-trim") {
            options.settings.trimAndScrape = false;
        } else if (argument == "--skip-first") {
            options.settings.skipBadAreas = true;
        } else if (argument == "--start-over") {
            options.settings.resume = false;
            options.settings.replaceCopy = true;
        } else if (argument == "--no-used-first") {
            options.settings.usedSpaceFirst = false;
        } else if (argument == "--no-free-space") {
            options.settings.copyFreeSpace = false;
        } else if (argument.startsWith("-") && argument != "-") {
            // A path that begins with a dash ends up here too; written as "./-disk" it is taken as
            // a path. A dash alone counts as a path.
            return refuse(
                QStringLiteral("Unknown option \"%1\".").arg(QString::fromLocal8Bit(argument)));
        } else {
            paths << argument;
        }
    }
    if (paths.size() != 2)
        return refuse(paths.size() < 2 ? QStringLiteral("A source and a copy are needed.")
                                       : QStringLiteral("Only a source and a copy can be given, "
                                                        "and %1 paths were.")
                                             .arg(paths.size()));
    options.source = paths.at(0).toStdString();
    options.copy = paths.at(1).toStdString();
    if (isFolder(options.copy))
        options.copy = Rescue::copyPathFor(options.copy, options.source);
    // Set after the folder case above, so that the settings and options.copy name the same file.
    options.settings.sourcePath = options.source;
    options.settings.copyPath = options.copy;
    NoWindowCommand command;
    command.options = std::move(options);
    return command;
}
