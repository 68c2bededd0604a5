#include "platform/process/SystemTools.h"

#include <QFileInfo>

namespace platform {

QString systemToolPath(const QString& macPath) {
    // Only the file name picks the stand-in; the stand-ins folder is fixed at build time.
    const QString name = QFileInfo(macPath).fileName();
    if (name.isEmpty())
        return {};
    return QStringLiteral(BRX_STANDIN_BIN_DIR) + QLatin1Char('/') + name;
}

} // namespace platform
