#include "Brenmoralix/shell/AppLog.h"

#include <QDateTime>

#include <cstring>

const platform::Logger& appLog() {
    static const platform::Logger logger(QStringLiteral("App"));
    return logger;
}

namespace {

QtMessageHandler qtOutput = nullptr;

void timedOutput(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QString line = QLatin1Char('[') +
                   QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")) +
                   QStringLiteral("] ");
    if (context.category && std::strcmp(context.category, "default") != 0)
        line += QLatin1String(context.category) + QStringLiteral(": ");
    qtOutput(type, context, line + message);
}

} // namespace

void stampLogLinesWithTime() {
    // The line is made whole here; Qt's output only writes it (a pattern set in the environment
    // still applies to it).
    qSetMessagePattern(QStringLiteral("%{message}"));
    qtOutput = qInstallMessageHandler(timedOutput);
    if (!qtOutput) {
        qInstallMessageHandler(nullptr);
        qSetMessagePattern(QString());
    }
}
