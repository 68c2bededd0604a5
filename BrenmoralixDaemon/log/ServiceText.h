#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>

#include <algorithm>
#include <chrono>

// Replies the service's components share.
namespace service_text {

inline const QString kNotAvailable = QStringLiteral("Not available in this version of the service");
inline const QString kUnauthorizedClient = QStringLiteral("Unauthorized client");
// The reply of a command called again within its rate limit; the log line says which method.
inline const QString kRateLimited = QStringLiteral("Rate limited");
inline const QString kCalibrationRateLimited = QStringLiteral("Rate limited — calibration started too recently");

// The refusal of a call within its method's rate limit, and when the caller may try again (whole
// seconds, rounded up; whole minutes from two minutes on): "Rate limited — try again in 8 s".
inline QString rateLimited(const QString& method, platform::Duration retryAfter) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(retryAfter).count();
    const QString when = seconds < 120 ? QStringLiteral("%1 s").arg(std::max<qint64>(seconds, 1))
                                       : QStringLiteral("%1 min").arg((seconds + 59) / 60);
    return (method == u"startCalibration" ? kCalibrationRateLimited : kRateLimited) +
           (method == u"startCalibration" ? QStringLiteral("; try again in %1") : QStringLiteral(" — try again in %1"))
               .arg(when);
}

} // namespace service_text
