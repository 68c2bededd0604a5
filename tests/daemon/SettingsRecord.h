#pragma once

#include "core/contract/DaemonSettings.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace in_process_service {

// The record the application sends for `limit`, with its defaults for everything else (the settings
// table's), leaving out the optional low-battery switch as an older application does.
inline QJsonObject settingsRecord(double limit, bool topUp = false, bool storage = false) {
    DaemonSettings record = DaemonSettings::defaults();
    record.customChargeLimit = limit;
    record.isTemporaryOverride = topUp;
    record.isStorageModeEnabled = storage;
    record.notifyOnLowBattery = std::nullopt;
    return QJsonDocument::fromJson(*record.toJson()).object();
}

} // namespace in_process_service
