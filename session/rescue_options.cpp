/*
 * Holds the rescue's options in one table and moves their values between RescueSettings, the
 * settings file and the command line. Each entry points to the member of RescueSettings it sets,
 * so configLines(), takeConfigLine() and takeCommandLineOption() walk the same table and need no
 * code for a single option. An entry without a configKey is passed over by the two that deal with
 * the settings file, and one without an option by the one that reads the command line.
 */
#include "rescue_options.h"

#include "integer_conversion.h"
#include "report_lines.h"

#include <QByteArray>

// The list is built on the first call and lives until the program ends, so references to it and to
// its entries stay good. The loops below take the first entry that matches, so an option or a
// configKey must not appear in two entries.
const QList<RescueOption>& rescueOptions()
{
    // The initializers must follow the order in which RescueOption declares its members, and a
    // member left out keeps its default. In the manual texts, a line feed stands before each roff
    // request such as .I or .IR, because roff knows a request only at the start of a line; without
    // it, the request would be printed as text.
    static const QList<RescueOption> options {
        {
            .flag = &RescueSettings::resume,
            .objectName = QStringLiteral("cbResume"),
            .caption = QStringLiteral("Resume from the map"),
            .toolTip = QStringLiteral("Go on with a copy whose map lies beside it, reading only "
                                      "what is not rescued yet"),
            .configKey = QStringLiteral("resume"),
        },
        // Not kept in ombrix.cfg: a source is another copy only for the rescue that says so.
        {
            .flag = &RescueSettings::otherSource,
            .option = QStringLiteral("--other-source"),
            .help = {QStringLiteral("SOURCE is another copy of the data in COPY (a twin disc, a"),
                QStringLiteral("clone): read only what COPY.map lacks, after checking samples")},
            .manual = QStringLiteral(
                "With \\-\\-no\\-window: the source is another copy of the same data as the "
                "copy (a twin disc,\nan older clone of the disk): only what the map says is not "
                "rescued is read from it,\nthrough every stage. Before anything is written, at "
                "least 64 pieces of 4 KiB of what\nthe map calls rescued, chosen afresh each "
                "time, are read from it and must match the\ncopy; what each source gave is listed "
                "in\n.IR COPY.sources ."),
            .objectName = QStringLiteral("cbOtherSource"),
            .caption = QStringLiteral("Fill holes from another source"),
            .toolTip = QStringLiteral("The source is another copy of the same data (a twin disc, "
                                      "a clone): read from it only what the map lacks, after "
                                      "checking that it matches the copy"),
        },
        {
            .flag = &RescueSettings::trimAndScrape,
            .option = QStringLiteral("--no-trim"),
            .help = {QStringLiteral("no trimming and scraping of failed blocks sector by sector")},
            .manual = QStringLiteral("With \\-\\-no\\-window: no trimming and scraping of failed "
                                     "blocks sector by sector."),
            .objectName = QStringLiteral("cbTrim"),
            .caption = QStringLiteral("Trim and scrape failed blocks"),
            .toolTip = QStringLiteral("After the first pass, read failed blocks sector by sector "
                                      "to save every readable sector"),
            .configKey = QStringLiteral("trim"),
        },
        {
            .count = &RescueSettings::retries,
            .least = 0,
            .most = 99,
            .option = QStringLiteral("--retries"),
            .valueName = QStringLiteral("N"),
            .help = {QStringLiteral("passes over the bad sectors at the end, 0 to 99 (default 1)")},
            .manual = QStringLiteral("With \\-\\-no\\-window: the passes over the bad sectors at "
                                     "the end, 0 to 99 (default 1)."),
            .objectName = QStringLiteral("seRetries"),
            .caption = QStringLiteral("Retries"),
            .toolTip = QStringLiteral("Passes over the bad sectors at the end"),
            .labelName = QStringLiteral("lbRetries"),
            .configKey = QStringLiteral("retries"),
        },
        {
            .flag = &RescueSettings::skipBadAreas,
            .option = QStringLiteral("--skip-first"),
            .help = {QStringLiteral("the first pass jumps past failing areas, back at the end")},
            .manual = QStringLiteral("With \\-\\-no\\-window: the first pass jumps past failing "
                                     "areas and comes back for them."),
            .objectName = QStringLiteral("cbSkip"),
            .caption = QStringLiteral("Skip past bad areas first"),
            .toolTip = QStringLiteral("The first pass jumps past failing areas to get the good "
                                      "data first, and comes back"),
            .configKey = QStringLiteral("skip"),
        },
        // The window's way is its Files page, during a rescue or before one.
        {
            .paths = &RescueSettings::firstPaths,
            .option = QStringLiteral("--first"),
            .valueName = QStringLiteral("PATH"),
            .help = {QStringLiteral("read the file or folder PATH of COPY's file system first,"),
                QStringLiteral("through every stage (as --damaged-files writes it: Partition 1/"),
                QStringLiteral("DCIM/x.jpg, or /DCIM/x.jpg without a partition table); may be"),
                QStringLiteral("given again; kept in COPY.first.map")},
            .manual = QStringLiteral(
                "With \\-\\-no\\-window: read the file or folder at\n.I PATH\nof the "
                "copy's file system before everything else, through every stage, then\nthe rest "
                "as planned; given again, each path is read first. PATH is written as\n"
                "\\-\\-damaged\\-files writes it\n.RI ( \"Partition 1/DCIM/x.jpg\"\nwith a "
                "partition table,\n.I /DCIM/x.jpg\nwithout). The file systems' structures are "
                "read to find it, even with\n\\-\\-no\\-used\\-first. What is read first "
                "is kept as\n.IR COPY.first.map ,\na domain map for GNU ddrescue's\n.BR \\-m ,\n"
                "and read first again when the rescue goes on."),
        },
        // The window asks instead, when it finds a copy without a map.
        {
            .setOnCommandLine =
                [](RescueSettings& settings) {
                    // One switch sets two members here, which a single flag pointer could not do.
                    // The entry for resume has no option of its own, so within this table this is
                    // the only way the command line turns resume off.
                    settings.resume = false;
                    settings.replaceCopy = true;
                },
            .option = QStringLiteral("--start-over"),
            .help
            = {QStringLiteral("a new copy, not going on from the map (kept as COPY.map.bak);"),
                QStringLiteral("a COPY that has no map is replaced only with this")},
            .manual = QStringLiteral("With \\-\\-no\\-window: a new copy instead of going on from "
                                     "the map; the old map is kept as\n.IR COPY.map.bak ."),
        },
        {
            .flag = &RescueSettings::usedSpaceFirst,
            .option = QStringLiteral("--no-used-first"),
            .help
            = {QStringLiteral("read the source in order, not the file systems' used space first")},
            .manual = QStringLiteral("With \\-\\-no\\-window: read the source from start to end "
                                     "instead of reading the file systems'\nused space (their "
                                     "structures, then the blocks in use) first."),
            .objectName = QStringLiteral("cbUsedFirst"),
            .caption = QStringLiteral("Used space first"),
            .toolTip = QStringLiteral("Read the file systems' structures, then the blocks they "
                                      "use, before the free space"),
            .configKey = QStringLiteral("usedfirst"),
        },
        {
            .flag = &RescueSettings::copyFreeSpace,
            .option = QStringLiteral("--no-free-space"),
            .help = {QStringLiteral("end after the used space; the free space stays not tried in"),
                QStringLiteral("the map")},
            .manual = QStringLiteral("With \\-\\-no\\-window: end the rescue once the used space "
                                     "is read; the free space is left\nnot tried in the map, to be "
                                     "read by a later rescue without this option."),
            .objectName = QStringLiteral("cbFreeSpace"),
            .caption = QStringLiteral("Copy free space"),
            .toolTip = QStringLiteral("Read the free space too; unchecked, the copy ends after the "
                                      "used space and the map keeps the rest"),
            .configKey = QStringLiteral("freespace"),
        },
    };
    return options;
}

// Gives the lines in the table's order, at their present values, whether or not they differ from
// the defaults. takeConfigLine() reads the same forms back: "1" or "0" for a flag, a decimal
// number for a count.
QList<settings_file::Option> configLines(const RescueSettings& settings)
{
    QList<settings_file::Option> lines;
    for (const RescueOption& option : rescueOptions()) {
        // Passes over --other-source, --first and --start-over, which hold for one rescue only and
        // must not come back from the settings file in the next.
        if (option.configKey.isEmpty())
            continue;
        if (option.flag)
            lines.append({option.configKey,
                settings.*option.flag ? QStringLiteral("1") : QStringLiteral("0")});
        else if (option.count)
            lines.append({option.configKey,
                QString::number(std::clamp(settings.*option.count, option.least, option.most))});
    }
    return lines;
}

// Takes one line into settings. A name the table does not have, or a value that does not fit its
// option, changes nothing and is not reported, so the setting keeps what it had before. When the
// same key comes again in a later call, its last valid value stands.
void takeConfigLine(RescueSettings& settings, const settings_file::Option& line)
{
    for (const RescueOption& option : rescueOptions()) {
        // The test for an empty key matters: without it, a line with an empty name would match the
        // first entry that has no configKey.
        if (option.configKey.isEmpty() || option.configKey != line.name)
            continue;
        // Nothing but "0" and "1" is taken, so a line such as trim with the value "yes" leaves the
        // flag alone instead of turning it off.
        if (option.flag && (line.value == QLatin1String("0") || line.value == QLatin1String("1")))
            settings.*option.flag = line.value == QLatin1String("1");
        // Out of range is refused here, not clamped: with the range 0 to 99, "99" is taken, while
        // "100" and text that is no number leave the count as it was.
        if (option.count) {
            if (const auto count = tryStrToInt(line.value);
                count && *count >= option.least && *count <= option.most)
                settings.*option.count = *count;
        }
        return;
    }
}

// Tries the argument at index, which must lie within arguments. Nothing returned means the table
// has no such option, and settings and index are unchanged; an empty string means it was taken;
// any other text is the error to show. The caller must therefore tell nullopt from an empty
// string. When a value is taken, index is left on it, so a caller that steps on by one reaches the
// next option: with "--retries" at 1 and "3" at 2, index ends at 2.
std::optional<QString> takeCommandLineOption(
    RescueSettings& settings, const QList<QByteArray>& arguments, qsizetype& index)
{
    const QString argument = QString::fromLocal8Bit(arguments.at(index));
    for (const RescueOption& option : rescueOptions()) {
        // Without the test for an empty option, an empty argument would match the entry for
        // resume, which has none, and change that flag.
        if (option.option.isEmpty() || option.option != argument)
            continue;
        if (option.flag) {
            // Set to the opposite of the default, not of the present value. So the option means
            // the same whatever the settings file said, and giving it twice does not turn it back.
            settings.*option.flag = !(RescueSettings {}.*option.flag);
        } else if (option.count) {
            // The next argument is taken as the value whatever it looks like, so "--retries
            // --first" is refused with --first quoted as the wrong number. When no argument
            // follows, ok stays false and the same sentence comes without the quoted part.
            const bool given = index + 1 < arguments.size();
            const QString text = given ? QString::fromLocal8Bit(arguments.at(++index)) : QString();
            bool ok = false;
            const int count = given ? text.toInt(&ok) : 0;
            // For retries, "99" passes, while "100" gives: --retries takes a whole number from 0
            // to 99, not "100".
            if (!ok || count < option.least || count > option.most)
                return QStringLiteral("%1 takes a whole number from %2 to %3%4.")
                    .arg(option.option)
                    .arg(option.least)
                    .arg(option.most)
                    .arg(given ? QStringLiteral(", not \"%1\"").arg(text) : QString());
            settings.*option.count = count;
        } else if (option.paths) {
            // An empty path is refused like a missing one, and index then stays on the option. The
            // path is added to those given before, in their order, and goes in as the argument's
            // own bytes, without the decoding through QString that the option's name and a count
            // get.
            if (index + 1 >= arguments.size() || arguments.at(index + 1).isEmpty())
                return QStringLiteral("%1 needs a path in the copy's file system.")
                    .arg(option.option);
            // As --damaged-files writes a path: a backslash, tab or line feed as \\, \t, \n.
            (settings.*option.paths)
                .push_back(report_lines::unescaped(arguments.at(++index).toStdString()));
        } else {
            // Reached by an entry with no flag, count or paths, so an entry that has an option but
            // none of these must carry setOnCommandLine.
            option.setOnCommandLine(settings);
        }
        return QString();
    }
    return std::nullopt;
}
