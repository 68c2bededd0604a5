#include "core/contract/ChargeDurationEstimator.h"

#include <chrono>
#include <cmath>

namespace {
// A charge that would take a day or more is no estimate at all.
constexpr double kLongestMinutes = 1440;
} // namespace

qint64 ChargeDurationEstimator::estimateMinutes(double from, double to, qint64 timeToFull,
                                                const std::vector<SlopePoint>& slopeData) {
    if (timeToFull >= 1 && timeToFull <= 65534 && to >= 99)
        return timeToFull;
    const std::optional<double> velocity = computeVelocity(slopeData);
    if (!velocity)
        return kFallbackMinutes;
    if (to - from <= 0)
        return 0;
    const double minutes = (to - from) / *velocity;
    // Also catches a flat or falling charge (zero or negative rate) and a rate that is not a number.
    if (!(minutes > 0 && minutes < kLongestMinutes))
        return kFallbackMinutes;
    return static_cast<qint64>(std::ceil(minutes));
}

std::optional<double> ChargeDurationEstimator::computeVelocity(const std::vector<SlopePoint>& slopeData) {
    if (slopeData.size() < 2)
        return std::nullopt;
    const SlopePoint& first = slopeData.front();
    const SlopePoint& last = slopeData.back();
    const double spanMinutes = std::chrono::duration<double, std::ratio<60>>(last.timestamp - first.timestamp).count();
    if (!(spanMinutes > 0))
        return std::nullopt;
    return (last.soc - first.soc) / spanMinutes;
}
