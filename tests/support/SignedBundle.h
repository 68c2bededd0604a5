#pragma once

#include <QString>

#include <optional>

namespace testsupport {

// An application bundle made for a test: the executable inside it and the bundle folder.
struct SignedBundle {
    QString bundlePath;
    QString executablePath;
};

// Lays out <folder>/<name>.app/Contents/{MacOS/<file name of executable>, Info.plist,
// Resources/trust-anchor.pem} and signs the bundle as `identifier` with the build's signing
// identity, so the copied program passes the checks the service and the application make of each
// other. Nullopt, with the reason in `error`, when any step fails.
std::optional<SignedBundle> makeSignedBundle(const QString& folder, const QString& executable, const QString& name,
                                             const QString& identifier, QString* error = nullptr);

// The identifier the service asks of the application.
QString applicationIdentifier();

} // namespace testsupport
