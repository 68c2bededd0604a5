/*
 * Turns charge, discharge and calendar inputs into the texts, slider limits and progress the page
 * shows, and guards the start of a discharge. The discharge rules share `wholeCharge` and
 * `targetRange`, so slider, button and explanation count the charge alike. Besides its inputs the
 * class keeps the chosen target, which new inputs leave alone, and the charge at which a running
 * discharge was first seen. Accepted starts leave as a signal carrying the target.
 */
#include "Brenmoralix/pages/control/AutomationPageModel.h"

#include <algorithm>
#include <cmath>

namespace automationPage {
namespace {

constexpr int kLowestTarget = 20;
constexpr int kHighestStartingTarget = 95;

} // namespace

// The checks run in order of precedence: without access a rule is ignored even when one is given.
CalendarStatus calendarStatus(bool smartContext, bool accessGranted, const std::optional<CalendarTriggerRule>& active) {
    if (!smartContext)
        return {};
    if (!accessGranted)
        return {true, QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("orange"),
                QStringLiteral("Calendar access required. Toggle on to grant access.")};
    if (!active)
        return {true, QStringLiteral("checkmark.circle.fill"), QStringLiteral("accent"),
                QStringLiteral("Calendar access granted. No matching events in detection window.")};
    return {true, QStringLiteral("calendar.badge.clock"), QStringLiteral("green"),
            QStringLiteral("Active: \"%1\" — charging to %2%").arg(active->name).arg(active->chargeLimit)};
}

int wholeCharge(double percentage) {
    return static_cast<int>(std::trunc(percentage));
}

// A charge of 21.9% counts as 21 and gives 20 to 20, still possible; 20.9% would give a top of 19,
// so there is no range. `to` is never below `from`, which `std::clamp` in the callers requires.
TargetRange targetRange(double percentage) {
    const int highest = wholeCharge(percentage) - 1;
    if (highest < kLowestTarget)
        return {kLowestTarget, kLowestTarget, false};
    return {kLowestTarget, highest, true};
}

// A charge of 80.6% offers 75, 100% offers 95, and at 22% the resulting 17 is raised to 20.
int initialTarget(double percentage) {
    const TargetRange range = targetRange(percentage);
    return std::clamp(std::min(wholeCharge(percentage) - 5, kHighestStartingTarget), range.from, range.to);
}

bool canStart(double percentage, double target) {
    return targetRange(percentage).possible && wholeCharge(percentage) > target;
}

// Tests the same two conditions as `canStart`, so an empty reason and a possible start go
// together; change both at once.
QString startBlockedReason(double percentage, double target) {
    const int charge = wholeCharge(percentage);
    if (!targetRange(percentage).possible)
        return QStringLiteral("The battery is at %1%. Discharging needs a charge above %2%.")
            .arg(charge)
            .arg(kLowestTarget);
    if (charge <= target)
        return QStringLiteral("The battery is already at or below %1%. Choose a lower target.")
            .arg(static_cast<int>(std::trunc(target)));
    return {};
}

QString drainLine(double percentage, double target) {
    return QStringLiteral("Battery will drain from %1% → %2% while you stay plugged in.")
        .arg(wholeCharge(percentage))
        .arg(static_cast<int>(std::trunc(target)));
}

double progress(double startCharge, double percentage, double target) {
    // From 80% to 60%, a charge of 70% gives 0.5. A start at or below the target leaves no span to
    // divide by, so the bar is either full or empty.
    const double span = startCharge - target;
    if (span <= 0)
        return percentage <= target ? 1 : 0;
    return std::clamp((startCharge - percentage) / span, 0.0, 1.0);
}

} // namespace automationPage

void AutomationPageModel::setInputs(const Inputs& inputs) {
    checkQueue();
    // The first charge seen with an active discharge stays the bar's origin until the discharge
    // ends. It is settled before the inputs are stored, so a reader of the new inputs finds the
    // matching origin.
    if (!inputs.dischargeActive)
        dischargeStartCharge_.reset();
    else if (!dischargeStartCharge_)
        dischargeStartCharge_ = inputs.percentage;
    inputs_.set(inputs);
}

QString AutomationPageModel::currentLine() const {
    return QStringLiteral("Current: %1%").arg(automationPage::wholeCharge(inputs().percentage));
}

QString AutomationPageModel::runningTargetLine() const {
    return QStringLiteral("Target: %1%").arg(automationPage::wholeCharge(inputs().dischargeTarget));
}

double AutomationPageModel::progress() const {
    return automationPage::progress(dischargeStartCharge_.value_or(inputs().percentage), inputs().percentage,
                                    inputs().dischargeTarget);
}

void AutomationPageModel::appeared() {
    checkQueue();
    // Announced only when it differs: a change of the page has every binding of it read again.
    const int before = target_;
    target_ = automationPage::initialTarget(inputs().percentage);
    if (target_ != before)
        emit changed();
}

void AutomationPageModel::editTarget(double target) {
    checkQueue();
    const automationPage::TargetRange range = automationPage::targetRange(inputs().percentage);
    const int chosen = std::clamp(static_cast<int>(std::trunc(target)), range.from, range.to);
    if (chosen == target_)
        return;
    target_ = chosen;
    emit changed();
}

void AutomationPageModel::startDischarge() {
    checkQueue();
    // The target is not clamped again as the charge falls, so it is checked against the latest
    // reading: 75 is refused once the charge is 75.9%, which counts as 75.
    if (canStart())
        emit dischargeRequested(target_);
}
