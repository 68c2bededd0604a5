#include "platform/identity/StaticCode.h"

#include <QCoreApplication>
#include <QDir>

namespace platform::identity {

std::optional<QString> enclosingBundle(const QString& executablePath) {
    QString current = QDir::cleanPath(executablePath);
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
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/trust-anchor.pem"));
}

} // namespace platform::identity
