#include "Brenmoralix/shell/AppLog.h"

const platform::Logger& appLog() {
    static const platform::Logger logger(QStringLiteral("App"));
    return logger;
}
