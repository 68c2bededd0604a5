/*
 * Takes the limit from the battery's end threshold, read afresh on each call, and reports writes
 * as done without touching the attribute.
 */
#include "BrenmoralixDaemon/adapters/PowerSupplyLimitProvider.h"

PowerSupplyLimitProvider::PowerSupplyLimitProvider(platform::power::PowerSupplyClass supplies)
    : supplies_(std::move(supplies)) {}

std::optional<int> PowerSupplyLimitProvider::readBattlimit() {
    const std::optional<platform::power::PowerSupplyDevice> battery = supplies_.battery();
    if (!battery)
        return std::nullopt;
    const std::optional<qint64> end =
        platform::power::PowerSupplyClass::readNumber(*battery, QStringLiteral("charge_control_end_threshold"));
    // A threshold outside 0 to 100 counts as unknown, which also keeps the narrowing to int
    // lossless.
    if (!end || *end < 0 || *end > 100)
        return std::nullopt;
    return int(*end);
}

std::optional<int> PowerSupplyLimitProvider::readLimit() {
    return readBattlimit();
}

bool PowerSupplyLimitProvider::writeLimit(int limit) {
    (void)limit;
    return true;
}
