#include "core/contract/BrenmoralixProtocol.h"

const QString kDaemonServiceName = QStringLiteral("app.brenmoralix.daemon");
const QString kApplicationBundleIdentifier = QStringLiteral("app.brenmoralix.ostrelle");
