#pragma once

#include <QString>

// Replies the service's components share.
namespace service_text {

inline const QString kNotAvailable = QStringLiteral("Not available in this version of the service");
inline const QString kUnauthorizedClient = QStringLiteral("Unauthorized client");
inline const QString kRateLimited = QStringLiteral("Rate limited — called too soon");

} // namespace service_text
