/*
 * Decides in one pass what should happen to the charge, from a snapshot of readings, settings and
 * remembered state. Nothing is switched here: the tiers append effects to a decision and update a
 * copy of the remembered state, both of which go back to the caller. The tiers are asked in a
 * fixed order and the first that takes charge ends the pass, so moving one changes which mode
 * wins. The effects keep the order in which they were asked for, and a tier that ends its own mode
 * can ask for another full pass.
 */
#include "BrenmoralixDaemon/control/TierEngine.h"

namespace tier {

// A function-local static is built on first use, and C++ guarantees that this happens once even
// with several threads.
const platform::Logger& thresholdLogger() {
    static const platform::Logger logger(QStringLiteral("ThresholdEngine"), QStringLiteral("app.brenmoralix.daemon"));
    return logger;
}

QString actuationRefusal(const KXBatteryState& record) {
    const double percentage = record.percentage;
    // The negated range test also catches NaN, for which both comparisons are false. 1 and 100
    // pass; 0 and 100.5 are refused.
    if (!(percentage >= 1 && percentage <= 100))
        return QStringLiteral("❌ Hardware safety guard: percentage %1% is abnormal. Aborting.")
            .arg(decimalText(percentage));
    // The power source is not looked at here: each percentage in range gets this text. Call it
    // only once actuation has been refused.
    return QStringLiteral("[HARDWARE] Skipping charge actuation — no AC power connected.");
}

namespace {

// One pass over a working copy of the state it may change; everything it wants done is appended
// to the decision's effects in the order the tiers ask for it.
class Pass {
public:
    Pass(const Snapshot& snapshot, Decision& decision)
        : in_(snapshot), decision_(decision), modes_(modesAtStart(snapshot)),
          // The guard and the explanation read the limit in force before anything in the pass moves it.
          effectiveAtStart_(effectiveHardwareChargeLimit(modes_)) {
        // Starts from the remembered values, so what no tier touches goes back unchanged. The
        // active tier and the override reason are not copied: left unset they mean "no change",
        // and the accessors below then fall back to the snapshot.
        Outcome& out = decision_.state;
        out.lastLowBatteryNotifiedTier = in_.memory.lastLowBatteryNotifiedTier;
        out.hasNotifiedLowBatteryApproaching = in_.memory.hasNotifiedLowBatteryApproaching;
        out.sailingState = in_.modes.sailingState;
        out.guardFired = in_.calibration.guardFired;
        out.thermalPausedNotified = in_.calibration.thermalPausedNotified;
        out.cachedNativeLimit = in_.hold.cachedNativeLimit;
        out.overshootCount = in_.hold.overshootCount;
        out.stabilizeCount = in_.hold.stabilizeCount;
    }

    void run() { decision_.again = tiers(); }

private:
    // Runs the tiers in order; true when the pass asks for one more full pass at once.
    bool tiers() {
        // Heat comes before everything else. A hot pass ends here, so no later tier can switch the
        // charge on, and the guard and the explanation do not run either.
        if (thermal())
            return false;
        overrideGuard();
        limitExplanation();
        // From here on the first active mode wins. With a discharge and storage mode both on, only
        // the discharge acts.
        if (in_.modes.isDischargeActive)
            return forceDischarge();
        if (in_.modes.isSailingModeActive) {
            sailing();
            return false;
        }
        // Calibration gets one effect instead of a charge decision, and the limit tiers below are
        // skipped so that they cannot contradict it.
        if (in_.calibration.phase != CalibrationPhase::idle) {
            setTier(kCalibration);
            add(Effect::Kind::calibrationStep);
            return false;
        }
        if (in_.settings.isTemporaryOverride)
            return temporaryOverride();
        if (in_.settings.isStorageModeEnabled) {
            storage();
            return false;
        }
        // Must come before defaultLimit() and lowBattery(): both choose by the strategy in modes_,
        // which a hold taken or released here can change.
        precisionHoldDecision();
        // A plan or rule that decided ends the pass. Otherwise defaultLimit() could append a
        // charge-off behind its charge-on, for instance at 85% with a limit of 80%.
        if (in_.settings.isSmartContextEnabled && smartContext())
            return false;
        defaultLimit();
        lowBattery();
        return false;
    }

    Outcome& out() { return decision_.state; }
    // Prefers the tier set earlier in this pass, so a second setTier() compares with the first one
    // and not with the remembered tier.
    const QString& activeTier() const {
        return decision_.state.activeTier ? *decision_.state.activeTier : in_.memory.activeTier;
    }
    const QString& overrideReason() const {
        return decision_.state.chargeOverrideReason ? *decision_.state.chargeOverrideReason
                                                    : in_.record.chargeOverrideReason;
    }
    // An empty text is a value too: it clears the reason, whereas leaving the field unset keeps
    // the old one.
    void setOverrideReason(QString text) { decision_.state.chargeOverrideReason = std::move(text); }
    double pct() const { return in_.record.percentage; }
    bool charging() const { return in_.record.isCharging; }
    const QString& source() const { return in_.record.powerSource; }
    double limit() const { return in_.settings.customChargeLimit; }
    static QString whole(double value) { return QString::number(wholePercent(value)); }

    // The modes as this pass has left them so far: a hold it took counts from then on.
    static ChargeModes modesAtStart(const Snapshot& in) {
        ChargeModes modes = chargeModes(in.settings, in.modes, in.calibration, in.hold, in.forceSmartSystemMode);
        modes.isTravelChargeWindowOpen = in.travelChargeWindowOpen();
        return modes;
    }
    const ChargeModes& modes() const { return modes_; }
    bool holdActive() const { return modes_.isPrecisionHoldActive; }
    void setHoldActive(bool active) { modes_.isPrecisionHoldActive = active; }
    // Written twice on purpose: the outcome carries the limit to the next pass, and modes_ lets
    // the rest of this pass see it.
    void setCachedNativeLimit(const std::optional<std::uint8_t>& limit) {
        out().cachedNativeLimit = limit;
        modes_.cachedNativeLimit = limit;
    }

    // Fill in the returned effect before the next add(), which may move the elements when the
    // container grows.
    Effect& add(Effect::Kind kind) {
        Effect& effect = decision_.effects.emplace_back();
        effect.kind = kind;
        return effect;
    }
    void addLogLine(QString line) { add(Effect::Kind::log).text = std::move(line); }
    void raise(Notice notice) { add(Effect::Kind::notice).notice = std::move(notice); }
    void actuate(bool shouldCharge) { add(Effect::Kind::actuate).shouldCharge = shouldCharge; }
    void chargeOn() { actuate(true); }
    void chargeOff() { actuate(false); }
    void rebuild() { add(Effect::Kind::rebuildRecord); }

    void setTier(const QString& name) {
        if (name == activeTier())
            return;
        // Built before the new name is stored, as activeTier() still has to give the old one for
        // the text.
        add(Effect::Kind::tierChanged).text =
            QStringLiteral("[TIER CHANGE] %1 → %2 | SoC: %3%").arg(activeTier(), name, QString::number(pct(), 'f', 1));
        out().activeTier = name;
    }

    bool thermal() {
        const QString& thermalState = in_.record.thermalState;
        if (isHot(thermalState)) {
            setTier(kThermal);
            // Stop and notice are asked for only while charging, so a battery that stays hot at
            // rest does not repeat them.
            if (charging()) {
                addLogLine(QStringLiteral("Thermal protection triggered. Pausing charging."));
                chargeOff();
                if (in_.settings.notifyOnHeat)
                    raise(notice::Thermal{});
            }
            // The flag limits this to one notice per hot spell; the first pass that is no longer
            // hot clears it below.
            if (isCalibrationRunning(in_.calibration.phase) && !out().thermalPausedNotified) {
                addLogLine(QStringLiteral("[CALIBRATION] Paused due to thermal state: %1.").arg(thermalState));
                raise(notice::CalibrationThermalPause{thermalState});
                out().thermalPausedNotified = true;
            }
            return true;
        }
        if (out().thermalPausedNotified) {
            out().thermalPausedNotified = false;
            addLogLine(QStringLiteral("[CALIBRATION] Thermal state normal — resuming."));
        }
        return false;
    }

    // Watches for macOS charging past the limit in force. It compares with the effective limit, so
    // a top-up to 100 % or a calibration's charge phase is not mistaken for an override, and it
    // judges only a reading taken under the service's own last change.
    void overrideGuard() {
        if (!in_.readingAfterOwnChange)
            return;
        const double guarded = effectiveAtStart_;
        // Fires more than one point above the limit but clears only at the limit or when charging
        // stops. With a limit of 80, 81 is tolerated and 81.5 fires; at 80.6 the guard stays
        // fired, and at 80 it clears. The gap keeps a reading that wavers around 81 from raising
        // the alert again and again.
        if (charging() && pct() > guarded + 1 && !out().guardFired) {
            out().guardFired = true;
            const auto info = in_.provider.readOverrideInfo();
            const QString reason =
                info.isActive ? info.reason : QStringLiteral("macOS temporarily overrode the charge limit");
            setOverrideReason(reason);
            raise(notice::CalibrationOverrideAlert{.limit = static_cast<int>(guarded), .reason = reason});
            addLogLine(QStringLiteral("[OVERRIDE GUARD] Charging beyond %1% — %2").arg(whole(guarded), reason));
            rebuild();
        } else if (!(charging() && pct() > guarded) && out().guardFired) {
            out().guardFired = false;
            setOverrideReason({});
            rebuild();
        }
    }

    void limitExplanation() {
        const std::int64_t effective = effectiveAtStart_;
        const std::int64_t userLimit = wholePercent(limit());
        // A travel reason is recognised by its prefix and dropped once its window has closed. This
        // comes before the return for a charging battery, so a stale reason goes away while
        // charging too.
        if (!in_.travelChargeWindowOpen() && overrideReason().startsWith(kTravelReason)) {
            setOverrideReason({});
            rebuild();
        }
        if (charging())
            return;
        // Something holds the charge below the user's own limit, such as an effective 50 against a
        // limit of 80. The branches run from the most specific cause to the plain "Holding at".
        if (effective < userLimit) {
            QString text;
            if (in_.modes.isDischargeActive)
                text = QStringLiteral("Holding at %1% — discharge in progress").arg(effective);
            else if (in_.calibration.phase == CalibrationPhase::dischargingToLow)
                text = QStringLiteral("Calibration discharging");
            else if (in_.settings.isStorageModeEnabled)
                text = QStringLiteral("Storage mode (50%)");
            else if (holdActive())
                text = QStringLiteral("Precision hold active");
            else
                text = QStringLiteral("Holding at %1%").arg(effective);
            // Without the comparison each pass at rest would ask for a rebuild with the same text.
            if (overrideReason() != text) {
                setOverrideReason(std::move(text));
                rebuild();
            }
        } else if (!out().guardFired && !overrideReason().isEmpty() && !in_.travelChargeWindowOpen()) {
            // Nothing lowers the limit any more, so the old explanation goes. A fired guard or an
            // open travel window has a reason of its own, which this branch leaves alone.
            setOverrideReason({});
            rebuild();
        }
    }

    bool forceDischarge() {
        setTier(kForceDischarge);
        const double target = in_.modes.dischargeTarget;
        // Reaching the target exactly counts as done: with a target of 60, 60.5 goes on
        // discharging and 60 ends it.
        if (pct() > target) {
            addLogLine(QStringLiteral("[DISCHARGE] In progress: SoC %1%, target %2%").arg(whole(pct()), whole(target)));
            if (charging())
                chargeOff();
            return false;
        }
        add(Effect::Kind::releaseDischargeAssertion);
        out().dischargeTargetReached = true;
        addLogLine(QStringLiteral("[DISCHARGE] Target %1% reached at SoC %2%. Resuming normal logic.")
                       .arg(whole(target), whole(pct())));
        raise(notice::DischargeComplete{static_cast<int>(wholePercent(target))});
        // The clients see the discharge end at once: held at its target the charge stands still, and
        // no new reading would come to show it.
        rebuild();
        // Asks for another pass so that the normal tiers decide at once. The next snapshot must no
        // longer have the discharge active, or it would end up here again.
        return true;
    }

    void sailing() {
        setTier(kSailing);
        using State = SailingState;
        // With a limit of 80 and a hysteresis of 10 the floor is 70. Charging pauses at 80 and
        // resumes only below 70. Between the two, a paused battery is kept from charging, and one
        // that is not paused carries on as it was.
        const double floor = in_.modes.sailingLimit - in_.modes.sailingHysteresis;
        // A reference into the outcome, so assigning to it is what hands the new state to the next
        // pass.
        SailingState& state = out().sailingState;
        if (state == State::paused) {
            if (pct() < floor) {
                state = State::idle;
                addLogLine(QStringLiteral("[SAILING] Resumed charging at SoC %1% (below %2% threshold)")
                               .arg(whole(pct()), whole(floor)));
                chargeOn();
            } else if (charging()) {
                // Charging started again during the pause, so it is stopped without leaving the
                // paused state.
                chargeOff();
            }
            return;
        }
        if (pct() >= in_.modes.sailingLimit) {
            state = State::paused;
            addLogLine(QStringLiteral("[SAILING] Paused charging at %1%, will resume when SoC drops to %2%")
                           .arg(whole(pct()), whole(floor)));
            chargeOff();
        } else if (!charging() && pct() < floor) {
            chargeOn();
        }
    }

    bool temporaryOverride() {
        setTier(kTempOverride);
        // At 100 the override has done its work. The extra pass lets the ordinary tiers take over,
        // provided the next snapshot no longer has the override set.
        if (pct() >= 100) {
            out().temporaryOverrideEnded = true;
            addLogLine(QStringLiteral("Temporary override completed."));
            raise(notice::OverrideComplete{});
            return true;
        }
        if (!charging())
            chargeOn();
        return false;
    }

    void storage() {
        setTier(kStorage);
        // There is no gap between stopping and starting here: at the storage limit the charge is
        // stopped, and just below it charging starts again. On mains the stop is asked for on each
        // pass at or above the limit, but it is logged only while charging.
        if (pct() >= kStorageLimit) {
            if (charging())
                addLogLine(QStringLiteral("[STORAGE MODE] 50% reached. Stopping charging."));
            if (source() == kOnMains)
                chargeOff();
        } else if (!charging() && source() == kOnMains) {
            addLogLine(QStringLiteral("[STORAGE MODE] Under 50%. Charging to target."));
            chargeOn();
        }
    }

    void precisionHoldDecision() {
        // When macOS's limit is not the one that leads, the cached limit and both counters stay as
        // they were remembered.
        if (!nativeLimitLeads(modes(), in_.supportsSmartSystemMode, in_.settings.forceAdvancedControl))
            return;
        const std::optional<int> read = in_.provider.readBattlimit();
        std::optional<std::uint8_t> native;
        // Only 0 to 255 fits the one-byte field. Without the check a reading of 300 would wrap
        // round to 44 and pass for a real limit.
        if (read && *read >= 0 && *read <= 255)
            native = static_cast<std::uint8_t>(*read);
        // Also stores "none" after a failed reading, so that an old limit does not live on in the
        // cache.
        setCachedNativeLimit(native);
        if (!native)
            return;
        // A native limit below the user's own is taken as stale unless a hold is active. With 80
        // read and 90 wanted, it is dropped from the cache and the counters are left alone.
        if (wholePercent(limit()) > *native && !holdActive()) {
            addLogLine(QStringLiteral("[GUARD] Ignoring stale native limit %1% (user wants %2% — no override active)")
                           .arg(*native)
                           .arg(wholePercent(limit())));
            setCachedNativeLimit(std::nullopt);
            return;
        }
        // With a native limit of 80, charging at 82 is an overshoot and 81.9 is not.
        const bool overshoots = pct() >= *native + 2 && charging();
        // A charge the service itself had not yet stopped is no overshoot of macOS's limit.
        if (overshoots && !in_.readingAfterOwnChange)
            return;
        if (overshoots) {
            out().stabilizeCount = 0;
            out().overshootCount += 1;
            // Without an end time there is no cooldown; at the end time itself it still counts as
            // running. Overshoots are counted during a cooldown too, so the first one after it can
            // bring the hold at once.
            const bool coolingDown = in_.hold.cooldownEnd && !(in_.monotonicNow > *in_.hold.cooldownEnd);
            // One overshooting reading is not enough. The count goes back to zero on a pass that
            // shows no overshoot, while the early returns above leave it as it is.
            if (out().overshootCount >= 2 && !holdActive() && !coolingDown) {
                add(Effect::Kind::activatePrecisionHold);
                // The effect is carried out later, but the tiers that follow in this pass must
                // already choose their strategy as if the hold were in force.
                setHoldActive(true);
            }
        } else if (pct() <= *native + 1 && !charging() && holdActive()) {
            // Release needs two such passes as well: not charging and, for a native limit of 80,
            // at 81 or below. A reading between 81 and 82, or renewed charging without an
            // overshoot, starts the count again.
            out().overshootCount = 0;
            out().stabilizeCount += 1;
            if (out().stabilizeCount >= 2) {
                add(Effect::Kind::deactivatePrecisionHold);
                setHoldActive(false);
            }
        } else {
            out().overshootCount = 0;
            out().stabilizeCount = 0;
        }
    }

    // True when a travel plan or a calendar rule decided.
    bool smartContext() {
        setTier(kSmartContext);
        if (const auto& plan = in_.activeChargePlan; plan && in_.wallNow >= plan->targetChargeStartDate) {
            // The record says why the charge goes past the limit.
            const QString reason = kTravelReason + QStringLiteral(": \"%1\"").arg(plan->eventTitle);
            if (overrideReason() != reason) {
                setOverrideReason(reason);
                rebuild();
            }
            // At 100 there is nothing left to charge, yet the plan still decides, so
            // defaultLimit() does not run and stop the charge at the ordinary limit.
            if (pct() < 100) {
                addLogLine(QStringLiteral("[TRAVEL] Precision charge window open for \"%1\".").arg(plan->eventTitle));
                chargeOn();
                decision_.plan = plan;
                add(Effect::Kind::markCharging);
            }
            return true;
        }
        // The rule only raises the charge up to its own limit. With a rule of 90 and a user limit
        // of 80, 85% charges; at 90% this returns false and defaultLimit() stops the charge.
        if (const auto& override = in_.calendarOverrideLimit; override && pct() < *override) {
            addLogLine(QStringLiteral("[SMART CONTEXT] Custom calendar rule override: %1%.").arg(whole(*override)));
            chargeOn();
            return true;
        }
        return false;
    }

    void defaultLimit() {
        setTier(kDefault);
        const ChargingStrategy strategy = chargingStrategy(modes());
        // Under another strategy this tier sets its name and leaves the charge alone; lowBattery()
        // still runs after it.
        if (strategy != ChargingStrategy::hardware && strategy != ChargingStrategy::smartSystem)
            return;
        // With a limit of 80 and a hysteresis of 5, charging stops at 80 and starts below 75. From
        // 75 up to 80 nothing is asked for, so the charge stays as it is.
        const double lowerThreshold = limit() - in_.settings.customHysteresis;
        if (pct() >= limit()) {
            if (charging()) {
                addLogLine(
                    QStringLiteral("Upper threshold (%1%) reached. Stopping charging.").arg(decimalText(limit())));
                if (in_.settings.notifyOnLimit)
                    raise(notice::ChargingPaused{});
            }
            // Outside the check for charging, so the stop is asked for again on each pass at or
            // above the limit, while the log line and the notice come only when a charge is really
            // interrupted.
            chargeOff();
        } else if (pct() < lowerThreshold) {
            // The hardware strategy asks only when charging has to start. The smart system
            // strategy asks on each pass below the threshold, even while charging, and logs only a
            // start on mains.
            if (strategy == ChargingStrategy::hardware) {
                if (charging())
                    return;
                addLogLine(QStringLiteral("Hysteresis threshold (%1%) reached. Resuming charging.")
                               .arg(decimalText(lowerThreshold)));
                const bool onMains = source() != kOnBattery;
                chargeOn();
                // On battery the actuation is refused, so there is nothing to announce.
                if (in_.settings.notifyOnLimit && onMains)
                    raise(notice::ChargingResumed{});
            } else {
                if (!charging() && source() == kOnMains)
                    addLogLine(QStringLiteral("Lower threshold reached. Resuming charging."));
                chargeOn();
            }
        }
    }

    void lowBattery() {
        const double low = in_.settings.lowBatteryLimit;
        Outcome& memory = out();
        // With a low limit of 20 this covers readings above 20 up to 25 on a battery that is not
        // charging. The flag allows one notice until it is cleared at the end of this method.
        if (pct() > low && pct() <= low + 5 && !memory.hasNotifiedLowBatteryApproaching && !charging()) {
            memory.hasNotifiedLowBatteryApproaching = true;
            raise(notice::ApproachingLowBattery{.percentage = static_cast<int>(wholePercent(pct())),
                                                .limit = static_cast<int>(wholePercent(low))});
        }
        if (pct() <= low && !charging()) {
            // Integer division rounds down to a step of five: 19 gives 15 and 14 gives 10. A
            // falling battery therefore triggers again at each new step, not at each percent.
            const std::int64_t step = wholePercent(pct()) / 5 * 5;
            // The remembered step may be unset, which compares unequal to each number, so the
            // first low reading always gets through.
            if (step != memory.lastLowBatteryNotifiedTier) {
                memory.lastLowBatteryNotifiedTier = step;
                const bool smartSystem = chargingStrategy(modes()) == ChargingStrategy::smartSystem;
                addLogLine(QStringLiteral("[LOW BATTERY] %1% reached in %2 — forcing charge override.")
                               .arg(whole(low), smartSystem ? QStringLiteral("Smart System Mode")
                                                            : QStringLiteral("Hardware Mode")));
                chargeOn();
                raise(notice::LowBattery{.limit = static_cast<int>(wholePercent(low)),
                                         .percentage = static_cast<int>(wholePercent(pct()))});
            }
        }
        // The two memories are cleared at different heights. With a low limit of 20, the step is
        // forgotten above 25 and the approach notice above 30, so wavering around 25 does not
        // repeat that notice. Charging clears both.
        if (charging() || pct() > low + 5)
            memory.lastLowBatteryNotifiedTier.reset();
        if (charging() || pct() > low + 10)
            memory.hasNotifiedLowBatteryApproaching = false;
    }

    const Snapshot& in_;
    Decision& decision_;
    // Must stay declared before effectiveAtStart_: members are initialised in declaration order,
    // and the constructor computes that limit from modes_.
    ChargeModes modes_;
    std::uint8_t effectiveAtStart_ = 0;
};

} // namespace

// Each call works with a fresh decision and a fresh pass, so nothing is remembered here. What has
// to last until the next call travels in the decision's state and must come back in the next
// snapshot.
Decision decide(const Snapshot& snapshot) {
    Decision decision;
    Pass(snapshot, decision).run();
    return decision;
}

} // namespace tier
