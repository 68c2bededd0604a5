#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/JsonCoding.h"
#include "core/contract/SettingsTable.h"
#include "core/contract/TravelAutomationSettings.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Everything the application tells the service about the user's choices, always sent whole (never
// a delta) as compact JSON text whose keys are the field names. Its fields are the rows of
// BRX_DAEMON_SETTINGS (core/contract/SettingsTable.h), in that order. A new record holds neutral
// values (false, 0, empty, nothing for the optional `notifyOnLowBattery`); `defaults()` is the
// record the application starts from. The service clamps what it takes; nothing is range-checked
// when coding.
struct DaemonSettings {
    BRX_DAEMON_SETTINGS(BRX_SETTING_RECORD_FIELD)

    // Every field at its row's default.
    static DaemonSettings defaults();
    // Every value kept within its row's range, the nested records' values within theirs.
    DaemonSettings clamped() const;

    // The JSON text; nothing when a number is not finite.
    std::optional<QByteArray> toJson(QString* error = nullptr) const;
    // Every key but "notifyOnLowBattery" is required; nothing (with the reason) when any rule fails.
    static std::optional<DaemonSettings> fromJson(const QByteArray& text, QString* error = nullptr);

    void writeJson(contract::json::ObjectWriter& out) const;
    static DaemonSettings readJson(contract::json::ObjectReader& in);
};

// Each row's default on its own, for a holder of one setting (the service's settings in force):
// contract::settings::defaults::customChargeLimit is 80.
#define BRX_SETTING_DEFAULT_CONSTANT(key, type, def, ...) inline const type key = def;
namespace contract::settings::defaults {
BRX_DAEMON_SETTINGS(BRX_SETTING_DEFAULT_CONSTANT)
} // namespace contract::settings::defaults
