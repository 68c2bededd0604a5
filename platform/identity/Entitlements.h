#pragma once

#include "platform/identity/StaticCode.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace platform::identity {

// Where a bundle states its entitlements: a property list inside Contents, so the bundle's
// signature covers it.
inline constexpr QLatin1StringView kEntitlementsFile{"Contents/Resources/Brenmoralix.entitlements"};

// The entitlements of the bundle that encloses `executablePath`, read only when the bundle's
// signature checks under `verifier` for the bundle's own identifier: an altered or unsigned bundle
// has none. Nothing when no bundle encloses the executable or its signature fails; an empty map
// when a signed bundle states none.
std::optional<QVariantMap> bundleEntitlements(const QString& executablePath, const CodeVerifier& verifier);

// The running program's entitlements, checked against the trust anchor installed with it. Its path
// is given (QCoreApplication::applicationFilePath(), read on the main thread), so that the check
// may run on another thread.
std::optional<QVariantMap> currentEntitlements(const QString& programPath);

} // namespace platform::identity
