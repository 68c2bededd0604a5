#pragma once

#include "core/contract/SharedBatteryState.h"

namespace contracttest {

// A request with every argument given but its sender, as the golden files of the request hold it.
inline RemoteCommand everyArgument() {
    const auto at = [](double seconds) { return contract::dates::fromSecondsSince1970(seconds).value(); };
    return RemoteCommand{
        .limit = 85,
        .mode = false,
        .storageMode = false,
        .lowBatteryLimit = 15,
        .targetDeviceID = QStringLiteral("6F1C2B9A-0D3E-4A5B-8C7D-9E0F1A2B3C4D"),
        .sailingMode = QStringLiteral("balanced"),
        .hysteresis = 4,
        .notifyOnHeat = true,
        .stopOnSleep = false,
        .smartContext = true,
        .calendarRulesJSON = QStringLiteral("[{\"keyword\":\"Flight\",\"limit\":100}]"),
        .startCalibration = true,
        .cancelCalibration = false,
        .timestamp = at(1765701296.375),
        .profileEditedAt = at(1765701000.5),
    };
}

} // namespace contracttest
