#include "BrenmoralixDaemon/control/SettingsIngestion.h"

#include "core/contract/JsonCoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

ScheduleRule ScheduleRule::readJson(contract::json::ObjectReader& in) {
    ScheduleRule rule;
    rule.id = in.string(u"id");
    rule.name = in.string(u"name");
    rule.startHour = in.integer(u"startHour");
    rule.endHour = in.integer(u"endHour");
    rule.chargeLimit = in.number(u"chargeLimit");
    rule.isEnabled = in.boolean(u"isEnabled");
    return rule;
}

bool ScheduleRule::isValid() const {
    const auto isHour = [](qint64 hour) { return hour >= 0 && hour <= 23; };
    return isHour(startHour) && isHour(endHour) && startHour != endHour && chargeLimit >= 20 && chargeLimit <= 100;
}

namespace settings {

std::optional<std::vector<ScheduleRule>> decodeScheduleRules(const QString& json,
                                                             std::optional<std::size_t>* truncatedFrom) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    std::vector<ScheduleRule> decoded;
    decoded.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject object = element.toObject();
        contract::json::ObjectReader in(object);
        ScheduleRule rule = ScheduleRule::readJson(in);
        // The keys the service does not check still have to be there and of their type.
        const QJsonValue days = object.value(QStringLiteral("daysOfWeek"));
        if (!days.isArray())
            in.fail(QStringLiteral("daysOfWeek"), QStringLiteral("expected a list"));
        for (const QJsonValue& day : days.toArray()) {
            if (!day.isDouble() || day.toDouble() != std::trunc(day.toDouble()))
                in.fail(QStringLiteral("daysOfWeek"), QStringLiteral("expected whole numbers"));
            rule.daysOfWeek.push_back(static_cast<qint64>(day.toDouble()));
        }
        const QJsonValue dischargeTarget = object.value(QStringLiteral("dischargeTarget"));
        if (dischargeTarget.isDouble())
            rule.dischargeTarget = dischargeTarget.toDouble();
        else if (!dischargeTarget.isUndefined() && !dischargeTarget.isNull())
            in.fail(QStringLiteral("dischargeTarget"), QStringLiteral("expected a number"));
        if (!in.ok())
            return std::nullopt;
        decoded.push_back(std::move(rule));
    }
    if (truncatedFrom)
        *truncatedFrom = decoded.size() > kMaxScheduleRules ? std::optional<std::size_t>(decoded.size()) : std::nullopt;
    std::vector<ScheduleRule> kept;
    const std::size_t considered = std::min(decoded.size(), kMaxScheduleRules);
    for (std::size_t index = 0; index < considered; ++index)
        if (decoded[index].isValid())
            kept.push_back(decoded[index]);
    return kept;
}

} // namespace settings
