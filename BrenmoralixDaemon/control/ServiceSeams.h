#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class BrenmoralixDaemon;

// The pieces of the service that hang on the service object and decide what the battery does:
// state assembly, the tier engine with its SMC actuation, settings ingestion, macOS's own charge
// limit and the calibration cycle. The service object calls them at fixed points of its life
// (start-up, every reading, every command); each base class here is the idle form, which keeps
// the service running and answering without touching the charge.

// What one reading or thermal change brings; absent values keep the previous record's.
struct ReadingUpdate {
    std::optional<double> percentage;
    std::optional<bool> isCharging;
    std::optional<QString> powerSource;
    std::optional<std::int64_t> timeToFull;
    std::optional<std::int64_t> timeToEmpty;
    std::optional<double> acWatts;
    std::optional<double> batteryWatts;
    std::optional<QString> thermalState;
};

// Rebuilds the state record on every reading and thermal change. The idle form copies the new
// readings into the record, runs the tier engine and pushes the record to every client.
class StateAssembly {
public:
    virtual ~StateAssembly() = default;
    virtual void updateInternalState(BrenmoralixDaemon& service, const ReadingUpdate& update);
};

// The tier engine, its SMC actuation and the commands that steer charging. The idle form decides
// nothing and writes nothing; its commands answer that the feature is not available.
class ChargeControl {
public:
    virtual ~ChargeControl() = default;

    // Decides afresh whether the battery may charge.
    virtual void applyThresholdLogic(BrenmoralixDaemon& service) { (void)service; }
    // Allows or inhibits charging through the SMC.
    virtual void performHardwareActuation(BrenmoralixDaemon& service, bool shouldCharge) {
        (void)service;
        (void)shouldCharge;
    }
    // Brings the SMC's charge limit into line with the user's limit.
    virtual void syncBCLMToHardware(BrenmoralixDaemon& service) { (void)service; }
    virtual void startEnforcementTimer(BrenmoralixDaemon& service) { (void)service; }

    // macOS's own charging overrides and its native limit.
    virtual bool needsHardwareOverrideDisabled(BrenmoralixDaemon& service) {
        (void)service;
        return false;
    }
    virtual void disableHardwareOverrides(BrenmoralixDaemon& service) { (void)service; }
    virtual void restoreHardwareOverrides(BrenmoralixDaemon& service) { (void)service; }
    virtual void reCheckHardwareOverrides(BrenmoralixDaemon& service) { (void)service; }
    virtual void startNativeLimitObserver(BrenmoralixDaemon& service) { (void)service; }
    // Whether Optimized Battery Charging is on; none when it cannot be told.
    virtual std::optional<bool> isOBCEnabled(BrenmoralixDaemon& service) {
        (void)service;
        return std::nullopt;
    }
    virtual bool isNativeChargeLimitActive(BrenmoralixDaemon& service) {
        (void)service;
        return false;
    }
    // Runs at shutdown before the factory reset: releases assertions, clears precision hold,
    // restores macOS's overrides.
    virtual void restoreSystemPowerSettings(BrenmoralixDaemon& service) { (void)service; }

    // Commands (already past the caller check and the rate limit), on the main queue.
    virtual void toggleCharging(BrenmoralixDaemon& service, BoolReply reply);
    virtual void startDischargeMode(BrenmoralixDaemon& service, double targetPercentage, ResultReply reply);
    virtual void cancelDischargeMode(BrenmoralixDaemon& service, ResultReply reply);
    virtual void startSailingMode(BrenmoralixDaemon& service, double limit, double hysteresis, ResultReply reply);
    virtual void cancelSailingMode(BrenmoralixDaemon& service, ResultReply reply);
    virtual void checkOptimizedBatteryCharging(BrenmoralixDaemon& service, ResultReply reply);
    virtual void disableOptimizedBatteryCharging(BrenmoralixDaemon& service, ResultReply reply);
};

// Takes the application's settings record.
class SettingsIngestion {
public:
    virtual ~SettingsIngestion() = default;
    // `json` is the text of one settings record from an accepted client, on the main queue.
    virtual void updateSettingsJSON(BrenmoralixDaemon& service, const QString& json) {
        (void)service;
        (void)json;
    }
};

// macOS's own charge limit (through pmset and the console user's battery preferences).
class NativeChargeLimitProvider {
public:
    // Whether macOS is charging past its own limit on purpose, and why.
    struct OverrideInfo {
        QString reason;
        bool isActive = false;
    };

    virtual ~NativeChargeLimitProvider() = default;
    virtual OverrideInfo readOverrideInfo() { return {}; }
    // The limit in force (pmset first, then the preferences); none when neither gives one.
    virtual std::optional<int> readBattlimit() { return std::nullopt; }
    virtual bool writeLimit(int limit) {
        (void)limit;
        return false;
    }
    virtual std::optional<int> readLimitFromPmset() { return std::nullopt; }
    virtual std::optional<int> readLimitFromBatteryUIPrefs() { return std::nullopt; }
};

// The guided calibration cycle.
class CalibrationControl {
public:
    virtual ~CalibrationControl() = default;
    // At construction: picks up a run that a restart interrupted, and the automation settings.
    virtual void restoreCalibrationStateIfNeeded(BrenmoralixDaemon& service) { (void)service; }
    virtual void loadAutomationSettings(BrenmoralixDaemon& service) { (void)service; }

    virtual void startCalibration(BrenmoralixDaemon& service, ResultReply reply);
    virtual void cancelCalibration(BrenmoralixDaemon& service, ResultReply reply);
    virtual void blockCalibrationOverride(BrenmoralixDaemon& service, BoolReply reply);
};
