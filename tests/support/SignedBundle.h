#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// An application bundle made for a test: the executable inside it and the bundle folder.
struct SignedBundle {
    QString bundlePath;
    QString executablePath;
};

// Files copied into a bundle besides the program: (source path, path inside the bundle).
using BundleFiles = std::vector<std::pair<QString, QString>>;

// Lays out <folder>/<name>.app/Contents/{MacOS/<file name of executable>, Info.plist,
// Resources/trust-anchor.pem} and the `extra` files, and signs the bundle as `identifier` with the
// build's signing identity, so the copied program passes the checks the service and the application
// make of each other. Nullopt, with the reason in `error`, when any step fails.
std::optional<SignedBundle> makeSignedBundle(const QString& folder, const QString& executable, const QString& name,
                                             const QString& identifier, QString* error = nullptr,
                                             const BundleFiles& extra = {});

// The identifier the service asks of the application.
QString applicationIdentifier();

// Whether the running test program is a copy inside a bundle (see below).
bool runsFromBundle();
// For tests that must talk to the service as its client: copies the running test program into a
// bundle under `folder` signed as the application, runs the current test there (as its only test)
// and reports the outcome as the current test's: its output, a failure, a skip or a pass. The
// run is stopped after `timeoutMs`.
void runCurrentTestInSignedBundle(const QString& folder, int timeoutMs);

} // namespace testsupport
