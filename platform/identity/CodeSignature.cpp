#include "platform/identity/CodeSignature.h"

namespace platform::identity {

struct TrustAnchor::Data {};

TrustAnchor::TrustAnchor() = default;
TrustAnchor::~TrustAnchor() = default;
TrustAnchor::TrustAnchor(const TrustAnchor&) = default;
TrustAnchor& TrustAnchor::operator=(const TrustAnchor&) = default;

std::optional<TrustAnchor> TrustAnchor::fromFile(const QString&, QString*) {
    return std::nullopt;
}
std::optional<TrustAnchor> TrustAnchor::fromPem(const QByteArray&, QString*) {
    return std::nullopt;
}
QString TrustAnchor::installedPath() {
    return {};
}
std::optional<TrustAnchor> TrustAnchor::installed(QString*) {
    return std::nullopt;
}
bool TrustAnchor::isNull() const {
    return !data_;
}

SignatureCheck checkStaticCode(const QString&, CodeKind, const Requirement&, const TrustAnchor&) {
    return {};
}
std::optional<QString> enclosingBundle(const QString&) {
    return std::nullopt;
}
QString detachedSignaturePath(const QString& executablePath) {
    return executablePath + QStringLiteral(".codesig");
}
QString bundleSignatureDir(const QString& bundlePath) {
    return bundlePath + QStringLiteral("/Contents/_CodeSignature");
}

} // namespace platform::identity
