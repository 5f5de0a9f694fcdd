/*
 * Words a rescue's snapshot as one status line: line() opens with stageName()'s words, adds the
 * share and byte counts, and ends with the pace when there is one.
 */
#include "status_text.h"

#include "regional_formats.h"
#include "run_log.h"

namespace status_text {

QString stageName(RescueStage stage, int pass, int retries)
{
    switch (stage) {
    case RescueStage::blockPass:
        return QStringLiteral("Copying");
    case RescueStage::done:
        return QStringLiteral("Done");
    default:
        return run_log::stageName(stage, pass, retries);
    }
}

QString line(const RescueSnapshot& now, std::int64_t sourceSize, int retries, const QString& pace,
    const RegionalFormats& formats)
{
    // A source of size 0 has nothing to rescue and counts as 100%, which also avoids dividing by
    // zero; 1,024 of 4,096 bytes gives 25.
    const double share = sourceSize > 0
        ? 100.0 * static_cast<double>(now.rescuedBytes) / static_cast<double>(sourceSize)
        : 100.0;
    QString text = stageName(now.stage, now.pass, retries) + QStringLiteral("  ")
        + formats.fixed(share, 1, 2) + QStringLiteral("%  rescued ")
        + formats.grouped(now.rescuedBytes) + QStringLiteral(" bytes, unreadable ")
        + formats.grouped(now.unreadableBytes) + QStringLiteral(" bytes");
    if (!pace.isEmpty())
        text += QStringLiteral(", ") + pace;
    return text;
}

} // namespace status_text
