#pragma once

#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ModeStates.h"
#include "BrenmoralixDaemon/control/NativeLimitWatch.h"
#include "BrenmoralixDaemon/control/SystemOverrides.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"
#include "platform/fswatch/FolderWatch.h"
#include "platform/power/PowerLayers.h"
#include "platform/prefs/Preferences.h"
#include "platform/process/ProcessRunner.h"
#include "platform/sysinfo/SystemInfo.h"

#include <cstdint>
#include <optional>

// macOS's own charge limit as the service follows it: the observer of the user's changes to it
// (adopted while the service's own preference makes macOS's limit the primary control), precision
// hold (the SMC's CHLS key or the charge inhibit holding the charge while macOS's limit lets it
// creep above), macOS's charging overrides (optimized charging, hardware mode) with their two
// commands, and the hand-back of all of it at shutdown.
class NativeLimitObserver {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        SMCQueue& smcQueue;
        NativeChargeLimitProvider& provider;
        SettingsInForce& settings;
        platform::Preferences& preferences;
        const platform::SystemInfo& systemInfo;
        ServiceNotices& notices;
        ChargeRequests& charge;
        ServiceLifetime lifetime;
        platform::ProcessRunner& processRunner;
        platform::pmset::PmsetReadings& pmset;
        platform::power::DistributedNotifications& notifications;
        platform::FolderWatch& folderWatch;
        platform::power::ConsoleUser& consoleUser;
    };

    static constexpr double kPrecisionHoldCooldownSeconds = 60;

    // The service's own preference that makes macOS's limit the primary control (nothing in the
    // system writes it).
    static inline const QString kForceSmartSystemModeKey = QStringLiteral("app.brenmoralix.forceSmartSystemMode");

    explicit NativeLimitObserver(Links links);
    virtual ~NativeLimitObserver() = default;
    NativeLimitObserver(const NativeLimitObserver&) = delete;
    NativeLimitObserver& operator=(const NativeLimitObserver&) = delete;

    // At service start: starts following macOS's limit where this macOS and processor call for it.
    virtual void activate();
    // At shutdown, before the factory reset: clears precision hold, releases the assertions,
    // restores macOS's overrides.
    virtual void restoreSystemPowerSettings();

    virtual void disableHardwareOverrides();
    virtual void restoreHardwareOverrides();
    // Runs after every actuation, on every enforcement tick and on wake.
    virtual void reCheckHardwareOverrides();
    // Whether Optimized Battery Charging is on; none when it cannot be told.
    virtual std::optional<bool> isOBCEnabled();
    virtual bool isNativeChargeLimitActive();

    // macOS's limit can be followed: macOS 26.4 or later on Apple silicon.
    bool supportsSmartSystemMode() const;
    bool forceSmartSystemMode() const;

    const PrecisionHoldState& hold() const { return hold_; }
    void activatePrecisionHold();
    void deactivatePrecisionHold();
    // The tier pass's bookkeeping of the hold decision.
    void notePrecisionHoldPass(std::optional<std::uint8_t> cachedNativeLimit, int overshootCount, int stabilizeCount);
    // A new user limit ends a hold that outlived its cause.
    void clearStaleHold();
    // The start-up heal forgets the cached limit before it writes the user's.
    void forgetCachedLimit();
    // Writes macOS's limit on the smart-system strategy, noting it as our own write.
    void writeOwnLimit(std::uint8_t limit);

    // Takes macOS's limit as the service's when the user changed it (80 to 100), while the force
    // preference is on; the state record is rebuilt and the SMC brought into line.
    void adoptNativeLimitIfChanged();
    // The enforcement tick's look at the machine's own limit on a system other than macOS (a
    // laptop's end threshold), which no watch follows: while the force preference is on, a limit
    // another program set there (80 to 100) is adopted as above. True when it was; any other value
    // is the caller's to put back.
    bool adoptMachineLimitAtTick();

    // Commands, already past the caller check and the rate limit.
    void checkOptimizedBatteryCharging(ResultReply reply);
    void disableOptimizedBatteryCharging(ResultReply reply);
    // macOS's limit as pmset or the battery preferences give it, else the SMC's BCLM.
    void readNativeChargeLimit(NativeLimitReply reply);

protected:
    const Links& links() const { return links_; }

private:
    void logEvent(const QString& line) const { links_.log.logEvent(line); }
    bool canWriteCHLS() const;
    // The hold's own follow-up, once its key is written: the record rebuilt and pushed.
    void holdActivated(std::uint8_t limit);
    void holdDeactivated(std::uint8_t limit, bool viaCHLS);

    Links links_;
    PrecisionHoldState hold_;
    SystemOverrides overrides_;
    NativeLimitWatch watch_;
    // An override re-check re-applies the charge decision, whose actuation re-checks again: the
    // nested check is skipped.
    bool reChecking_ = false;
};
