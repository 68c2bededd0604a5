/*
 * Opens code by path and hands it to the verifier's checkCode(), and derives bundle, signature and
 * anchor paths as text, without checking that they exist.
 */
#include "platform/identity/StaticCode.h"

#include "platform/identity/PinnedCode.h"

#include <QCoreApplication>
#include <QDir>

namespace platform::identity {

SignatureCheck CodeVerifier::check(const QString& path, CodeKind kind, const Requirement& requirement) const {
    QString error;
    const std::optional<PinnedCode> code = PinnedCode::open(path, kind, &error);
    if (!code) {
        // Code that cannot be opened is reported as NotSigned with the reason open() gave, and
        // checkCode() is not called.
        SignatureCheck check;
        check.status = SignatureStatus::NotSigned;
        check.detail = error;
        return check;
    }
    return checkCode(*code, requirement);
}

std::optional<QString> enclosingBundle(const QString& executablePath) {
    QString current = QDir::cleanPath(executablePath);
    // For "/opt/A.app/Contents/MacOS/a" three components are cut before "/opt/A.app" is returned;
    // with nested bundles the innermost wins.
    while (!current.isEmpty() && current != QStringLiteral("/")) {
        if (current.endsWith(QStringLiteral(".app")))
            return current;
        const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        current = slash == 0 ? QStringLiteral("/") : current.left(slash);
    }
    return std::nullopt;
}

QString detachedSignaturePath(const QString& executablePath) {
    return executablePath + QStringLiteral(".codesig");
}

QString bundleSignatureDir(const QString& bundlePath) {
    return bundlePath + QStringLiteral("/Contents/_CodeSignature");
}

QString installedTrustAnchorPath() {
    // cleanPath() folds the ".." as text: "Contents/MacOS/../Resources" becomes
    // "Contents/Resources".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/trust-anchor.pem"));
}

} // namespace platform::identity
