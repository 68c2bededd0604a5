#pragma once

#include <QString>

// Replies the service's components share.
namespace service_text {

inline const QString kNotAvailable = QStringLiteral("Not available in this version of the service");
inline const QString kUnauthorizedClient = QStringLiteral("Unauthorized client");
// The reply of a command called again within its rate limit; the log line says which method.
inline const QString kRateLimited = QStringLiteral("Rate limited");
inline const QString kCalibrationRateLimited = QStringLiteral("Rate limited — calibration started too recently");

// The refusal of a call within its method's rate limit.
inline const QString& rateLimited(const QString& method) {
    return method == u"startCalibration" ? kCalibrationRateLimited : kRateLimited;
}

} // namespace service_text
