#pragma once

#include "core/contract/DaemonClientProtocol.h"
#include "core/contract/JsonCoding.h"

#include <QString>

#include <optional>
#include <vector>

// One weekday/hour rule of the application's schedule, as the service keeps it (it stores the
// list and reads nothing else of it).
struct ScheduleRule {
    QString id;
    QString name;
    std::vector<qint64> daysOfWeek;
    qint64 startHour = 0;
    qint64 endHour = 0;
    double chargeLimit = 80;
    std::optional<double> dischargeTarget;
    bool isEnabled = true;

    bool operator==(const ScheduleRule&) const = default;

    static ScheduleRule readJson(contract::json::ObjectReader& in);
    // Hours within 0...23 and different, a limit within 20...100.
    bool isValid() const;
};

// The user's settings in force, as the last settings record left them (each value already kept
// within its range). Settings ingestion replaces the value as a whole; the few later writers (the
// tier pass ending a top-up, adaptive mode, the calibration restoring the limit) amend a copy and
// replace it the same way. Every other component only reads it.
struct ChargeSettings {
    // Before the first record, the application's defaults.
    double customChargeLimit = contract::settings::defaults::customChargeLimit;
    double customHysteresis = contract::settings::defaults::customHysteresis;
    double lowBatteryLimit = contract::settings::defaults::lowBatteryLimit;
    bool isAppleRecommendedMode = contract::settings::defaults::isAppleRecommendedMode;
    bool isTemporaryOverride = contract::settings::defaults::isTemporaryOverride;
    bool isStorageModeEnabled = contract::settings::defaults::isStorageModeEnabled;
    bool smartContextEnabled = contract::settings::defaults::isSmartContextEnabled;
    bool isAdaptiveModeEnabled = contract::settings::defaults::isAdaptiveModeEnabled;
    bool forceAdvancedControl = contract::settings::defaults::forceAdvancedControl;
    bool magsafeLEDEnabled = contract::settings::defaults::magsafeLEDEnabled;
    bool stopChargingOnSleep = contract::settings::defaults::stopChargingOnSleep;
    bool notifyOnLimit = contract::settings::defaults::notifyOnLimit;
    bool notifyOnHeat = contract::settings::defaults::notifyOnHeat;
    bool notifyOnCycle = contract::settings::defaults::notifyOnCycle;
    bool notifyOnPowerChange = contract::settings::defaults::notifyOnPowerChange;
    bool notifyOnLowBattery = contract::settings::defaults::notifyOnLowBattery;
    std::vector<ScheduleRule> scheduleRules;

    bool operator==(const ChargeSettings&) const = default;
};

// The one holder of the settings in force, on the main queue. Components are given it at
// construction: readers as `const SettingsInForce&`, the writers named above as non-const.
class SettingsInForce {
public:
    SettingsInForce() = default;
    explicit SettingsInForce(ChargeSettings initial) : current_(std::move(initial)) {}
    SettingsInForce(const SettingsInForce&) = delete;
    SettingsInForce& operator=(const SettingsInForce&) = delete;

    const ChargeSettings& get() const { return current_; }
    const ChargeSettings* operator->() const { return &current_; }

    void replace(ChargeSettings next) { current_ = std::move(next); }
    // Replaces the settings with a copy that `edit` changed.
    template <class Edit> void amend(Edit edit) {
        ChargeSettings next = current_;
        edit(next);
        replace(std::move(next));
    }

private:
    ChargeSettings current_;
};
