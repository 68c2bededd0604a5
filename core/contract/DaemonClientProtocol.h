#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/JsonCoding.h"
#include "core/contract/SettingsTable.h"
#include "core/contract/TravelAutomationSettings.h"

#include <QByteArray>
#include <QString>

#include <functional>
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

// The application's view of the service. The model talks only to this; the application's link
// client implements it, each operation carried by one method of the service's interface. The model
// never sees the link's own types.
//
// Threads: the model sets the two callbacks on its main thread before it starts; the implementer
// calls onStateChange on the main thread. Completions may run on any thread, so their users move to
// their own thread before they touch state.
using OptionalStateReply = std::function<void(const std::optional<KXBatteryState>& state)>;

class DaemonClientProtocol {
public:
    virtual ~DaemonClientProtocol() = default;

    // Every state the service pushes, and nothing else.
    std::function<void(const KXBatteryState&)> onStateChange;
    // True when the link is up, false when it is interrupted or lost.
    std::function<void(bool connected)> onConnectionChange;

    // The service's current state, exactly once: nothing when there is no connection, the call fails
    // or no answer comes in time.
    virtual void fetchCurrentState(OptionalStateReply completion) = 0;
    // Oldest first; an empty list when there is no answer.
    virtual void fetchHistory(HistoryReply completion) = 0;
    // Sent as the record's JSON text, without an answer.
    virtual void updateSettings(const DaemonSettings& settings) = 0;
    virtual void startDischargeMode(double targetPercentage, ResultReply completion) = 0;
    virtual void cancelDischargeMode(ResultReply completion) = 0;
    virtual void startSailingMode(double limit, double hysteresis, ResultReply completion) = 0;
    virtual void cancelSailingMode(ResultReply completion) = 0;
    virtual void startCalibration(ResultReply completion) = 0;
    virtual void cancelCalibration(ResultReply completion) = 0;
    virtual void probeSMCConnection(ProbeReply completion) = 0;
    virtual void checkOptimizedBatteryCharging(ResultReply completion) = 0;
    virtual void disableOptimizedBatteryCharging(ResultReply completion) = 0;
    // Nothing when the service can read no limit (not 0).
    virtual void readNativeChargeLimit(NativeLimitReply completion) = 0;
    virtual void blockCalibrationOverride(BoolReply completion) = 0;
    // The charging state after the toggle; false when the service refused.
    virtual void toggleCharging(BoolReply completion) = 0;
};
