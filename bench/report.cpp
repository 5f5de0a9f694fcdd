/*
 * Turns the samples of a finished benchmark run into a text report on standard output. printReport
 * drives it: for each source it prints speed, ratios, map view cost and recovery, then memory,
 * targets and the raw samples for the whole run. The tables get their figures through one chain:
 * values picks a figure from the samples that ran, take reduces the list to a median or a least,
 * and ratio compares two results. A figure that is missing travels along that chain as an empty
 * optional, and ends as a dash, a skipped row or "not measured". The Report is only read; the one
 * piece of shared state is the output stream, which printReport flushes at the end.
 */
#include "report.h"

#include "statistics.h"

#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Decimal megabytes, not MiB. Speeds and the memory growth are both divided by it, so their
// targets are in units of 10^6 bytes.
constexpr double megabyte = 1e6;
// Shared by column titles and cells: a title padded to another width than its cells would shift
// the table.
constexpr int fieldWidth = 11;

// One buffered stream for all the printing functions, made on first use. Text stays in its buffer
// until it fills or is flushed, so output written to stdout by other means could land out of
// order.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// No figure where no sample gave one.
std::optional<double> median(const QList<double>& values)
{
    // The empty list is answered here, so statistics::median is given at least one value; minimum
    // does the same for statistics::least.
    if (values.isEmpty())
        return std::nullopt;
    return statistics::median(values);
}

// The least value, which for times and CPU seconds is the best one.
std::optional<double> minimum(const QList<double>& values)
{
    if (values.isEmpty())
        return std::nullopt;
    return statistics::least(values);
}

// Best means the smallest sample, since the samples are seconds. Turned into a speed, the smallest
// time gives the highest MB/s.
enum class Statistic { Median, Best };

// Empty when there are no values, whichever statistic is asked for.
std::optional<double> take(const QList<double>& values, Statistic statistic)
{
    return statistic == Statistic::Best ? minimum(values) : median(values);
}

// What is read of each sample; samples that did not run, or lack the figure, give nothing.
// Cpu is the copying process's and its fsync's; CpuAndDisplay adds the X server's on xcb.
enum class Figure { Copy, CopyAndFsync, Cpu, CpuAndDisplay, FsyncCpu, WindowThreadCpu, DisplayCpu };

// Collects one figure from the samples of a source, block size and tool, in the order they are
// stored. The list can be shorter than the number of rounds, and two figures of the same key can
// differ in length.
QList<double> values(
    const Report& report, const Source& source, int blockSize, Tool tool, Figure figure)
{
    QList<double> found;
    // A key that was not measured gives an empty list here, so callers need not check for it
    // first.
    for (const Sample& sample : report.samples.value({source.label, blockSize, tool})) {
        if (!sample.ran)
            continue;
        switch (figure) {
        case Figure::Copy:
            found << sample.seconds;
            break;
        // A negative fsync time stands for no figure. Such a sample is left out rather than
        // counted with the copy time alone, which would make it look faster than the samples that
        // include their fsync.
        case Figure::CopyAndFsync:
            if (sample.fsyncSeconds >= 0)
                found << sample.seconds + sample.fsyncSeconds;
            break;
        // Here a missing fsync figure counts as zero, so the sample still gives its own CPU time:
        // user 0.20, system 0.30 and fsync -1 make 0.50. Without the max the -1 would be added and
        // give -0.50.
        case Figure::Cpu:
            found << sample.userSeconds + sample.systemSeconds
                    + std::max(sample.fsyncCpuSeconds, 0.0);
            break;
        // A negative display figure counts as zero too, so for a sample without one this equals
        // Cpu.
        case Figure::CpuAndDisplay:
            found << sample.userSeconds + sample.systemSeconds
                    + std::max(sample.fsyncCpuSeconds, 0.0)
                    + std::max(sample.displayCpuSeconds, 0.0);
            break;
        case Figure::FsyncCpu:
            if (sample.fsyncCpuSeconds >= 0)
                found << sample.fsyncCpuSeconds;
            break;
        case Figure::WindowThreadCpu:
            if (sample.windowThreadSeconds >= 0)
                found << sample.windowThreadSeconds;
            break;
        case Figure::DisplayCpu:
            if (sample.displayCpuSeconds >= 0)
                found << sample.displayCpuSeconds;
            break;
        }
    }
    return found;
}

// MB/s of source from the median or the shortest time of a tool's copies.
std::optional<double> megabytesPerSecond(const Report& report, const Source& source, int blockSize,
    Tool tool, Figure figure, Statistic statistic)
{
    // The statistic is taken over the times and only then turned into a speed. A source of
    // 100,000,000 bytes with a median of 0.5 s gives 200 MB/s. A time of zero gives no figure
    // instead of a division by zero.
    const auto time = take(values(report, source, blockSize, tool, figure), statistic);
    if (!time || *time <= 0)
        return std::nullopt;
    return static_cast<double>(source.size) / *time / megabyte;
}

// The result is in seconds, so Best is the least CPU time. The default figure counts the copying
// process and its fsync but not the X server; callers that compare windows on xcb must ask for
// CpuAndDisplay.
std::optional<double> cpuSeconds(const Report& report, const Source& source, int blockSize,
    Tool tool, Statistic statistic, Figure figure = Figure::Cpu)
{
    return take(values(report, source, blockSize, tool, figure), statistic);
}

// A missing value still fills its column with a dash, so the cells after it stay under their
// titles. A number longer than the width is not cut; it pushes the rest of the row to the right.
QString cell(std::optional<double> value, int decimals, int width = fieldWidth)
{
    return value ? QString::number(*value, 'f', decimals).rightJustified(width)
                 : QStringLiteral("-").rightJustified(width);
}

// Works on speeds and on CPU seconds alike, so what counts as good depends on the caller: above 1
// is better for speeds, below 1 for CPU time. A peer of zero or less gives no ratio.
std::optional<double> ratio(std::optional<double> ours, std::optional<double> peer)
{
    if (!ours || !peer || *peer <= 0)
        return std::nullopt;
    return *ours / *peer;
}

// "0.912 [0.950]": a ratio by medians and, in brackets, between the best of each.
QString ratioCell(std::optional<double> byMedian, std::optional<double> byBest, int width = 16)
{
    // The dash stands only for both figures missing. If one is missing, its place shows "nan" and
    // the other is still printed.
    if (!byMedian && !byBest)
        return QStringLiteral("-").rightJustified(width);
    return (QString::number(byMedian.value_or(NAN), 'f', 3) + QStringLiteral(" [")
        + QString::number(byBest.value_or(NAN), 'f', 3) + QLatin1Char(']'))
        .rightJustified(width);
}

// Pads but does not cut: a longer text is printed whole and moves what follows it.
QString left(const QString& text, int width)
{
    return text.leftJustified(width);
}

// Asks for Copy because each sample that ran gives that figure unconditionally. True therefore
// means that at least one copy ran, not that its fsync, window or display figures exist.
bool hasSamples(const Report& report, const Source& source, int blockSize, Tool tool)
{
    return !values(report, source, blockSize, tool, Figure::Copy).isEmpty();
}

// The ratio of ours to a peer's MB/s, by medians and by the fastest copies.
std::pair<std::optional<double>, std::optional<double>> ratios(
    const Report& report, const Source& source, int blockSize, Tool ours, Tool peer, Figure figure)
{
    // Both speeds are of the same source, so its size cancels out and the ratio is the peer's time
    // over ours. Ours at 2.0 s against a peer at 1.8 s gives 0.9: above 1, ours is faster. The
    // first of the pair compares medians, the second the shortest times.
    return {ratio(megabytesPerSecond(report, source, blockSize, ours, figure, Statistic::Median),
                megabytesPerSecond(report, source, blockSize, peer, figure, Statistic::Median)),
        ratio(megabytesPerSecond(report, source, blockSize, ours, figure, Statistic::Best),
            megabytesPerSecond(report, source, blockSize, peer, figure, Statistic::Best))};
}

// Prints a row for each block size and tool with at least one copy that ran. Combinations that
// were not measured, or only failed, leave no row.
void printThroughput(const Report& report, const Source& source)
{
    out() << "\n== " << source.description << "\n";
    out() << "   MB/s (10^6 bytes of source a second) from the median and from the shortest time "
             "of "
          << report.rounds
          << " rounds: the copy alone, and the copy followed by an fsync of it.\n"
             "   CPU: user+system seconds of the copying process and of the fsync after it "
             "(median, least), then the\n"
             "   medians of its parts: the process's user and system time and the fsync's "
             "(the write-back it waits for);\n"
             "   for the window from the click to the beep, every thread, and apart its own "
             "(window) thread.\n";
    // The widths 9 and 15 are repeated in the rows below, and the ten titles stand in the order of
    // the ten cells of a row. A column added to one must be added to the other at the same place.
    out() << left(QStringLiteral("block"), 9) << left(QStringLiteral("tool"), 15);
    for (const QString& title : {QStringLiteral("copy med"), QStringLiteral("best"),
             QStringLiteral("+fsync med"), QStringLiteral("best"), QStringLiteral("CPU med"),
             QStringLiteral("least"), QStringLiteral("user"), QStringLiteral("system"),
             QStringLiteral("fsync"), QStringLiteral("window th")})
        out() << title.rightJustified(fieldWidth);
    out() << "\n";
    for (int blockSize : report.blockSizes) {
        for (Tool tool : report.tools) {
            if (!hasSamples(report, source, blockSize, tool))
                continue;
            // User and system time have no Figure of their own, so they are gathered here. Their
            // medians are taken separately and need not add up to the CPU median: rounds of
            // 0.1+0.5, 0.2+0.2 and 0.3+0.3 have medians 0.2 and 0.3, while the median of the sums
            // is 0.6.
            QList<double> user;
            QList<double> system;
            for (const Sample& sample : report.samples.value({source.label, blockSize, tool})) {
                if (sample.ran) {
                    user << sample.userSeconds;
                    system << sample.systemSeconds;
                }
            }
            const auto speed = [&](Figure figure, Statistic statistic) {
                return megabytesPerSecond(report, source, blockSize, tool, figure, statistic);
            };
            out() << left(blockLabel(blockSize), 9) << left(toolName(tool), 15)
                  << cell(speed(Figure::Copy, Statistic::Median), 1)
                  << cell(speed(Figure::Copy, Statistic::Best), 1)
                  << cell(speed(Figure::CopyAndFsync, Statistic::Median), 1)
                  << cell(speed(Figure::CopyAndFsync, Statistic::Best), 1)
                  << cell(cpuSeconds(report, source, blockSize, tool, Statistic::Median), 3)
                  << cell(cpuSeconds(report, source, blockSize, tool, Statistic::Best), 3)
                  << cell(median(user), 3) << cell(median(system), 3)
                  << cell(cpuSeconds(
                              report, source, blockSize, tool, Statistic::Median, Figure::FsyncCpu),
                         3)
                  << cell(cpuSeconds(report, source, blockSize, tool, Statistic::Median,
                              Figure::WindowThreadCpu),
                         3)
                  << "\n";
        }
    }
}

// Compares our tools with dd and with ddrescue writing a mapfile. dd is the reference that decides
// whether there is a table at all.
void printRatios(const Report& report, const Source& source)
{
    // isOurs leaves out the windows without a map; those are compared with their twins in
    // printMapViewCost instead.
    QList<Tool> ours;
    for (Tool tool : report.tools) {
        if (isOurs(tool))
            ours << tool;
    }
    // Looked up before anything is printed, so that a source without a dd copy gets no title above
    // an empty table.
    bool any = false;
    for (int blockSize : report.blockSizes)
        any = any || hasSamples(report, source, blockSize, Tool::Dd);
    if (!any)
        return;
    out() << "\n   Ombrix against the peers: MB/s ratio by medians [between the fastest copies]; "
             "CPU-time ratio\n   (copy and fsync) by medians\n";
    out() << left(QStringLiteral("block"), 9) << left(QStringLiteral("tool"), 15)
          << QStringLiteral("/dd copy").rightJustified(16)
          << QStringLiteral("/dd +fsync").rightJustified(16)
          << QStringLiteral("/ddr+map +fsync").rightJustified(16)
          << QStringLiteral("CPU/dd").rightJustified(fieldWidth)
          << QStringLiteral("CPU/ddr+map").rightJustified(12) << "\n";
    for (int blockSize : report.blockSizes) {
        for (Tool tool : ours) {
            // A row needs our tool and dd at the same block size. ddrescue with a mapfile is not
            // required: without it, its columns show a dash.
            if (!hasSamples(report, source, blockSize, tool)
                || !hasSamples(report, source, blockSize, Tool::Dd))
                continue;
            const auto [copyMedian, copyBest]
                = ratios(report, source, blockSize, tool, Tool::Dd, Figure::Copy);
            const auto [syncedMedian, syncedBest]
                = ratios(report, source, blockSize, tool, Tool::Dd, Figure::CopyAndFsync);
            const auto [mapMedian, mapBest] = ratios(
                report, source, blockSize, tool, Tool::DdrescueMapfile, Figure::CopyAndFsync);
            // Ours over the peer in seconds, so below 1 means that ours used less CPU, the
            // opposite direction to the speed ratios in the same row.
            const auto cpu = [&](Tool peer) {
                return ratio(cpuSeconds(report, source, blockSize, tool, Statistic::Median),
                    cpuSeconds(report, source, blockSize, peer, Statistic::Median));
            };
            out() << left(blockLabel(blockSize), 9) << left(toolName(tool), 15)
                  << ratioCell(copyMedian, copyBest) << ratioCell(syncedMedian, syncedBest)
                  << ratioCell(mapMedian, mapBest) << cell(cpu(Tool::Dd), 2)
                  << cell(cpu(Tool::DdrescueMapfile), 2, 12) << "\n";
        }
    }
}

// The window with its map area against the same window without it.
// The CPU time that a copy without the map view saves against one with it, as a ratio of
// speeds would be if the copy were bound by the CPU: hidden / shown, by medians and leasts.
std::pair<std::optional<double>, std::optional<double>> cpuRatios(
    const Report& report, const Source& source, int blockSize, Tool shown, Tool hidden)
{
    // The X server paints in a process of its own, so its time has to be added for the comparison
    // on xcb to include what the map costs there.
    const auto cpu = [&](Tool tool, Statistic statistic) {
        return cpuSeconds(report, source, blockSize, tool, statistic, Figure::CpuAndDisplay);
    };
    // The division is turned round against the speed ratios, so that both read the same way: below
    // 1 the map view costs something. Hidden 0.40 s against shown 0.50 s gives 0.8.
    return {ratio(cpu(hidden, Statistic::Median), cpu(shown, Statistic::Median)),
        ratio(cpu(hidden, Statistic::Best), cpu(shown, Statistic::Best))};
}

// Sets each window beside its twin without the map, at each block size where both have a copy that
// ran.
void printMapViewCost(const Report& report, const Source& source)
{
    // The order within a pair matters: the first is the window with its map shown, the second the
    // same platform with it hidden. Swapped, both ratios would be inverted.
    const QList<std::pair<Tool, Tool>> pairs {
        {Tool::WindowOffscreen, Tool::WindowOffscreenNoMap},
        {Tool::WindowXcb, Tool::WindowXcbNoMap},
    };
    // Remembers whether the heading is out. It is printed with the first row, so a source without
    // a complete pair prints nothing here.
    bool any = false;
    for (int blockSize : report.blockSizes) {
        for (const auto& [shown, hidden] : pairs) {
            if (!hasSamples(report, source, blockSize, shown)
                || !hasSamples(report, source, blockSize, hidden))
                continue;
            if (!any) {
                out() << "\n   The map view's cost on the " << source.label
                      << " source: the window with its map area shown against hidden.\n"
                         "   speed: MB/s shown/hidden by medians [between the fastest copies]; "
                         "CPU: the CPU seconds of hidden/shown,\n"
                         "   the process's and its fsync's and on xcb the X server's, by medians "
                         "[leasts]; then medians of the CPU\n"
                         "   seconds of the window's own thread and of the X server, shown and "
                         "hidden\n";
                out() << left(QStringLiteral("block"), 9) << left(QStringLiteral("platform"), 11)
                      << QStringLiteral("speed").rightJustified(16)
                      << QStringLiteral("CPU").rightJustified(16)
                      << QStringLiteral("win shown").rightJustified(fieldWidth)
                      << QStringLiteral("hidden").rightJustified(fieldWidth)
                      << QStringLiteral("X shown").rightJustified(fieldWidth)
                      << QStringLiteral("hidden").rightJustified(fieldWidth) << "\n";
                any = true;
            }
            const auto [speedMedian, speedBest]
                = ratios(report, source, blockSize, shown, hidden, Figure::Copy);
            const auto [cpuMedian, cpuLeast] = cpuRatios(report, source, blockSize, shown, hidden);
            // Within this loop the name hides the function median above, and the result is a
            // finished cell of text, not a number.
            const auto median = [&](Tool tool, Figure figure) {
                return cell(
                    cpuSeconds(report, source, blockSize, tool, Statistic::Median, figure), 3);
            };
            out() << left(blockLabel(blockSize), 9)
                  << left(isXcb(shown) ? QStringLiteral("xcb") : QStringLiteral("offscreen"), 11)
                  << ratioCell(speedMedian, speedBest) << ratioCell(cpuMedian, cpuLeast)
                  << median(shown, Figure::WindowThreadCpu)
                  << median(hidden, Figure::WindowThreadCpu) << median(shown, Figure::DisplayCpu)
                  << median(hidden, Figure::DisplayCpu) << "\n";
        }
    }
}

// One number when the rounds agree, otherwise "low-high".
QString range(std::int64_t low, std::int64_t high)
{
    return low == high ? QString::number(low)
                       : QString::number(low) + QLatin1Char('-') + QString::number(high);
}

// Reduces the checks of a tool's copies to one row. The judgement rests on the worst round: the
// share of truth and the offset verdict use the minima, while the ranges show how far the rounds
// differ.
void printRecovery(const Report& report, const Source& source)
{
    out() << "\n   What each copy holds of " << source.label << " (truth: " << source.readableBytes
          << " readable bytes of " << source.size << "; min-max over the rounds)\n";
    out() << left(QStringLiteral("block"), 9) << left(QStringLiteral("tool"), 15)
          << QStringLiteral("recovered").rightJustified(19)
          << QStringLiteral("of truth").rightJustified(9) << "  "
          << left(QStringLiteral("readable blocks at own offset"), 30)
          << QStringLiteral("copy size").rightJustified(19) << "\n";
    for (int blockSize : report.blockSizes) {
        for (Tool tool : report.tools) {
            const QList<Sample> samples = report.samples.value({source.label, blockSize, tool});
            // -1 marks that no sample has been seen yet. The minima have to test for it, because
            // std::min against -1 would stay at -1; for the maxima std::max replaces it by itself.
            std::int64_t minRecovered = -1;
            std::int64_t maxRecovered = -1;
            std::int64_t minAtOffset = -1;
            std::int64_t readableBlocks = 0;
            std::int64_t minSize = -1;
            std::int64_t maxSize = -1;
            std::int64_t stray = 0;
            for (const Sample& sample : samples) {
                if (!sample.ran)
                    continue;
                const CopyCheck& check = sample.check;
                minRecovered = minRecovered < 0 ? check.matchingBytes
                                                : std::min(minRecovered, check.matchingBytes);
                maxRecovered = std::max(maxRecovered, check.matchingBytes);
                minAtOffset = minAtOffset < 0 ? check.blocksAtOffset
                                              : std::min(minAtOffset, check.blocksAtOffset);
                // Overwritten by each sample that ran, so the last one supplies the total with
                // which minAtOffset is compared.
                readableBlocks = check.readableBlocks;
                minSize = minSize < 0 ? check.copySize : std::min(minSize, check.copySize);
                maxSize = std::max(maxSize, check.copySize);
                stray = std::max(stray, check.strayBytes);
            }
            // Still -1, so no copy ran and there is nothing to show for this tool.
            if (minRecovered < 0)
                continue;
            // Percent of the readable bytes, from the round that recovered least: 999,000 of
            // 1,000,000 gives 99.90. A source with no readable bytes gives 0 instead of dividing
            // by zero.
            const double share = source.readableBytes > 0 ? 100.0
                    * static_cast<double>(minRecovered) / static_cast<double>(source.readableBytes)
                                                          : 0;
            // "yes" needs all readable blocks in place in the worst round; 250 of 256 gives "NO
            // 250/256".
            const QString atOffset
                = (minAtOffset == readableBlocks ? QStringLiteral("yes ") : QStringLiteral("NO  "))
                + QString::number(minAtOffset) + QLatin1Char('/') + QString::number(readableBlocks);
            QString size = range(minSize, maxSize);
            // The largest stray count of the rounds, mentioned only when there is one. The text is
            // added before the padding, so the cell may outgrow its 19 characters; it is the last
            // column, and nothing is shifted.
            if (stray > 0)
                size += QStringLiteral(" (%1 stray bytes)").arg(stray);
            out() << left(blockLabel(blockSize), 9) << left(toolName(tool), 15)
                  << range(minRecovered, maxRecovered).rightJustified(19)
                  << (QString::number(share, 'f', 2) + QLatin1Char('%')).rightJustified(9) << "  "
                  << left(atOffset, 30) << size.rightJustified(19) << "\n";
        }
    }
}

// Lists the peaks as measured; the growth between source sizes is judged in printTargets.
void printMemory(const Report& report)
{
    if (report.memory.isEmpty())
        return;
    out() << "\n== Peak resident memory of a copy through the window (VmHWM of its process, KiB)\n";
    out() << left(QStringLiteral("source"), 10) << left(QStringLiteral("block"), 9)
          << left(QStringLiteral("platform"), 15)
          << QStringLiteral("window shown").rightJustified(14)
          << QStringLiteral("after copy").rightJustified(12) << "\n";
    for (const MemorySample& sample : report.memory) {
        // The shift turns bytes into MiB and drops the remainder, while the two peaks are already
        // in KiB and are printed as they are.
        out() << left(QString::number(sample.sourceSize >> 20) + QStringLiteral(" MiB"), 10)
              << left(blockLabel(sample.blockSize), 9) << left(toolName(sample.tool), 15)
              << QString::number(sample.peakKibBeforeClick).rightJustified(14)
              << QString::number(sample.peakKib).rightJustified(12) << "\n";
    }
}

// One line of the targets table, gathered first and printed later. Only value is held against
// target; best is shown for comparison and does not change the outcome.
struct Verdict
{
    QString what;
    // Empty when a ratio could not be formed; the line then reads "not measured" rather than
    // failing.
    std::optional<double> value;
    std::optional<double> best; // the same ratio between the fastest copies
    double target;
    bool atLeast; // true: value ≥ target; false: value ≤ target
};

// Gathers the verdicts from all sources and from the memory samples before printing, so that the
// heading appears only when there is something to judge.
void printTargets(const Report& report)
{
    QList<Verdict> verdicts;
    for (const Source& source : report.sources) {
        for (Tool tool : report.tools) {
            if (!isOurs(tool))
                continue;
            for (int blockSize : report.blockSizes) {
                if (!hasSamples(report, source, blockSize, tool))
                    continue;
                // A healthy copy is held to dd at every block size; a damaged one, whose copies
                // last a fraction of a second, to a little less.
                const double target = source.label == QLatin1String("healthy") ? 1.0
                    : blockSize >= 64 * 1024                                  ? 0.95
                    : blockSize == 4096                                        ? 0.90
                                                                               : 0;
                // Zero means that no target is set. With a source not labelled healthy, 4096 is
                // held to 0.90 and 65536 to 0.95, while 512 or 16384 gets no verdict against dd. A
                // healthy source is held to 1.0 at any block size.
                if (target != 0 && hasSamples(report, source, blockSize, Tool::Dd)) {
                    // Ours flushes the copy before its map is saved, inside the copy's time:
                    // dd is held to the same end with the fsync after it.
                    const auto [median, best]
                        = ratios(report, source, blockSize, tool, Tool::Dd, Figure::CopyAndFsync);
                    verdicts << Verdict {
                        QStringLiteral("%1 %2 %3 ours/dd, copy+fsync")
                            .arg(source.label, toolName(tool), blockLabel(blockSize)),
                        median, best, target, true};
                }
                // The offscreen window with pread also shows its map but has no twin without one,
                // so it must not be compared here.
                const bool hasNoMapTwin = tool == Tool::WindowOffscreen || tool == Tool::WindowXcb;
                // For tools other than the two windows this still names a twin, which is why
                // hasNoMapTwin is tested before it is used.
                const Tool hidden = isXcb(tool) ? Tool::WindowXcbNoMap : Tool::WindowOffscreenNoMap;
                if (hasNoMapTwin && hasSamples(report, source, blockSize, hidden)) {
                    const auto [median, best]
                        = ratios(report, source, blockSize, tool, hidden, Figure::Copy);
                    verdicts << Verdict {
                        QStringLiteral("%1 %2 %3 map shown/hidden, speed")
                            .arg(source.label, toolName(tool), blockLabel(blockSize)),
                        median, best, 0.95, true};
                    const auto [cpuMedian, cpuLeast]
                        = cpuRatios(report, source, blockSize, tool, hidden);
                    // The ratio is hidden over shown, so "at least" fits CPU time as well: hidden
                    // 0.96 s against shown 1.00 s gives 0.96 and meets the target, hidden 0.90 s
                    // does not.
                    verdicts << Verdict {
                        QStringLiteral("%1 %2 %3 map shown/hidden, CPU")
                            .arg(source.label, toolName(tool), blockLabel(blockSize)),
                        cpuMedian, cpuLeast, 0.95, true};
                }
            }
            // These targets hold at 4096 bytes alone, so they stand outside the block size loop
            // and are added once for each window and source.
            const bool olderTargets = tool == Tool::WindowOffscreen || tool == Tool::WindowXcb;
            if (olderTargets && hasSamples(report, source, 4096, tool)
                && hasSamples(report, source, 4096, Tool::Ddrescue)) {
                const auto [median, best]
                    = ratios(report, source, 4096, tool, Tool::Ddrescue, Figure::Copy);
                verdicts << Verdict {
                    QStringLiteral("%1 %2 4 KiB ours/ddrescue").arg(source.label, toolName(tool)),
                    median, best, 1.5, true};
                // The condition above asks for plain ddrescue only. If the copies with a mapfile
                // are missing, this verdict is still listed, as "not measured".
                const auto [medianSynced, bestSynced] = ratios(
                    report, source, 4096, tool, Tool::DdrescueMapfile, Figure::CopyAndFsync);
                verdicts << Verdict {QStringLiteral("%1 %2 4 KiB ours+fsync/ddrescue+mapfile")
                                         .arg(source.label, toolName(tool)),
                    medianSynced, bestSynced, 1.5, true};
            }
        }
    }
    // Memory: the growth from the smallest to the largest source, same block size and platform.
    for (const MemorySample& large : report.memory) {
        // Each sample is paired with each strictly larger one of the same tool and block size, so
        // three source sizes give three verdicts. The strict comparison also keeps a sample from
        // being paired with itself.
        for (const MemorySample& small : report.memory) {
            if (small.tool != large.tool || small.blockSize != large.blockSize
                || small.sourceSize >= large.sourceSize)
                continue;
            // The peaks are in KiB and the target in decimal megabytes: a growth of 4096 KiB is
            // 4096 * 1024 / 10^6 = 4.194 MB, within the limit of 5. This is an upper limit, hence
            // atLeast is false, and there is no fastest copy to compare.
            verdicts << Verdict {QStringLiteral("memory growth %1 MiB -> %2 MiB %3 %4 (MB)")
                                     .arg(small.sourceSize >> 20)
                                     .arg(large.sourceSize >> 20)
                                     .arg(toolName(large.tool), blockLabel(large.blockSize)),
                static_cast<double>(large.peakKib - small.peakKib) * 1024 / megabyte, std::nullopt,
                5.0, false};
        }
    }
    if (verdicts.isEmpty())
        return;
    out() << "\n== Targets (median ratio; in brackets the ratio of the fastest copies of each)\n";
    for (const Verdict& verdict : verdicts) {
        // The unrounded value is compared. A ratio of 0.9996 against 1.00 is printed as 1.000 and
        // is still NOT MET.
        const QString met = !verdict.value ? QStringLiteral("not measured")
            : (verdict.atLeast ? *verdict.value >= verdict.target
                               : *verdict.value <= verdict.target)
            ? QStringLiteral("met")
            : QStringLiteral("NOT MET");
        // The blank for a missing best is eight characters, as long as " (0.950)", so the target
        // column stays in line.
        out() << left(verdict.what, 58) << cell(verdict.value, 3)
              << (verdict.best ? QStringLiteral(" (%1)").arg(*verdict.best, 0, 'f', 3)
                               : QStringLiteral("        "))
              << (verdict.atLeast ? "  >= " : "  <= ") << QString::number(verdict.target, 'f', 2)
              << "  " << met << "\n";
    }
}

// Prints the raw figures behind the medians, so that an outlier or a failed round can be seen.
void printSamples(const Report& report)
{
    out() << "\n== Every copy, round by round: copy+fsync seconds/CPU seconds of the copy+fsync\n";
    for (const Source& source : report.sources) {
        for (int blockSize : report.blockSizes) {
            for (Tool tool : report.tools) {
                const QList<Sample> samples = report.samples.value({source.label, blockSize, tool});
                // Only combinations without any sample are skipped. Where all copies failed the
                // row remains, unlike in the throughput table.
                if (samples.isEmpty())
                    continue;
                out() << left(source.label, 9) << left(blockLabel(blockSize), 9)
                      << left(toolName(tool), 15);
                for (const Sample& sample : samples) {
                    // A failed copy keeps its place in the row, so the entries after it do not
                    // move up.
                    if (!sample.ran) {
                        out() << "  failed";
                        continue;
                    }
                    // An entry reads like 1.234+0.100/0.500+0.010: copy and fsync seconds, then
                    // the CPU seconds of each. A part after a plus is left out when its figure is
                    // negative, so a missing fsync is not shown as zero.
                    out() << "  " << QString::number(sample.seconds, 'f', 3);
                    if (sample.fsyncSeconds >= 0)
                        out() << "+" << QString::number(sample.fsyncSeconds, 'f', 3);
                    out() << "/"
                          << QString::number(sample.userSeconds + sample.systemSeconds, 'f', 3);
                    if (sample.fsyncCpuSeconds >= 0)
                        out() << "+" << QString::number(sample.fsyncCpuSeconds, 'f', 3);
                }
                out() << "\n";
            }
        }
    }
}

} // namespace

// The label used in the table rows and the verdicts. The tool columns are 15 wide, and a longer
// name moves the rest of its row.
QString toolName(Tool tool)
{
    switch (tool) {
    case Tool::WindowOffscreen:
        return QStringLiteral("ours-offscreen");
    case Tool::WindowXcb:
        return QStringLiteral("ours-xcb");
    case Tool::WindowOffscreenNoMap:
        return QStringLiteral("ours-off-nomap");
    case Tool::WindowXcbNoMap:
        return QStringLiteral("ours-xcb-nomap");
    case Tool::WindowOffscreenPread:
        return QStringLiteral("ours-off-pread");
    case Tool::NoWindow:
        return QStringLiteral("ours-nowindow");
    case Tool::NoWindowPread:
        return QStringLiteral("ours-nowin-pread");
    case Tool::Dd:
        return QStringLiteral("dd");
    case Tool::Ddrescue:
        return QStringLiteral("ddrescue");
    case Tool::DdrescueMapfile:
        return QStringLiteral("ddrescue+map");
    }
    // Reached only by a value outside the listed tools. With no default in the switch, compilers
    // can warn when a new tool is not given a name.
    return {};
}

// The tools are listed by hand here and in the three tests below, so a new tool answers false in
// each until it is added.
bool isWindow(Tool tool)
{
    return tool == Tool::WindowOffscreen || tool == Tool::WindowXcb
        || tool == Tool::WindowOffscreenNoMap || tool == Tool::WindowXcbNoMap
        || tool == Tool::WindowOffscreenPread;
}

bool isXcb(Tool tool)
{
    return tool == Tool::WindowXcb || tool == Tool::WindowXcbNoMap;
}

// The windows of isWindow without the two that hide their map.
bool showsMap(Tool tool)
{
    return tool == Tool::WindowOffscreen || tool == Tool::WindowXcb
        || tool == Tool::WindowOffscreenPread;
}

// Decides which tools are measured against the peers and given targets. The two windows without a
// map answer false although their names begin with "ours": they serve as references for the map
// view's cost.
bool isOurs(Tool tool)
{
    return tool == Tool::WindowOffscreen || tool == Tool::WindowXcb
        || tool == Tool::WindowOffscreenPread || tool == Tool::NoWindow
        || tool == Tool::NoWindowPread;
}

// Takes the largest unit that divides the size exactly, so no label is rounded: 1048576 gives "1
// MiB", 65536 "64 KiB", and 1536 stays "1536 B". The test for MiB must come first, since its
// multiples are multiples of 1024 too.
QString blockLabel(int blockSize)
{
    if (blockSize % (1 << 20) == 0)
        return QString::number(blockSize >> 20) + QStringLiteral(" MiB");
    if (blockSize % 1024 == 0)
        return QString::number(blockSize >> 10) + QStringLiteral(" KiB");
    return QString::number(blockSize) + QStringLiteral(" B");
}

// The header is printed as it comes, with no line break added; the sections that follow begin with
// their own.
void printReport(const Report& report)
{
    out() << report.header;
    for (const Source& source : report.sources) {
        printThroughput(report, source);
        printRatios(report, source);
        printMapViewCost(report, source);
        printRecovery(report, source);
    }
    printMemory(report);
    printTargets(report);
    printSamples(report);
    if (!report.notes.isEmpty()) {
        out() << "\n== Notes\n";
        for (const QString& note : report.notes)
            out() << "- " << note << "\n";
    }
    // Without this the end of the report could stay in the buffer until the static stream is
    // destroyed at exit, and be lost if the process ends abruptly.
    out().flush();
}
