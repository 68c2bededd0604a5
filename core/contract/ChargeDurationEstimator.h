#pragma once

#include "core/contract/CalibrationPhase.h"

#include <QtGlobal>

#include <optional>
#include <vector>

// Minutes needed to charge to a target, from the recent charge samples or the system's own
// time-to-full. Used for the calibration progress and the travel charge plans.
class ChargeDurationEstimator {
public:
    // What a caller gets when no sound estimate can be made: three hours.
    static constexpr qint64 kFallbackMinutes = 180;

    // `timeToFull` is the system's estimate in minutes (0, -1 or 65535 when it has none); it is
    // trusted only for a charge to 99 % or more. `slopeData` is in time order.
    static qint64 estimateMinutes(double from, double to, qint64 timeToFull, const std::vector<SlopePoint>& slopeData);

private:
    // Percentage points per minute between the first and the last sample; nothing without a
    // positive time span.
    static std::optional<double> computeVelocity(const std::vector<SlopePoint>& slopeData);
};
