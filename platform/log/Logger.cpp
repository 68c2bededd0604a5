#include "platform/log/Logger.h"

#include "platform/text/TextForms.h"

namespace platform {

Logger::Logger(const QString& category, const QString& subsystem)
    : name_((subsystem + QLatin1Char('.') + category).toUtf8()),
      category_(std::make_unique<QLoggingCategory>(name_.constData(), QtInfoMsg)) {}

void Logger::info(const QString& message) const {
    qCInfo(*category_).noquote() << escapedForLog(message);
}

void Logger::error(const QString& message) const {
    qCWarning(*category_).noquote() << escapedForLog(message);
}

void Logger::fault(const QString& message) const {
    qCCritical(*category_).noquote() << escapedForLog(message);
}

} // namespace platform
