#include "report.h"

#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

constexpr double megabyte = 1e6;
constexpr int fieldWidth = 10;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

std::optional<double> median(QList<double> values)
{
    if (values.isEmpty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

enum class Statistic { Median, Best };

// Median (or shortest) seconds of a tool's copies; withFsync adds the fsync to each.
std::optional<double> seconds(const Report& report, const Source& source, int blockSize, Tool tool,
    bool withFsync, Statistic statistic)
{
    QList<double> times;
    for (const Sample& sample : report.samples.value({source.label, blockSize, tool})) {
        if (!sample.ran)
            continue;
        if (withFsync && sample.fsyncSeconds < 0)
            continue;
        times << sample.seconds + (withFsync ? sample.fsyncSeconds : 0);
    }
    if (statistic == Statistic::Best)
        return times.isEmpty()
            ? std::nullopt
            : std::optional<double>(*std::min_element(times.begin(), times.end()));
    return median(times);
}

std::optional<double> megabytesPerSecond(const Report& report, const Source& source, int blockSize,
    Tool tool, bool withFsync = false, Statistic statistic = Statistic::Median)
{
    const auto time = seconds(report, source, blockSize, tool, withFsync, statistic);
    if (!time || *time <= 0)
        return std::nullopt;
    return static_cast<double>(source.size) / *time / megabyte;
}

QString cell(std::optional<double> value, int decimals)
{
    return value ? QString::number(*value, 'f', decimals).rightJustified(fieldWidth)
                 : QStringLiteral("-").rightJustified(fieldWidth);
}

std::optional<double> ratio(std::optional<double> ours, std::optional<double> peer)
{
    if (!ours || !peer || *peer <= 0)
        return std::nullopt;
    return *ours / *peer;
}

QString left(const QString& text, int width)
{
    return text.leftJustified(width);
}

bool has(const Report& report, Tool tool)
{
    return report.tools.contains(tool);
}

void printThroughput(const Report& report, const Source& source)
{
    out() << "\n== " << source.description << "\n";
    out() << "   MB/s (10^6 bytes/s), medians of " << report.rounds << " rounds; the copy alone\n";
    out() << left(QStringLiteral("block"), 9);
    for (const QString& title : {QStringLiteral("ours-off"), QStringLiteral("ours-xcb"),
             QStringLiteral("dd"), QStringLiteral("ddrescue"), QStringLiteral("off/dd"),
             QStringLiteral("xcb/dd"), QStringLiteral("off/ddr"), QStringLiteral("xcb/ddr")})
        out() << title.rightJustified(fieldWidth);
    out() << "\n";
    for (int blockSize : report.blockSizes) {
        const auto off = megabytesPerSecond(report, source, blockSize, Tool::WindowOffscreen);
        const auto xcb = megabytesPerSecond(report, source, blockSize, Tool::WindowXcb);
        const auto dd = megabytesPerSecond(report, source, blockSize, Tool::Dd);
        const auto ddrescue = megabytesPerSecond(report, source, blockSize, Tool::Ddrescue);
        out() << left(blockLabel(blockSize), 9) << cell(off, 1) << cell(xcb, 1) << cell(dd, 1)
              << cell(ddrescue, 1) << cell(ratio(off, dd), 3) << cell(ratio(xcb, dd), 3)
              << cell(ratio(off, ddrescue), 3) << cell(ratio(xcb, ddrescue), 3) << "\n";
    }
    out() << "   with fsync: each copy followed by an fsync of it (ddrescue with a mapfile fsyncs "
             "the copy "
             "and the mapfile itself)\n";
    out() << left(QStringLiteral("block"), 9);
    for (const QString& title :
        {QStringLiteral("ours-off"), QStringLiteral("ours-xcb"), QStringLiteral("dd"),
            QStringLiteral("ddrescue"), QStringLiteral("ddr+map"), QStringLiteral("off/dd"),
            QStringLiteral("xcb/dd"), QStringLiteral("off/ddr+m"), QStringLiteral("xcb/ddr+m")})
        out() << title.rightJustified(fieldWidth);
    out() << "\n";
    for (int blockSize : report.blockSizes) {
        const auto off = megabytesPerSecond(report, source, blockSize, Tool::WindowOffscreen, true);
        const auto xcb = megabytesPerSecond(report, source, blockSize, Tool::WindowXcb, true);
        const auto dd = megabytesPerSecond(report, source, blockSize, Tool::Dd, true);
        const auto ddrescue = megabytesPerSecond(report, source, blockSize, Tool::Ddrescue, true);
        const auto mapfile
            = megabytesPerSecond(report, source, blockSize, Tool::DdrescueMapfile, true);
        out() << left(blockLabel(blockSize), 9) << cell(off, 1) << cell(xcb, 1) << cell(dd, 1)
              << cell(ddrescue, 1) << cell(mapfile, 1) << cell(ratio(off, dd), 3)
              << cell(ratio(xcb, dd), 3) << cell(ratio(off, mapfile), 3)
              << cell(ratio(xcb, mapfile), 3) << "\n";
    }
}

QString range(std::int64_t low, std::int64_t high)
{
    return low == high ? QString::number(low)
                       : QString::number(low) + QLatin1Char('-') + QString::number(high);
}

void printRecovery(const Report& report, const Source& source)
{
    out() << "\n   What each copy holds of " << source.label << " (truth: " << source.readableBytes
          << " readable bytes of " << source.size << "; min-max over the rounds)\n";
    out() << left(QStringLiteral("block"), 9) << left(QStringLiteral("tool"), 14)
          << QStringLiteral("recovered").rightJustified(19)
          << QStringLiteral("of truth").rightJustified(9) << "  "
          << left(QStringLiteral("readable blocks at own offset"), 30)
          << QStringLiteral("copy size").rightJustified(19) << "\n";
    for (int blockSize : report.blockSizes) {
        for (Tool tool : report.tools) {
            const QList<Sample> samples = report.samples.value({source.label, blockSize, tool});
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
                readableBlocks = check.readableBlocks;
                minSize = minSize < 0 ? check.copySize : std::min(minSize, check.copySize);
                maxSize = std::max(maxSize, check.copySize);
                stray = std::max(stray, check.strayBytes);
            }
            if (minRecovered < 0)
                continue;
            const double share = source.readableBytes > 0 ? 100.0
                    * static_cast<double>(minRecovered) / static_cast<double>(source.readableBytes)
                                                          : 0;
            const QString atOffset
                = (minAtOffset == readableBlocks ? QStringLiteral("yes ") : QStringLiteral("NO  "))
                + QString::number(minAtOffset) + QLatin1Char('/') + QString::number(readableBlocks);
            QString size = range(minSize, maxSize);
            if (stray > 0)
                size += QStringLiteral(" (%1 stray bytes)").arg(stray);
            out() << left(blockLabel(blockSize), 9) << left(toolName(tool), 14)
                  << range(minRecovered, maxRecovered).rightJustified(19)
                  << (QString::number(share, 'f', 2) + QLatin1Char('%')).rightJustified(9) << "  "
                  << left(atOffset, 30) << size.rightJustified(19) << "\n";
        }
    }
}

void printMemory(const Report& report)
{
    if (report.memory.isEmpty())
        return;
    out() << "\n== Peak resident memory of a copy through the window (VmHWM of its process, KiB)\n";
    out() << left(QStringLiteral("source"), 10) << left(QStringLiteral("block"), 9)
          << left(QStringLiteral("platform"), 14)
          << QStringLiteral("window shown").rightJustified(14)
          << QStringLiteral("after copy").rightJustified(12) << "\n";
    for (const MemorySample& sample : report.memory) {
        out() << left(QString::number(sample.sourceSize >> 20) + QStringLiteral(" MiB"), 10)
              << left(blockLabel(sample.blockSize), 9) << left(toolName(sample.tool), 14)
              << QString::number(sample.peakKibBeforeClick).rightJustified(14)
              << QString::number(sample.peakKib).rightJustified(12) << "\n";
    }
}

struct Verdict
{
    QString what;
    std::optional<double> value;
    std::optional<double> best; // the same ratio between the fastest copies
    double target;
    bool atLeast; // true: value ≥ target; false: value ≤ target
};

// The ratio of ours to a peer's MB/s, by medians and by the fastest copies.
std::pair<std::optional<double>, std::optional<double>> ratios(
    const Report& report, const Source& source, int blockSize, Tool ours, Tool peer, bool withFsync)
{
    return {ratio(megabytesPerSecond(report, source, blockSize, ours, withFsync),
                megabytesPerSecond(report, source, blockSize, peer, withFsync)),
        ratio(megabytesPerSecond(report, source, blockSize, ours, withFsync, Statistic::Best),
            megabytesPerSecond(report, source, blockSize, peer, withFsync, Statistic::Best))};
}

void printTargets(const Report& report)
{
    QList<Verdict> verdicts;
    for (const Source& source : report.sources) {
        for (Tool tool : {Tool::WindowOffscreen, Tool::WindowXcb}) {
            if (!has(report, tool))
                continue;
            for (int blockSize : report.blockSizes) {
                const double target = blockSize >= 64 * 1024 ? 0.95 : blockSize == 4096 ? 0.90 : 0;
                if (target == 0)
                    continue;
                const auto [median, best]
                    = ratios(report, source, blockSize, tool, Tool::Dd, false);
                verdicts << Verdict {QStringLiteral("%1 %2 %3 ours/dd")
                                         .arg(source.label, toolName(tool), blockLabel(blockSize)),
                    median, best, target, true};
            }
            if (report.blockSizes.contains(4096)) {
                const auto [median, best]
                    = ratios(report, source, 4096, tool, Tool::Ddrescue, false);
                verdicts << Verdict {
                    QStringLiteral("%1 %2 4 KiB ours/ddrescue").arg(source.label, toolName(tool)),
                    median, best, 1.5, true};
                const auto [medianSynced, bestSynced]
                    = ratios(report, source, 4096, tool, Tool::DdrescueMapfile, true);
                verdicts << Verdict {QStringLiteral("%1 %2 4 KiB ours+fsync/ddrescue+mapfile")
                                         .arg(source.label, toolName(tool)),
                    medianSynced, bestSynced, 1.5, true};
            }
        }
    }
    // Memory: the growth from the smallest to the largest source, same block size and platform.
    for (const MemorySample& large : report.memory) {
        for (const MemorySample& small : report.memory) {
            if (small.tool != large.tool || small.blockSize != large.blockSize
                || small.sourceSize >= large.sourceSize)
                continue;
            verdicts << Verdict {QStringLiteral("memory growth %1 MiB -> %2 MiB %3 %4 (MB)")
                                     .arg(small.sourceSize >> 20)
                                     .arg(large.sourceSize >> 20)
                                     .arg(toolName(large.tool), blockLabel(large.blockSize)),
                static_cast<double>(large.peakKib - small.peakKib) * 1024 / megabyte, std::nullopt,
                5.0, false};
        }
    }
    out() << "\n== Targets (median ratio; in brackets the ratio of the fastest copies of each)\n";
    for (const Verdict& verdict : verdicts) {
        const QString met = !verdict.value ? QStringLiteral("not measured")
            : (verdict.atLeast ? *verdict.value >= verdict.target
                               : *verdict.value <= verdict.target)
            ? QStringLiteral("met")
            : QStringLiteral("NOT MET");
        out() << left(verdict.what, 58) << cell(verdict.value, 3)
              << (verdict.best ? QStringLiteral(" (%1)").arg(*verdict.best, 0, 'f', 3)
                               : QStringLiteral("        "))
              << (verdict.atLeast ? "  >= " : "  <= ") << QString::number(verdict.target, 'f', 2)
              << "  " << met << "\n";
    }
}

void printSamples(const Report& report)
{
    out() << "\n== Every copy's seconds, round by round: copy+fsync\n";
    for (const Source& source : report.sources) {
        for (int blockSize : report.blockSizes) {
            for (Tool tool : report.tools) {
                const QList<Sample> samples = report.samples.value({source.label, blockSize, tool});
                if (samples.isEmpty())
                    continue;
                out() << left(source.label, 9) << left(blockLabel(blockSize), 9)
                      << left(toolName(tool), 14);
                for (const Sample& sample : samples) {
                    if (!sample.ran) {
                        out() << "  failed";
                        continue;
                    }
                    out() << "  " << QString::number(sample.seconds, 'f', 3);
                    if (sample.fsyncSeconds >= 0)
                        out() << "+" << QString::number(sample.fsyncSeconds, 'f', 3);
                }
                out() << "\n";
            }
        }
    }
}

} // namespace

QString toolName(Tool tool)
{
    switch (tool) {
    case Tool::WindowOffscreen:
        return QStringLiteral("ours-offscreen");
    case Tool::WindowXcb:
        return QStringLiteral("ours-xcb");
    case Tool::Dd:
        return QStringLiteral("dd");
    case Tool::Ddrescue:
        return QStringLiteral("ddrescue");
    case Tool::DdrescueMapfile:
        return QStringLiteral("ddrescue+map");
    }
    return {};
}

bool isWindow(Tool tool)
{
    return tool == Tool::WindowOffscreen || tool == Tool::WindowXcb;
}

QString blockLabel(int blockSize)
{
    if (blockSize % (1 << 20) == 0)
        return QString::number(blockSize >> 20) + QStringLiteral(" MiB");
    if (blockSize % 1024 == 0)
        return QString::number(blockSize >> 10) + QStringLiteral(" KiB");
    return QString::number(blockSize) + QStringLiteral(" B");
}

void printReport(const Report& report)
{
    out() << report.header;
    for (const Source& source : report.sources) {
        printThroughput(report, source);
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
    out().flush();
}
