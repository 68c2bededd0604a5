/*
 * Reads a bundle's entitlements, but only once its signature has passed the given verifier. The
 * path runs from the executable to its enclosing bundle, the identifier in Info.plist, the
 * signature check and at last the property list; currentEntitlements takes the same path with a
 * verifier built on the installed trust anchor.
 */
#include "platform/identity/Entitlements.h"

#include "platform/identity/CodeSignature.h"
#include "platform/log/Logger.h"
#include "platform/servicemanagement/PropertyList.h"

#include <QFile>

namespace platform::identity {

std::optional<QVariantMap> bundleEntitlements(const QString& executablePath, const CodeVerifier& verifier) {
    const std::optional<QString> bundle = enclosingBundle(executablePath);
    if (!bundle)
        return std::nullopt;
    const auto info = servicemanagement::readPropertyList(*bundle + QStringLiteral("/Contents/Info.plist"));
    // An unreadable Info.plist and a missing identifier both give an empty string, so one test
    // below refuses both before anything is verified.
    const QString identifier = info ? info->value(QStringLiteral("CFBundleIdentifier")).toString() : QString();
    if (identifier.isEmpty())
        return std::nullopt;
    const SignatureCheck check = verifier.check(*bundle, CodeKind::Bundle, Requirement::forIdentifier(identifier));
    if (!check.ok()) {
        static const platform::Logger log(QStringLiteral("Entitlements"));
        log.error(QStringLiteral("The bundle's signature does not check (status %1: %2); it has no entitlements")
                      .arg(check.statusCode())
                      .arg(check.detail));
        return std::nullopt;
    }
    const QString path = *bundle + QLatin1Char('/') + kEntitlementsFile;
    // An empty map means the signature checked but nothing is stated, which callers can tell from
    // nullopt.
    if (!QFile::exists(path))
        return QVariantMap{};
    return servicemanagement::readPropertyList(path);
}

std::optional<QVariantMap> currentEntitlements(const QString& programPath) {
    const std::optional<TrustAnchor> anchor = TrustAnchor::installed();
    if (!anchor)
        return std::nullopt;
    return bundleEntitlements(programPath, InProcessVerifier(*anchor));
}

} // namespace platform::identity
