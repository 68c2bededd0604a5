/*
 * Converts the model's times, texts and numbers for QML: an empty optional becomes an invalid
 * QVariant, and a time loses whatever is finer than a millisecond.
 */
#include "core/model/ModelProperties.h"

namespace model {

QDateTime viewTime(platform::WallTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QVariant viewValue(const std::optional<platform::WallTime>& time) {
    return time ? QVariant(viewTime(*time)) : QVariant();
}

QVariant viewValue(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant();
}

QVariant viewValue(const std::optional<double>& number) {
    return number ? QVariant(*number) : QVariant();
}

} // namespace model
