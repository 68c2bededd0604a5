#include "BrenmoralixDaemon/control/ChargeControl.h"

#include "BrenmoralixDaemon/control/SmcActuation.h"

namespace {

// A top-up that has ended is no part of the kept settings record any more: a start after it holds
// the user's limit rather than charging to full once again.
void keepTopUpEnded(platform::Preferences& preferences) {
    const std::optional<QString> kept = preferences.stringValue(settings::kAcceptedRecordKey);
    if (!kept)
        return;
    std::optional<DaemonSettings> record = DaemonSettings::fromJson(kept->toUtf8());
    if (!record || !record->isTemporaryOverride)
        return;
    record->isTemporaryOverride = false;
    if (const std::optional<QByteArray> text = record->toJson())
        preferences.setString(settings::kAcceptedRecordKey, QString::fromUtf8(*text));
}

} // namespace

// The charge control as the tier pass, the actuation and the assembly see it: the record and the
// bookkeeping it owns, the modes it reads from their owners, and the effects it carries out.
class ChargeControl::Host final {
public:
    explicit Host(ChargeControl& control) : c_(control), l_(control.links_) {}

    // --- read by all three ---
    KXBatteryState& record() { return c_.record_; }
    const KXBatteryState& record() const { return c_.record_; }
    const ChargeSettings& settingsInForce() const { return l_.settings.get(); }
    const DischargeSailingState& dischargeSailing() const { return l_.sailing.modes(); }
    const CalibrationStatus& calibrationStatus() const { return l_.calibration.status(); }
    const PrecisionHoldState& precisionHold() const { return l_.nativeLimit.hold(); }
    bool supportsSmartSystemMode() const { return l_.nativeLimit.supportsSmartSystemMode(); }
    ChargeModes chargeModes() const {
        ChargeModes modes = tier::chargeModes(settingsInForce(), dischargeSailing(), calibrationStatus(),
                                              precisionHold(), l_.nativeLimit.forceSmartSystemMode());
        modes.isTravelChargeWindowOpen = travelChargeWindowOpen();
        return modes;
    }
    // The tier pass follows a travel plan only while smart context is on; so does the hardware limit.
    bool travelChargeWindowOpen() const {
        return settingsInForce().isSmartContextEnabled && l_.travelPlanning.activeChargePlan().has_value();
    }
    void logEvent(const QString& line) { l_.log.logEvent(line); }
    platform::Scheduler& scheduler() { return l_.scheduler; }
    ServiceNotices& notices() { return l_.notices; }
    WeakPart<Host> weakSelf() { return WeakPart<Host>(l_.lifetime, this); }

    // --- the tier pass ---
    tier::Snapshot tierSnapshot() const {
        const ChargeSettings& settings = settingsInForce();
        const bool smartContext = settings.isSmartContextEnabled;
        return tier::Snapshot{.record = c_.record_,
                              .settings = settings,
                              .modes = dischargeSailing(),
                              .calibration = calibrationStatus(),
                              .hold = precisionHold(),
                              .memory = c_.memory_,
                              .provider = l_.provider,
                              .monotonicNow = l_.scheduler.monotonicNow(),
                              .wallNow = l_.scheduler.wallNow(),
                              .forceSmartSystemMode = l_.nativeLimit.forceSmartSystemMode(),
                              .supportsSmartSystemMode = supportsSmartSystemMode(),
                              .activeChargePlan = smartContext ? l_.travelPlanning.activeChargePlan() : std::nullopt,
                              .calendarOverrideLimit =
                                  smartContext ? l_.calendar.calendarOverrideLimit() : std::nullopt,
                              .readingAfterOwnChange = readingAfterOwnChange()};
    }
    bool& passRunning() { return c_.passRunning_; }
    void adopt(const tier::Decision& decision) {
        const tier::Outcome& out = decision.state;
        if (out.activeTier)
            c_.memory_.activeTier = *out.activeTier;
        c_.memory_.lastLowBatteryNotifiedTier = out.lastLowBatteryNotifiedTier;
        c_.memory_.hasNotifiedLowBatteryApproaching = out.hasNotifiedLowBatteryApproaching;
        if (out.chargeOverrideReason)
            c_.record_.chargeOverrideReason = *out.chargeOverrideReason;
        if (out.temporaryOverrideEnded) {
            l_.settings.amend([](ChargeSettings& next) { next.isTemporaryOverride = false; });
            keepTopUpEnded(l_.preferences);
        }
        if (out.dischargeTargetReached)
            l_.sailing.dischargeTargetReached();
        if (out.sailingState != dischargeSailing().sailingState)
            l_.sailing.setSailingState(out.sailingState);
        const CalibrationStatus& calibration = calibrationStatus();
        if (out.guardFired != calibration.guardFired)
            l_.calibration.setOverrideGuard(out.guardFired);
        if (out.thermalPausedNotified != calibration.thermalPausedNotified)
            l_.calibration.setThermalPauseNoticed(out.thermalPausedNotified);
        const PrecisionHoldState& hold = precisionHold();
        if (out.cachedNativeLimit != hold.cachedNativeLimit || out.overshootCount != hold.overshootCount ||
            out.stabilizeCount != hold.stabilizeCount)
            l_.nativeLimit.notePrecisionHoldPass(out.cachedNativeLimit, out.overshootCount, out.stabilizeCount);
    }
    bool readingAfterOwnChange() const {
        return c_.ownChangesLanding_ == 0 && c_.ownChangeInForceAt_ && c_.readings_ > *c_.ownChangeInForceAt_;
    }
    // A change of the service's own is in force once the SMC queue has run what was queued before
    // it; readings from then on show it.
    void noteOwnChange() {
        ++c_.ownChangesLanding_;
        platform::Scheduler* scheduler = &l_.scheduler;
        l_.smcQueue.async([weak = weakSelf(), scheduler](SMCManager&) {
            scheduler->post([weak] {
                if (const auto self = weak.lock())
                    self->ownChangeLanded();
            });
        });
    }
    // Once what is queued before it has run: the limit the battery holds, shown in the record where
    // it is not the one the service asked for.
    void refreshLimitInForce() {
        platform::Scheduler* scheduler = &l_.scheduler;
        l_.smcQueue.async([weak = weakSelf(), scheduler](SMCManager& smc) {
            const std::optional<platform::smc::LimitInForce> held = smc.limitInForce();
            scheduler->post([weak, held] {
                if (const auto self = weak.lock())
                    self->c_.showLimitInForce(held);
            });
        });
    }
    void ownChangeLanded() {
        --c_.ownChangesLanding_;
        c_.ownChangeInForceAt_ = c_.readings_;
    }
    // The pass is about to judge with this limit in force: one the service lowered is its own change.
    void noteEffectiveLimit() {
        const std::uint8_t effective = effectiveHardwareChargeLimit(chargeModes());
        if (c_.lastEffectiveLimit_ && effective < *c_.lastEffectiveLimit_)
            noteOwnChange();
        c_.lastEffectiveLimit_ = effective;
    }
    bool smcActuationAttempt(bool shouldCharge) {
        c_.lastDecision_ = shouldCharge;
        if (c_.readsOnly())
            return false;
        // A held battery is decided about on every reading; writing the same keys again each time
        // would only cost round trips to the SMC while the battery shows the decision holds. Only
        // on the hardware strategy, though: there the enforcement tick reads BCLM back every
        // minute, which no other strategy does, so elsewhere every decision is written.
        const bool inForce =
            c_.record_.isCharging == shouldCharge && chargingStrategy(chargeModes()) == ChargingStrategy::hardware;
        const bool written = actuation::actuateUnlessHeld(
            *this, shouldCharge, inForce, [this](const auto& values) { return l_.smcQueue.holds(values); });
        if (written) {
            noteOwnChange();
            refreshLimitInForce();
        } else if (!c_.ownChangeInForceAt_)
            // The first decision found already in force: the readings so far show it.
            c_.ownChangeInForceAt_ = 0;
        return written;
    }
    void reCheckHardwareOverrides() { l_.nativeLimit.reCheckHardwareOverrides(); }
    void rebuildState() { c_.rebuildRecord(); }
    void runCalibrationStep() { l_.calibration.runStep(); }
    void releaseDischargeAssertion() { l_.sailing.releaseDischargeAssertion(); }
    void activatePrecisionHold() { l_.nativeLimit.activatePrecisionHold(); }
    void deactivatePrecisionHold() { l_.nativeLimit.deactivatePrecisionHold(); }
    void markCharging(const TravelChargePlan& plan) { l_.travelPlanning.markCharging(plan); }

    // --- the actuation ---
    SMCQueue& smcQueue() { return l_.smcQueue; }
    const platform::SystemInfo& systemInfo() const { return l_.systemInfo; }
    bool isTahoeFirmware() const { return l_.smcQueue.firmware().isTahoeFirmware; }
    bool isCHLSAvailable() const { return l_.smcQueue.firmware().isCHLSAvailable; }
    void writeOwnNativeLimit(std::uint8_t limit) { l_.nativeLimit.writeOwnLimit(limit); }
    bool mirroredNativeLimitDiffers(std::uint8_t limit) const {
        const std::optional<int> mirrored = l_.provider.lastWrittenLimit();
        return l_.systemInfo.isAppleSilicon() && mirrored && *mirrored != limit;
    }

    // --- the assembly ---
    assembly::Memory& assemblyMemory() { return c_.assemblyMemory_; }
    const std::optional<TravelAutomationSettings>& travelSettings() const { return l_.travel.settings(); }
    const QString& powerDrainJSON() const { return l_.enforcement.powerDrainJSON(); }
    BatteryInsight& insight() { return l_.insight; }
    std::optional<BatteryHardwareReading> readBatteryHardware() const { return l_.battery.readBatteryHardware(); }
    void trackSoCHistory() { l_.calibrationNeed.trackSoCHistory(); }
    void evaluateCalibrationNeed() { l_.calibrationNeed.evaluateCalibrationNeed(); }
    platform::Preferences& preferences() { return l_.preferences; }
    std::vector<KXHistorySnapshot> history() { return l_.history.getHistory(); }
    void recordHistory(double percentage, const QString& thermalState, bool isCharging, double health,
                       double temperature) {
        l_.history.record(percentage, thermalState, isCharging, health, temperature);
    }
    void pauseCalibrationForPowerLoss() { l_.calibration.pauseForPowerLoss(); }
    void raiseCalibrationNeed(double points, const QStringList& reasons) { l_.calibration.raiseNeed(points, reasons); }
    qint64 calibrationMinutesRemaining(const KXBatteryState& next) {
        return l_.calibration.estimateMinutesRemaining(next);
    }
    void applyThresholdLogic() { c_.applyThresholdLogic(); }
    void notifyClients() { c_.publishRecord(); }

private:
    ChargeControl& c_;
    const Links& l_;
};

ChargeControl::ChargeControl(Links links)
    : links_(std::move(links)), record_(initialRecord()), host_(std::make_unique<Host>(*this)) {
    static_assert(tier::Host<Host> && actuation::Host<Host> && assembly::Host<Host>);
    // The first evaluation comes with the first update more than 300 s after the start.
    assemblyMemory_.lastCalibNeedEvalTime = links_.scheduler.monotonicNow();
}

ChargeControl::~ChargeControl() = default;

// The record before anything is known: the table's start values under what the assembly makes of
// the owners' start values (the settings' defaults, no mode, no run, nothing kept). Its reading is
// one nobody has made: half full, on battery, with no estimate; no pass runs on it.
KXBatteryState ChargeControl::initialRecord() {
    KXBatteryState noReading;
    noReading.percentage = 50;
    noReading.powerSource = QStringLiteral("Battery");
    noReading.timeToFull = -1;
    noReading.timeToEmpty = -1;
    const assembly::StartValues start;
    const assembly::Sources sources =
        start.sources(tier::chargeModes(start.settings, start.modes, start.calibration, start.hold, false));
    return assembly::assembleFrom(noReading, ReadingUpdate{}, sources, [](const KXBatteryState&) { return qint64{0}; });
}

ChargeModes ChargeControl::chargeModes() const {
    return host_->chargeModes();
}

void ChargeControl::applyThresholdLogic() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (sleepPaused_)
        return; // charging stays off until wake, which runs the pass again
    // Before the first reading the record holds only its start values (50 %, on battery): a pass
    // on them would decide about a battery nobody has read.
    if (!assemblyMemory_.hasReading)
        return;
    // A travel plan's charge window that opened or closed (or smart context switched) moves the
    // hardware limit: to full while it is open, back to the limit in force after.
    if (const bool open = host_->travelChargeWindowOpen(); open != travelWindowWasOpen_) {
        travelWindowWasOpen_ = open;
        syncBCLMToHardware();
    }
    host_->noteEffectiveLimit();
    tier::applyThresholdLogic(*host_);
}

void ChargeControl::performHardwareActuation(bool shouldCharge) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (sleepPaused_ && shouldCharge)
        return;
    tier::performHardwareActuation(*host_, shouldCharge);
}

void ChargeControl::reapplyLastDecision() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!lastDecision_ || (sleepPaused_ && *lastDecision_) || readsOnly())
        return;
    actuation::smcActuationAttempt(*host_, *lastDecision_, 1, actuation::kFirstRetryDelay);
    host_->refreshLimitInForce();
}

void ChargeControl::syncBCLMToHardware() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (readsOnly())
        return;
    actuation::syncBCLMToHardware(*host_);
    host_->refreshLimitInForce();
}

bool ChargeControl::needsHardwareOverrideDisabled() const {
    return ::needsHardwareOverrideDisabled(chargeModes());
}

void ChargeControl::showLimitInForce(const std::optional<platform::smc::LimitInForce>& held) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const qint64 inForce = held && held->held != held->asked ? held->held : 0;
    const QString refusal = held ? held->refusal : QString();
    if (record_.limitInForce == inForce && record_.limitRefusal == refusal)
        return;
    record_.limitInForce = inForce;
    record_.limitRefusal = refusal;
    publishRecord();
}

void ChargeControl::rebuildRecord() {
    updateInternalState(ReadingUpdate{});
}

void ChargeControl::publishRecord() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    links_.publish(record_);
}

void ChargeControl::showAutomationSettings() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    assembly::mirrorAutomation(record_, links_.calibration.status().automationSettings, links_.travel.settings());
}

void ChargeControl::updateInternalState(const ReadingUpdate& update) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // A reading of the battery gives its charge; a rebuild, a thermal change or the manual toggle
    // does not.
    if (update.percentage)
        ++readings_;
    assembly::updateInternalState(*host_, update);
}

void ChargeControl::toggleCharging(BoolReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const bool charging = !record_.isCharging;
    links_.log.logEvent(
        QStringLiteral("Manual charging toggle: %1").arg(charging ? QStringLiteral("true") : QStringLiteral("false")));
    ReadingUpdate update;
    update.isCharging = charging;
    updateInternalState(update);
    reply(charging);
}

void ChargeControl::writeFirmwareLimit(std::uint8_t value, std::function<void(std::optional<QString>)> done) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    actuation::writeFirmwareLimit(*host_, value, std::move(done));
}

void ChargeControl::pushFirmwareLimit(std::uint8_t value) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    actuation::pushFirmwareLimit(*host_, value);
}

void ChargeControl::refreshSettingsInRecord() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    assembly::mirrorSettings(record_, links_.settings.get(), host_->chargeModes(),
                             links_.nativeLimit.supportsSmartSystemMode(),
                             settings::runsOnDefaults(links_.preferences));
    publishRecord();
}
