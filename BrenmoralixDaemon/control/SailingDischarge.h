#pragma once

#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "BrenmoralixDaemon/control/ServiceReaders.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"

#include <QString>

#include <optional>

enum class SailingState { idle, paused };

QString rawValue(SailingState state);
std::optional<SailingState> sailingStateFromRawValue(QStringView text);

// The discharge and sailing modes as the tier pass and the state record read them.
struct DischargeSailingState {
    bool isDischargeActive = false;
    double dischargeTarget = 80;
    std::optional<platform::WallTime> dischargeStartTime;
    bool isSailingModeActive = false;
    double sailingLimit = 80;
    double sailingHysteresis = 5;
    // Kept by the tier pass: paused holds charging off until the band's floor.
    SailingState sailingState = SailingState::idle;
};

// Forced discharge to a target and sailing within a band: the four commands, the discharge
// watchdog and the power assertion that keeps the machine on battery. Not built yet: the commands
// answer that the feature is not available and the modes stay off.
class SailingDischarge {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        ServiceNotices& notices;
        ChargeRequests& charge;
    };

    explicit SailingDischarge(Links links);
    SailingDischarge(const SailingDischarge&) = delete;
    SailingDischarge& operator=(const SailingDischarge&) = delete;

    const DischargeSailingState& modes() const { return state_; }

    // Commands, already past the caller check and the rate limit.
    void startDischargeMode(double targetPercentage, ResultReply reply);
    void cancelDischargeMode(ResultReply reply);
    void startSailingMode(double limit, double hysteresis, ResultReply reply);
    void cancelSailingMode(ResultReply reply);

    // The tier pass's outcomes.
    void releaseDischargeAssertion();
    // The target is reached: the discharge ends (its assertion is released separately).
    void dischargeTargetReached();
    void setSailingState(SailingState state);

private:
    Links links_;
    DischargeSailingState state_;
};
