#include "BrenmoralixDaemon/control/AdaptiveMode.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/TierEngine.h"

#include <QDateTime>

#include <chrono>

const AdaptiveMode::Profile AdaptiveMode::kThermal{60, false, true,
                                                   QStringLiteral("[ADAPTIVE] Thermal protection: limit → 60%")};
const AdaptiveMode::Profile AdaptiveMode::kNight{kStorageLimit, true, std::nullopt,
                                                 QStringLiteral("[ADAPTIVE] Night mode: storage limit → 50%")};
const AdaptiveMode::Profile AdaptiveMode::kStandard{80, false, true,
                                                    QStringLiteral("[ADAPTIVE] Standard: daily protection → 80%")};

namespace {

int localHour(platform::WallTime now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time().hour();
}

} // namespace

AdaptiveMode::AdaptiveMode(Links links) : links_(links) {}

void AdaptiveMode::evaluate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!links_.settings->isAdaptiveModeEnabled)
        return;
    // A calibration, a discharge or sailing decides the limit while it runs.
    const DischargeSailingState& modes = links_.sailing.modes();
    if (isCalibrationRunning(links_.calibration.status().phase) || modes.isDischargeActive || modes.isSailingModeActive)
        return;

    const KXBatteryState& record = links_.charge.record();
    if (tier::isHot(record.thermalState)) {
        apply(kThermal, links_.settings->notifyOnHeat);
        return;
    }

    if (!isNight(localHour(links_.scheduler.wallNow())))
        nightLatched_ = false;
    else if (record.powerSource == tier::kOnMains)
        nightLatched_ = true;
    apply(nightLatched_ ? kNight : kStandard);
}

void AdaptiveMode::apply(const Profile& profile, bool noticeFirst) {
    const ChargeSettings& now = links_.settings.get();
    const bool matches = now.customChargeLimit == profile.limit && now.isStorageModeEnabled == profile.storage &&
                         (profile.storage || !now.isTemporaryOverride);
    if (matches)
        return;
    links_.settings.amend([&profile](ChargeSettings& next) {
        next.customChargeLimit = profile.limit;
        next.isStorageModeEnabled = profile.storage;
        next.isTemporaryOverride = false;
        if (profile.recommended)
            next.isAppleRecommendedMode = *profile.recommended;
    });
    links_.log.logEvent(profile.line);
    if (noticeFirst)
        links_.notices.sendAdaptiveHeatProtectionNotice();
    links_.charge.applyThresholdLogic();
}
