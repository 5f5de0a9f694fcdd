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

QString line(const RescueSnapshot& now, std::int64_t sourceSize, int retries,
    std::optional<double> bytesPerSecond, std::optional<std::chrono::seconds> timeLeft,
    std::optional<std::chrono::steady_clock::duration> waited, const RegionalFormats& formats)
{
    const double share = sourceSize > 0
        ? 100.0 * static_cast<double>(now.rescuedBytes) / static_cast<double>(sourceSize)
        : 100.0;
    QString text = stageName(now.stage, now.pass, retries) + QStringLiteral("  ")
        + formats.fixed(share, 1, 2) + QStringLiteral("%  rescued ")
        + formats.grouped(now.rescuedBytes) + QStringLiteral(" bytes, unreadable ")
        + formats.grouped(now.unreadableBytes) + QStringLiteral(" bytes");
    QString pace = waited ? run_log::waitingForSource(*waited, now.position, formats)
                          : run_log::rateAndTimeLeft(bytesPerSecond, timeLeft, formats);
    const auto sinceGood = std::chrono::steady_clock::now() - now.lastGoodRead;
    if (waited && sinceGood > std::chrono::seconds(10))
        pace += QStringLiteral(", ") + run_log::sinceGoodRead(sinceGood);
    if (!pace.isEmpty())
        text += QStringLiteral(", ") + pace;
    return text;
}

} // namespace status_text
