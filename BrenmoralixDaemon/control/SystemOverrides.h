#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"
#include "platform/pmset/PmsetReadings.h"
#include "platform/prefs/Preferences.h"
#include "platform/process/ProcessRunner.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// macOS's own charging behaviour that fights the service's limit: Optimized Battery Charging and,
// before macOS 26, pmset's hardware Apple mode. Switches them off while the service holds the
// battery, back on (hardware mode only) when it lets go, notices when macOS turned them on again,
// and answers the application's two Optimized-Battery-Charging commands. Optimized Battery Charging
// comes back on only when the service is removed.
//
// Main queue. The switches run pmset and wait for it (bounded), the reads take pmset's custom
// settings (`readings`), and the two commands run it off the main queue and answer when it ends.
class SystemOverrides {
public:
    using LogSink = std::function<void(const QString&)>;

    // Set in the service's preferences while Optimized Battery Charging is off because the service
    // found it on and switched it off: what the service's removal gives back. A stop or a restart
    // leaves it off, so that an update does not flip it on and off again.
    static inline const QString kOptimizedChargingToGiveBackKey =
        QStringLiteral("app.brenmoralix.optimizedChargingToGiveBack");

    SystemOverrides(platform::Scheduler& scheduler, platform::ProcessRunner& runner,
                    platform::pmset::PmsetReadings& readings, const platform::SystemInfo& systemInfo,
                    platform::Preferences& preferences, LogSink serviceLog);

    void disableHardwareOverrides();
    void restoreHardwareOverrides();
    // The service's removal: switches Optimized Battery Charging back on when the service found it
    // on and switched it off, so the Mac is left as the user had it. False when pmset failed (the
    // mark stays for another try).
    static bool giveBackOptimizedCharging(platform::Preferences& preferences, platform::ProcessRunner& runner,
                                          const LogSink& log);
    // Switches off again what macOS turned back on. True when it found something turned back on:
    // the caller then re-applies the charge decision, which macOS's change may have undone.
    bool switchOffReenabledOverrides();

    // Whether Optimized Battery Charging is on; none when pmset could not tell.
    std::optional<bool> isOBCEnabled();
    // Whether pmset's custom settings show a charge limit of macOS's own.
    bool isNativeChargeLimitActive();

    // The application's commands (the caller already checked who asks): answered on the main
    // queue once pmset has ended.
    void checkOptimizedBatteryCharging(ResultReply reply);
    void disableOptimizedBatteryCharging(ResultReply reply);

private:
    // hardwareapplemode went away with macOS 26.
    bool hasHardwareAppleMode() const;
    platform::ProcessResult pmset(const QStringList& arguments);
    // Marks that the service switched Optimized Battery Charging off while it was on.
    void markOptimizedChargingToGiveBack();
    std::optional<QString> customSettings();
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    platform::ProcessRunner& runner_;
    platform::pmset::PmsetReadings& readings_;
    const platform::SystemInfo& systemInfo_;
    platform::Preferences& preferences_;
    LogSink log_;
    // Commands answered after the object is gone are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
