// The catalogue: the texts, id, level, category and gates of every notice the system raises, one
// `compose` per notice of core/services/Notice.h. The manager applies the gates and the common
// 900 s cooldown per id, so a row only says what it posts.
#include "core/services/NoticeDelivery.h"
#include "platform/text/TextForms.h"

using namespace platform;

namespace {

using Priority = NoticePriority;
using Manager = NotificationManager;

// Twice the common 900 s cooldown; only the excessive drain notice uses it.
constexpr Duration kExcessiveDrainInterval = std::chrono::seconds(1800);
// A length of 24 hours, not a calendar day. The calibration recommendation uses it with a stored
// key, the display and sleep prevention notices as their interval.
constexpr Duration kOncePerDay = std::chrono::seconds(86400);

// Gives plain decimal digits in every locale, without group separators, so the result can serve in
// an id as well as in a text.
QString number(int value) {
    return QString::number(value);
}

NoticeDelivery compose(const notice::ChargingPaused&) {
    return {.id = QStringLiteral("charging_paused"),
            .title = QStringLiteral("Charging Paused"),
            .body = QStringLiteral("Battery protected at your target. Running on AC."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// Three notices carry the title "Charging Resumed": this one, sailing_resumed and
// sleep_charge_resumed. Only the id tells them apart, and each has its own cooldown, so one
// doesn't hold back another.
NoticeDelivery compose(const notice::ChargingResumed&) {
    return {.id = QStringLiteral("charging_resumed"),
            .title = QStringLiteral("Charging Resumed"),
            .body = QStringLiteral("Battery dropped below threshold. Re-engaging charging."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// The 10% is literal text and is repeated in the calibration notices below, so a change of that
// level has to be made in all of them.
NoticeDelivery compose(const notice::CalibrationOpportunity&) {
    return {.id = QStringLiteral("calibration_opportunity"),
            .title = QStringLiteral("Good Time to Calibrate"),
            .body = QStringLiteral("Unplug your charger before bed, let it drain to 10% overnight, then plug back in."),
            .priority = Priority::passive,
            .category = Manager::categoryCalibration};
}

NoticeDelivery compose(const notice::LowBattery& n) {
    // One id per 5-point band, so a further fall is announced even within the cooldown.
    const int band = n.percentage / 5 * 5;
    // Integer division cuts the percentage down to a multiple of 5: 19 and 15 both give
    // low_battery_15, while 14 gives low_battery_10 and so isn't held back by the notice sent at
    // 15. The body shows the exact percentage, not the band.
    return {.id = QStringLiteral("low_battery_") + number(band),
            .title = QStringLiteral("Low Battery"),
            .body = QStringLiteral("Battery at ") + number(n.percentage) +
                    QStringLiteral("%. Please connect to power to preserve lifespan."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryBatteryAlert,
            .gates = {.lowBatteryAlert = true}};
}

// Unlike the low battery notice, this one has a single id, so a fall from 24% to 21% within the
// cooldown isn't announced again. Both set the same lowBatteryAlert gate.
NoticeDelivery compose(const notice::ApproachingLowBattery& n) {
    return {.id = QStringLiteral("low_battery_approaching"),
            .title = QStringLiteral("Battery Approaching Threshold"),
            .body = QStringLiteral("Battery at ") + number(n.percentage) +
                    QStringLiteral("%. Low battery threshold (") + number(n.limit) +
                    QStringLiteral("%) approaching soon."),
            .priority = Priority::passive,
            .category = Manager::categoryBatteryAlert,
            .gates = {.lowBatteryAlert = true}};
}

NoticeDelivery compose(const notice::Thermal&) {
    return {.id = QStringLiteral("thermal_pause"),
            .title = QStringLiteral("Thermal Protection"),
            .body = QStringLiteral("Charging paused until battery cools down."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryThermal};
}

// The notice carries no number, so the 60% is fixed in the sentence and must be kept equal to the
// limit that Adaptive Mode really applies.
NoticeDelivery compose(const notice::AdaptiveHeatProtection&) {
    return {.id = QStringLiteral("adaptive_heat"),
            .title = QStringLiteral("Heat Protection Active"),
            .body = QStringLiteral("Adaptive Mode reduced your charge limit to 60% due to high temperatures."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryThermal};
}

NoticeDelivery compose(const notice::OverrideComplete&) {
    return {.id = QStringLiteral("override_done"),
            .title = QStringLiteral("Full Charge Reached"),
            .body = QStringLiteral("Charged to 100%. Resuming health mode."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// Both directions share one id, so a switch to battery and back within 900 s falls under the same
// cooldown. The source name goes into the sentence unchanged and has to read well after "running
// on".
NoticeDelivery compose(const notice::PowerSource& n) {
    return {.id = QStringLiteral("power_change"),
            .title = QStringLiteral("Power Source Changed"),
            .body = QStringLiteral("Your Mac is now running on ") + n.to + QStringLiteral("."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// The figure is the target that was set, not a fresh reading, so the two may differ slightly when
// the notice is shown.
NoticeDelivery compose(const notice::DischargeComplete& n) {
    return {.id = QStringLiteral("discharge_done"),
            .title = QStringLiteral("Discharge Complete"),
            .body = QStringLiteral("Battery reached ") + number(n.targetPercentage) +
                    QStringLiteral("%. Resuming normal charging mode."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

NoticeDelivery compose(const notice::DischargeUnsupported&) {
    return {.id = QStringLiteral("discharge_unsupported"),
            .title = QStringLiteral("Discharge Not Supported"),
            .body = QStringLiteral("This Mac can't run on battery while plugged in, so discharge was cancelled."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryBatteryAlert};
}

// The reason opens the body and the row adds the full stop, so it must be a non-empty phrase
// without one of its own. The limit appears only in the title, as in "Battery Charging Beyond
// 80%"; the id leaves it out, so a changed limit doesn't escape the cooldown.
NoticeDelivery compose(const notice::CalibrationOverrideAlert& n) {
    return {.id = QStringLiteral("calibration_override"),
            .title = QStringLiteral("Battery Charging Beyond ") + number(n.limit) + QStringLiteral("%"),
            .body = n.reason + QStringLiteral(". Brenmoralix will resume control once macOS finishes."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryBatteryAlert};
}

// Returns an optional because the idle phase has nothing to announce. Each other phase has its own
// id, so a quick step from one phase to the next is still announced within the cooldown. Only the
// discharge phase is time-sensitive: its text asks the user to unplug, and the battery can't drain
// as described until that is done.
std::optional<NoticeDelivery> compose(const notice::CalibrationPhaseStarted& n) {
    // Fills in the category that the phases share. The texts arrive as parameters, which
    // QStringLiteral can't take because it needs a literal, so they are converted at run time.
    const auto phaseNotice = [](const char* id, Priority priority, const char* title, const char* body) {
        return NoticeDelivery{.id = QString::fromUtf8(id),
                              .title = QString::fromUtf8(title),
                              .body = QString::fromUtf8(body),
                              .priority = priority,
                              .category = Manager::categoryCalibration};
    };
    switch (n.phase) {
    case CalibrationPhase::idle:
        return std::nullopt;
    case CalibrationPhase::chargingToFullFirst:
        return phaseNotice("cal_charge_first", Priority::passive, "Calibration: Charging to 100%",
                           "Phase 1: Topping up to 100% for a fresh baseline. Keep your Mac plugged in.");
    case CalibrationPhase::dischargingToLow:
        return phaseNotice("cal_discharge", Priority::timeSensitive, "Calibration: Unplug to Discharge",
                           "Phase 2: Unplug your charger to let the battery discharge to 10%. Brenmoralix will "
                           "notify you when to reconnect.");
    case CalibrationPhase::chargingToFullSecond:
        return phaseNotice("cal_charge_second", Priority::passive, "Calibration: Recharging",
                           "Phase 3: Charging uninterrupted to 100% for BMS calibration.");
    case CalibrationPhase::restingAtFull:
        return phaseNotice("cal_resting", Priority::passive, "Calibration: Settling at 100%",
                           "Phase 4: Holding at full charge for 60 minutes to stabilize BMS readings.");
    case CalibrationPhase::completed:
        return phaseNotice("cal_complete", Priority::passive, "Calibration Complete",
                           "BMS recalibrated. Battery health readings are now accurate.");
    }
    // The switch has no default, so a compiler that checks enum switches can point out a new phase
    // without a text. This return covers a value outside the listed phases.
    return std::nullopt;
}

// Has the same title as cal_drain_done but speaks of a battery still near 10%. The separate ids
// let that notice follow within the cooldown when the level is reached.
NoticeDelivery compose(const notice::CalibrationPlugIn&) {
    return {.id = QStringLiteral("cal_plug_in"),
            .title = QStringLiteral("Calibration: Plug In Now"),
            .body = QStringLiteral("Battery is near 10%. Plug in your charger to start the charge phase."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

NoticeDelivery compose(const notice::CalibrationDrainComplete&) {
    return {.id = QStringLiteral("cal_drain_done"),
            .title = QStringLiteral("Calibration: Plug In Now"),
            .body = QStringLiteral("Battery has reached 10%. Plug in your charger to start the charge phase."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

// Not the same as cal_complete, which announces the completed phase passively. This one is
// time-sensitive and adds that the charge limit is restored; with different ids, the cooldown
// doesn't merge the two.
NoticeDelivery compose(const notice::CalibrationComplete&) {
    return {.id = QStringLiteral("cal_done"),
            .title = QStringLiteral("Calibration Complete"),
            .body =
                QStringLiteral("BMS recalibrated. Battery health readings are now accurate. Charge limit restored."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

NoticeDelivery compose(const notice::CalibrationChargerReconnected&) {
    return {.id = QStringLiteral("cal_charger_reconnected"),
            .title = QStringLiteral("Calibration Interrupted — Charger Reconnected"),
            .body = QStringLiteral("Your charger was reconnected before the battery reached 10%. Unplug to continue "
                                   "calibration or cancel it."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

// The counterpart of cal_charger_reconnected: there the charger is in the way of the drain, here
// it is missing while the battery should charge.
NoticeDelivery compose(const notice::CalibrationPowerLoss&) {
    return {.id = QStringLiteral("cal_power_loss"),
            .title = QStringLiteral("Calibration Paused — Power Lost"),
            .body = QStringLiteral("AC power was disconnected during charging phase. Reconnect to resume calibration."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

// The title says stopped, not paused: after cal_power_loss or cal_thermal_pause calibration can
// resume, but here the text asks the user to change settings and retry.
NoticeDelivery compose(const notice::CalibrationChargeStalled&) {
    return {.id = QStringLiteral("cal_charge_stalled"),
            .title = QStringLiteral("Calibration Stopped — Couldn't Reach 100%"),
            .body = QStringLiteral("Set your macOS charge limit to 100% (System Settings → Battery) and turn off "
                                   "Optimized Battery Charging, then retry."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

NoticeDelivery compose(const notice::CalibrationUnplugToDischarge&) {
    return {.id = QStringLiteral("cal_unplug_discharge"),
            .title = QStringLiteral("Calibration — Unplug to Continue"),
            .body = QStringLiteral("macOS is keeping the battery charged, so it can't drain while plugged in. Unplug "
                                   "your charger to continue — charging resumes automatically at 10%."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

// The thermal state is put between parentheses as it comes, so it should be a short readable word;
// an empty one would leave "()" in the text.
NoticeDelivery compose(const notice::CalibrationThermalPause& n) {
    return {.id = QStringLiteral("cal_thermal_pause"),
            .title = QStringLiteral("Calibration Paused — High Temperature"),
            .body = QStringLiteral("Mac is running hot (") + n.thermalState +
                    QStringLiteral("). Calibration will resume when temperature drops."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryCalibration};
}

// Urgency changes the title and the priority but neither the id nor the stored key. An urgent
// recommendation therefore shares the daily limit with an ordinary one and doesn't get through
// just because it is urgent. The body is the reason alone, so it has to be a complete text.
NoticeDelivery compose(const notice::CalibrationRecommended& n) {
    return {.id = QStringLiteral("cal_recommended"),
            .title = n.urgent ? QStringLiteral("Calibration Recommended (Urgent)")
                              : QStringLiteral("Calibration Recommended"),
            .body = n.topReason,
            .priority = n.urgent ? Priority::timeSensitive : Priority::passive,
            .category = Manager::categoryCalibration,
            .gates = {.storedOnce = NoticeStoredOnce{Manager::calibRecommendLastSentKey, kOncePerDay}}};
}

NoticeDelivery compose(const notice::SailingModePaused& n) {
    return {.id = QStringLiteral("sailing_paused"),
            .title = QStringLiteral("Charging Paused"),
            .body = QStringLiteral("Battery reached ") + number(n.limit) +
                    QStringLiteral("%. Will resume when it drops below the recharge buffer."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// The number is the level below which charging starts again, not the limit it charges to. With a
// threshold of 75 the body begins "Battery dropped below 75%".
NoticeDelivery compose(const notice::SailingModeResumed& n) {
    return {.id = QStringLiteral("sailing_resumed"),
            .title = QStringLiteral("Charging Resumed"),
            .body = QStringLiteral("Battery dropped below ") + number(n.resumeThreshold) +
                    QStringLiteral("%. Resuming charging to limit."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// Only an absent title is replaced by "a travel event"; a title that is present but empty is used
// as it is. The quotation marks belong to the fixed text, so the title should come without its
// own.
NoticeDelivery compose(const notice::SmartContextTravel& n) {
    return {.id = QStringLiteral("smart_context_travel"),
            .title = QStringLiteral("Charging to 100% for Travel"),
            .body = QStringLiteral("Brenmoralix detected \"") +
                    n.eventTitle.value_or(QStringLiteral("a travel event")) +
                    QStringLiteral("\" in your calendar and is allowing a full charge."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryBatteryAlert};
}

// Worded in the past tense, so it still reads correctly when the user first sees it after the Mac
// wakes.
NoticeDelivery compose(const notice::SleepChargingPaused&) {
    return {.id = QStringLiteral("sleep_charge_paused"),
            .title = QStringLiteral("Charging Paused During Sleep"),
            .body = QStringLiteral("Charging was paused while your Mac slept. It will resume on wake."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

NoticeDelivery compose(const notice::SleepChargingResumed&) {
    return {.id = QStringLiteral("sleep_charge_resumed"),
            .title = QStringLiteral("Charging Resumed"),
            .body = QStringLiteral("Your Mac woke up — charging limit restored."),
            .priority = Priority::passive,
            .category = Manager::categoryChargingEvent};
}

// The watts are in the title but not in the id, so a changing figure doesn't count as a new notice
// during the interval. The process name opens the body and must not be empty, or the sentence
// loses its subject.
NoticeDelivery compose(const notice::ExcessiveDrain& n) {
    return {.id = QStringLiteral("excessive_drain"),
            .title = QStringLiteral("High Power Drain: ") + fixedDecimal(n.watts, 1) + QStringLiteral("W"),
            .body = n.topProcess + QStringLiteral(" is consuming significant power. Typical idle drain is ~") +
                    fixedDecimal(n.baseline, 1) + QStringLiteral("W."),
            .priority = Priority::timeSensitive,
            .category = Manager::categoryPowerDrain,
            .gates = {.needsViewer = true, .interval = kExcessiveDrainInterval}};
}

// The hours stay out of the id, so going from 4 to 5 hours doesn't produce a second notice within
// the day. The word "Hours" is fixed, so the text suits counts of two or more.
NoticeDelivery compose(const notice::DisplayOn& n) {
    return {.id = QStringLiteral("display_on_extended"),
            .title = QStringLiteral("Display On for ") + number(n.hours) + QStringLiteral(" Hours"),
            .body = QStringLiteral("Your display has been continuously on for ") + number(n.hours) +
                    QStringLiteral(" hours. Dimming or briefly closing the lid can halve power draw."),
            .priority = Priority::passive,
            .category = Manager::categoryPowerDrain,
            .gates = {.needsViewer = true, .interval = kOncePerDay}};
}

// The count picks the wording. Below 2 the text names the process alone; with 3 it reads "3 apps
// including" that process, so the count has to include the named one. The id depends on neither,
// so another process doesn't bypass the daily interval.
NoticeDelivery compose(const notice::SleepPrevention& n) {
    return {.id = QStringLiteral("sleep_prevention_active"),
            .title = QStringLiteral("Sleep Prevented on Battery"),
            .body = n.count < 2
                        ? n.topProcess + QStringLiteral(" is preventing your Mac from sleeping, draining battery.")
                        : number(n.count) + QStringLiteral(" apps including ") + n.topProcess +
                              QStringLiteral(" are preventing your Mac from sleeping, draining battery."),
            .priority = Priority::passive,
            .category = Manager::categoryPowerDrain,
            .gates = {.needsViewer = true, .interval = kOncePerDay}};
}

} // namespace

// Picks the overload by the type the variant holds. The return type is spelled out because
// std::visit needs one result type for all alternatives, while most rows return a plain delivery
// and the calibration phase row an optional. An alternative without a matching compose fails to
// compile, and overloads in the unnamed namespace must be declared above this point to be found.
// An empty result means there is nothing to send, as for the idle phase.
std::optional<NoticeDelivery> composeNotice(const Notice& notice) {
    return std::visit([](const auto& row) -> std::optional<NoticeDelivery> { return compose(row); }, notice);
}
