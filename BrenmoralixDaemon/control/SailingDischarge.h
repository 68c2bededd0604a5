#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/adapters/SmartBattery.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ModeStates.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"
#include "platform/power/PowerLayers.h"
#include "platform/prefs/Preferences.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// Forced discharge to a target and sailing within a band: the four commands, the discharge
// watchdog, and what makes an Apple-silicon Mac run from its battery with the charger in: the
// "DisableInflow" power assertion and, where the firmware has it, the force-discharge key CH0I.
//
// The two are tracked apart: CH0I is switched off at every end of a discharge even when the
// assertion could not be taken, because a force-discharge left on drains a plugged-in Mac flat.
class SailingDischarge {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        ServiceNotices& notices;
        ChargeRequests& charge;
        SMCQueue& smcQueue;
        platform::power::PowerAssertions& assertions;
        const platform::SystemInfo& systemInfo;
        // Whether a calibration run is going (the cycle is built after this component).
        std::function<bool()> calibrationRunning;
        ServiceLifetime lifetime;
        // The smart battery's figures now (the watchdog's current and fine-grained charge); none
        // when they cannot be read.
        std::function<std::optional<BatteryHardwareReading>()> readBattery;
        // Where a running discharge and sailing are kept, so that a restart takes them up again;
        // none keeps nothing.
        platform::Preferences* preferences = nullptr;
    };

    // The keys of a running discharge and of sailing in the service's preferences, present while
    // the mode runs.
    static inline const QString kDischargeTargetKey = QStringLiteral("app.brenmoralix.discharge.target");
    static inline const QString kDischargeStartPercentKey = QStringLiteral("app.brenmoralix.discharge.startPercent");
    static inline const QString kSailingLimitKey = QStringLiteral("app.brenmoralix.sailing.limit");
    static inline const QString kSailingHysteresisKey = QStringLiteral("app.brenmoralix.sailing.hysteresis");
    static inline const QString kSailingStateKey = QStringLiteral("app.brenmoralix.sailing.state");

    // How long a discharge may go before the watchdog judges whether the battery discharges.
    static constexpr platform::Duration kWatchdogDelay = platform::seconds(180);
    // A current out of the battery at least this large (mA) is a discharge: a battery held on
    // mains carries next to none, a Mac running from it hundreds.
    static constexpr qint64 kDischargingMilliamps = 50;
    // A fall of the gauge's charge of at least this much (mAh) since the start is a discharge: more
    // than the gauge's rounding, and a small part of what an idle Mac draws in the watchdog's time.
    static constexpr qint64 kDischargedMilliampHours = 5;
    static inline const QString kAssertionName = QStringLiteral("BrenmoralixDischarge");

    explicit SailingDischarge(Links links);
    SailingDischarge(const SailingDischarge&) = delete;
    SailingDischarge& operator=(const SailingDischarge&) = delete;

    const DischargeSailingState& modes() const { return state_; }

    // Commands, already past the caller check and the rate limit.
    void startDischargeMode(double targetPercentage, ResultReply reply);
    void cancelDischargeMode(ResultReply reply);
    void startSailingMode(double limit, double hysteresis, ResultReply reply);
    void cancelSailingMode(ResultReply reply);

    // At start, before the first pass: a force-discharge that a run killed or crashed left on is
    // switched off, unless `keep` (a restored calibration run that discharges asks for it).
    void clearLeftoverForceDischarge(bool keep);
    // At start, after that: a discharge or sailing that ran when the service stopped (a kill, a
    // crash, an update) goes on where it was: the discharge with its assertion, CH0I and a watchdog
    // of its own, sailing with its band and state. A discharge is not taken up while a calibration
    // runs; it is dropped with a line in the log.
    void resumeAfterRestart();

    // Takes the assertion (once) and switches CH0I on where the firmware has it.
    void acquireDischargeAssertion();
    // Gives the assertion back and switches CH0I off when this service switched it on. The tier
    // pass, the calibration and the orderly stop call it too.
    void releaseDischargeAssertion();
    // Whether the service holds the assertion or has CH0I on (for tests and the record).
    bool holdsAssertion() const { return assertionId_ != 0; }
    bool forceDischargeOn() const { return forceDischargeOn_; }

    // The tier pass's outcomes.
    // The target is reached: the discharge ends (its assertion is released separately).
    void dischargeTargetReached();
    void setSailingState(SailingState state);

private:
    // Whether the machine can run from its battery with the plug in: an Apple-silicon Mac, or a
    // laptop of another system whose battery offers force-discharge.
    bool canDischargeOnMains() const;
    void refuse(const QString& tag, const ResultReply& reply, const QString& why);
    // Ends the running discharge: the assertion and CH0I go, the watchdog is dropped.
    void endDischarge();
    void scheduleDischargeWatchdog();
    void watchdogFired(std::uint64_t session);
    // Whether the battery shows that it discharges: the whole percent fell by more than a point,
    // current flows out of it, or the gauge's finer charge fell since the session's start.
    bool batteryDischarges(double percentage) const;
    std::optional<BatteryHardwareReading> batteryNow() const;
    void writeForceDischarge(bool on);
    // The modes as they now stand, in the preferences.
    void keepDischarge();
    void keepSailing();

    Links links_;
    DischargeSailingState state_;
    platform::power::AssertionId assertionId_ = 0;
    // CH0I was set to 1 by this service and not cleared since.
    bool forceDischargeOn_ = false;
    // Each start is a session of its own; its watchdog judges only that session.
    std::uint64_t session_ = 0;
    // The gauge's charge (mAh) when the running session started; none when it was unknown.
    std::optional<qint64> sessionStartCharge_;
    platform::WorkItem watchdog_;
};
