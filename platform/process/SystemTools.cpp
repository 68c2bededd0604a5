#include "platform/process/SystemTools.h"

#include "platform/paths/Paths.h"

#include <QFileInfo>

#include <string_view>

namespace platform {

namespace {

// Builds for a system install run the installed stand-ins, whatever the environment says.
constexpr bool kSimulatedMachine = std::string_view(BRX_DEFAULT_SERVICE_MANAGER) == "simulated";

} // namespace

QString simulatedToolsDir() {
    const QString root = paths::root();
    return root.isEmpty() ? QString() : root + QStringLiteral("/system/usr/bin");
}

QString systemToolPath(const QString& macPath) {
    // Only the file name picks the stand-in; the stand-ins folder is fixed at build time.
    const QString name = QFileInfo(macPath).fileName();
    if (name.isEmpty())
        return {};
    // A simulated machine's root (BRX_ROOT) may carry its own copy of the stand-ins: a test that
    // runs a program as another user puts them there, where that user can reach them when the
    // build folder lies inside a private one.
    if (kSimulatedMachine && !paths::root().isEmpty()) {
        const QString copy = simulatedToolsDir() + QLatin1Char('/') + name;
        if (QFileInfo(copy).isExecutable())
            return copy;
    }
    return QStringLiteral(BRX_STANDIN_BIN_DIR) + QLatin1Char('/') + name;
}

} // namespace platform
