/*
 * Works out what the calibration page says in each phase, how far a run has got, and how past and
 * coming calibrations are named. The free functions hold the wording and arithmetic and depend
 * only on their arguments; the class feeds them its latest inputs, its clock and its locale. Its
 * own state is small: whether the page is on screen and whether the drain alert is up, both used
 * to catch the charge reaching 10% while someone can see it. Hour edits leave as signals and show
 * only when they return through `setInputs`.
 */
#include "Brenmoralix/pages/control/CalibrationPageModel.h"

#include "platform/text/TextForms.h"

#include <QTimeZone>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace calibrationPage {
namespace {

// The texts below spell out 10%, and `setInputs` compares with a literal 10, so a new target has
// to be changed in those places too.
constexpr double kDrainTarget = 10;
// From this hour on, a time later today reads "tonight".
constexpr int kEveningHour = 18;

// Dropping the fraction keeps 99.9% from being shown as 100% before the battery is there.
int whole(double value) {
    return static_cast<int>(std::trunc(value));
}

QString hourText(qint64 hour) {
    return QString::number(hour) + QStringLiteral(":00");
}

// The keys are plain strings, so renaming a member of `Step` does not rename what readers of the
// map look up.
QVariantMap stepValue(const Step& step) {
    return {{QStringLiteral("number"), step.number},
            {QStringLiteral("title"), step.title},
            {QStringLiteral("detail"), step.detail},
            {QStringLiteral("done"), step.done},
            {QStringLiteral("active"), step.active}};
}

} // namespace

// Resting at full counts as charging, so that phase keeps the charging progress, the pause notice
// off mains and the native limit warning.
bool isCharging(CalibrationPhase phase) {
    return phase == CalibrationPhase::chargingToFullFirst || phase == CalibrationPhase::chargingToFullSecond ||
           phase == CalibrationPhase::restingAtFull;
}

bool isInProgress(CalibrationPhase phase) {
    return phase != CalibrationPhase::idle && phase != CalibrationPhase::completed;
}

QString dayAndTime(const QDateTime& when, const QDateTime& now, const QLocale& locale) {
    // Both sides must be in one time zone before their dates are compared; otherwise a time near
    // midnight could land on the wrong day.
    const QDateTime local = when.toTimeZone(now.timeZone());
    const QString time = platform::shortTime(locale, local.time());
    const qint64 days = now.date().daysTo(local.date());
    // A time earlier today also ends here. With the evening starting at 18, 17:59 reads "today"
    // and 18:00 reads "tonight".
    if (days == 0)
        return (local.time().hour() >= kEveningHour ? QStringLiteral("tonight at ") : QStringLiteral("today at ")) +
               time;
    if (days == 1)
        return QStringLiteral("tomorrow at ") + time;
    // Weekday names stop at six days ahead, because seven days ahead has the same name as today.
    // Later days, and days already past, fall through to the full date.
    if (days > 1 && days < 7)
        return locale.standaloneDayName(local.date().dayOfWeek(), QLocale::LongFormat) + QStringLiteral(" at ") + time;
    return mediumDate(local.date(), locale) + QStringLiteral(" at ") + time;
}

QString opportunityHint(const QDateTime& window, const QDateTime& now, const QLocale& locale) {
    return QStringLiteral("Best window: ") + dayAndTime(window, now, locale) + QStringLiteral(" — start before bed.");
}

QString relativeDay(const QDateTime& when, const QDateTime& now) {
    const QDate day = when.toTimeZone(now.timeZone()).date();
    const QDate today = now.date();
    const qint64 days = day.daysTo(today);
    // A day in the future, as after a clock change, also reads "Today" rather than giving a
    // negative count.
    if (days <= 0)
        return QStringLiteral("Today");
    if (days == 1)
        return QStringLiteral("Yesterday");
    // Counts whole months: the difference in calendar months, less one when today's day of the
    // month has not reached the earlier one. From 15 January to 14 March is 2 - 1 = 1 month, and
    // to 15 March it is 2. From 31 January to 28 February is 0, so the 28 days go on to read "4
    // weeks ago".
    const int months =
        (today.year() - day.year()) * 12 + today.month() - day.month() - (today.day() < day.day() ? 1 : 0);
    const auto count = [](qint64 n, const char* unit) {
        return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
    };
    // The largest unit that fits wins and the remainder is dropped, so 23 months read "1 year
    // ago".
    if (months >= 12)
        return count(months / 12, "year");
    if (months >= 1)
        return count(months, "month");
    if (days >= 7)
        return count(days / 7, "week");
    return count(days, "day");
}

QString mediumDate(const QDate& date, const QLocale& locale) {
    // The locale's long date without its weekday and with the month's short name.
    QString format = locale.dateFormat(QLocale::LongFormat);
    // A format such as "dddd, MMMM d, yyyy" becomes ", MMMM d, yyyy", then ", MMM d, yyyy", and
    // the loop strips the leading comma and space. Where the weekday stood last, `trimmed` removes
    // the space it leaves.
    format.remove(QStringLiteral("dddd"));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    while (!format.isEmpty() && (format.front().isSpace() || format.front() == u','))
        format.remove(0, 1);
    return locale.toString(date, format.trimmed());
}

QDateTime nextCalibration(const QDateTime& last) {
    return last.addMonths(2);
}

// The percentage matters only while discharging, where the subtitle changes at 10%. Idle yields
// empty texts. The switch has no default, so a compiler that warns about unhandled enum values can
// point out a new phase.
Phase phase(CalibrationPhase phase, double percentage) {
    switch (phase) {
    case CalibrationPhase::chargingToFullFirst:
        return {QStringLiteral("Phase 1: Charging to 100%"), QStringLiteral("Topping up to 100% for a fresh baseline"),
                QStringLiteral("bolt.circle"), false};
    case CalibrationPhase::dischargingToLow:
        return {QStringLiteral("Phase 2: Discharging to 10%"),
                percentage > kDrainTarget ? QStringLiteral("Forced discharge in progress — keep plugged in")
                                          : QStringLiteral("Battery at 10% — charging phase starting"),
                QStringLiteral("arrow.down.circle"), false};
    case CalibrationPhase::chargingToFullSecond:
        return {QStringLiteral("Phase 3: Charging to 100%"),
                QStringLiteral("Uninterrupted recharge for BMS calibration"), QStringLiteral("bolt.circle"), false};
    case CalibrationPhase::restingAtFull:
        return {QStringLiteral("Phase 4: Settling at 100%"),
                QStringLiteral("Holding at 100% for 60 min to stabilize readings"), QStringLiteral("bolt.circle"),
                false};
    case CalibrationPhase::completed:
        return {QStringLiteral("Calibration Complete"), QStringLiteral("BMS recalibrated. Limit restored."),
                QStringLiteral("checkmark.circle"), true};
    case CalibrationPhase::idle:
        break;
    }
    return {};
}

std::vector<Step> idleSteps() {
    return {
        {1, QStringLiteral("Discharge to 10%"),
         QStringLiteral("Keep your Mac plugged in. Battery will force-discharge to 10%."), false, false},
        {2, QStringLiteral("Charge to 100%"),
         QStringLiteral("Charging is resumed with no limit until the battery is fully charged."), false, false},
        {3, QStringLiteral("Restore your limit"),
         QStringLiteral("Your previous charge limit is restored automatically."), false, false},
    };
}

std::vector<Step> activeSteps(CalibrationPhase phase, double percentage) {
    const int charge = whole(percentage);
    const bool completed = phase == CalibrationPhase::completed;
    // The comparison uses the exact charge and the text its whole part, so 10.4% still counts as
    // draining although it is shown as 10%.
    const QString drainDetail = percentage <= kDrainTarget
                                    ? QStringLiteral("Battery at %1% — ready to charge").arg(charge)
                                    : QStringLiteral("Current: %1% → Target: 10%").arg(charge);
    return {
        {1, QStringLiteral("Discharge to 10%"), drainDetail, isCharging(phase) || completed,
         phase == CalibrationPhase::dischargingToLow},
        {2, QStringLiteral("Charge to 100%"), QStringLiteral("Current: %1% → Target: 100%").arg(charge), completed,
         isCharging(phase)},
        {3, QStringLiteral("Restore charge limit"),
         QStringLiteral("Your previous limit will be restored automatically."), completed, false},
    };
}

// Builds the progress card for a draining or charging phase; idle and completed give an empty
// `kind` and a value of 0. The remaining minutes are left out wherever the card asks for the
// charger, and also when less than one is left.
Progress progress(CalibrationPhase phase, double percentage, double startPercentage, qint64 minutesRemaining,
                  bool onMains) {
    const int charge = whole(percentage);
    const QString minutes =
        minutesRemaining >= 1 ? QStringLiteral("~%1 min remaining").arg(minutesRemaining) : QString();
    if (phase == CalibrationPhase::dischargingToLow) {
        if (percentage <= kDrainTarget)
            return {QStringLiteral("plugIn"), QStringLiteral("Discharging..."),
                    QStringLiteral("%1% — plug in to continue").arg(charge), 1, QString()};
        // A recorded start of 10% or less, including the default 0, cannot be the origin of a
        // drain, so the present charge stands in and the bar begins at 0.
        const double start = startPercentage > kDrainTarget ? startPercentage : percentage;
        // From a start of 80%, a charge of 45% gives 35 of 70 points, or 0.5. The floor of 1 keeps
        // a start just above 10% from dividing by almost nothing, and a charge above the start
        // counts as no progress instead of a negative one.
        const double total = std::max(start - kDrainTarget, 1.0);
        const double done = std::max(start - percentage, 0.0);
        return {QStringLiteral("discharging"), QStringLiteral("Discharging..."),
                QStringLiteral("%1% → 10%").arg(charge), std::min(done, total) / total, minutes};
    }
    // This has to come before the plain charging case, which would otherwise also match and
    // promise minutes while the charge is paused.
    if (isCharging(phase) && !onMains)
        return {QStringLiteral("plugIn"), QStringLiteral("Paused — plug in to continue"),
                QStringLiteral("%1% → 100%").arg(charge), std::clamp(percentage / 100, 0.0, 1.0), QString()};
    if (isCharging(phase))
        return {QStringLiteral("charging"), QStringLiteral("Charging to full..."),
                QStringLiteral("%1% → 100%").arg(charge), std::clamp(percentage / 100, 0.0, 1.0), minutes};
    return {};
}

QString nativeLimitWarning(CalibrationPhase phase, quint8 nativeLimit) {
    // A limit of 0 or of 100 and more gives no warning; 80 does. Outside the charging phases such
    // a limit stands in the way of nothing, so it is not mentioned.
    if (!isCharging(phase) || nativeLimit < 1 || nativeLimit > 99)
        return {};
    return QStringLiteral("Your Mac's system charge limit is set to %1%. Open System Settings → Battery → Charging "
                          "and slide it to 100% so calibration can fully charge your battery.")
        .arg(nativeLimit);
}

// A missing installation outranks a missing charger, since it has to be settled first. Any source
// other than exactly "AC", an empty one included, asks for the charger. That line is advice only:
// `canStart` looks at the installation alone.
StatusLine statusLine(bool installed, const QString& powerSource) {
    if (!installed)
        return {QStringLiteral("Helper daemon not installed — complete setup from the menu bar first."),
                QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("orange")};
    if (powerSource != QLatin1String("AC"))
        return {QStringLiteral("Plug in your charger to begin. Calibration will start automatically."),
                QStringLiteral("cable.connector"), QStringLiteral("secondary")};
    return {};
}

// Any mode other than "custom" gives the fixed night window and ignores both hours. In custom mode
// equal hours stand for the whole day, and 22 and 7 read "between 22:00 and 7:00".
QString autoStartDescription(const QString& windowMode, qint64 startHour, qint64 endHour) {
    if (windowMode != QLatin1String("custom"))
        return QStringLiteral(
            "If calibration is recommended, Brenmoralix will auto-start between 10 PM and 7 AM while plugged in.");
    if (startHour == endHour)
        return QStringLiteral("If calibration is recommended, Brenmoralix will auto-start anytime while plugged in.");
    return QStringLiteral(
               "If calibration is recommended, Brenmoralix will auto-start between %1 and %2 while plugged in.")
        .arg(hourText(startHour), hourText(endHour));
}

} // namespace calibrationPage

void CalibrationPageModel::setInputs(const Inputs& inputs) {
    checkQueue();
    // This refers to the stored inputs, so the comparison must be made before `inputs_.set`
    // replaces them. A charge going from 12% to 9.8% raises the alert; going on from 9.8% to 9.5%
    // does not raise it again after it was dismissed.
    const Inputs& before = this->inputs();
    // The drain alert: the charge crossing to 10% during the drain, seen while the page is shown.
    if (onScreen_ && !drainAlert_ && inputs.phase == CalibrationPhase::dischargingToLow && inputs.percentage <= 10 &&
        before.percentage > 10)
        drainAlert_ = true;
    inputs_.set(inputs);
}

QString CalibrationPageModel::hint() const {
    const Inputs& in = inputs();
    // The test for a window also protects the dereference below; the hint belongs to a recommended
    // calibration that has not begun.
    if (!in.recommended || !in.suggestedWindow || in.phase != CalibrationPhase::idle)
        return {};
    return calibrationPage::opportunityHint(*in.suggestedWindow, now(), locale_);
}

QString CalibrationPageModel::lastCalibratedText() const {
    const auto& last = inputs().lastCalibration;
    return last ? calibrationPage::relativeDay(*last, now()) : QStringLiteral("Never recorded");
}

QString CalibrationPageModel::lastCalibratedDate() const {
    const auto& last = inputs().lastCalibration;
    // The time is moved to the clock's zone before its date is taken, so that the day agrees with
    // the one `relativeDay` counts from.
    return last ? calibrationPage::mediumDate(last->toTimeZone(now().timeZone()).date(), locale_) : QString();
}

QString CalibrationPageModel::nextText() const {
    const auto& last = inputs().lastCalibration;
    if (!last)
        return QStringLiteral("Run your first calibration");
    // Converting first makes the two months run from the local day. Added to a time in another
    // zone, they could end on a neighbouring date.
    const QDateTime next = calibrationPage::nextCalibration(last->toTimeZone(now().timeZone()));
    return calibrationPage::mediumDate(next.date(), locale_);
}

bool CalibrationPageModel::overdue() const {
    const auto& last = inputs().lastCalibration;
    // Compares moments, not days: a calibration on 10 January at 09:00 becomes overdue just after
    // 09:00 on 10 March. Without a recorded one nothing is overdue.
    return last && calibrationPage::nextCalibration(*last) < now();
}

QVariantList CalibrationPageModel::idleSteps() const {
    QVariantList rows;
    for (const calibrationPage::Step& step : calibrationPage::idleSteps())
        rows.append(calibrationPage::stepValue(step));
    return rows;
}

QString CalibrationPageModel::autoStartDescription() const {
    return calibrationPage::autoStartDescription(inputs().windowMode, inputs().autoStartHour, inputs().autoEndHour);
}

QString CalibrationPageModel::nativeLimitWarning() const {
    return calibrationPage::nativeLimitWarning(inputs().phase, inputs().nativeChargeLimit);
}

QVariantList CalibrationPageModel::activeSteps() const {
    QVariantList rows;
    for (const calibrationPage::Step& step : calibrationPage::activeSteps(inputs().phase, inputs().percentage))
        rows.append(calibrationPage::stepValue(step));
    return rows;
}

void CalibrationPageModel::appeared() {
    checkQueue();
    onScreen_ = true;
    // Announced only when it differs: a change of the page has every binding of it read again.
    if (std::exchange(drainAlert_, false))
        emit changed();
}

void CalibrationPageModel::disappeared() {
    checkQueue();
    // The alert flag is left as it is; from now on a crossing to 10% goes by without raising it.
    onScreen_ = false;
}

void CalibrationPageModel::dismissDrainAlert() {
    checkQueue();
    drainAlert_ = false;
    emit changed();
}

void CalibrationPageModel::stepStartHour(int steps) {
    checkQueue();
    // The hour stops at the ends instead of wrapping: a step up from 23 stays 23 and sends
    // nothing.
    const int hour = std::clamp(autoStartHour() + steps, 0, 23);
    if (hour != autoStartHour())
        emit autoStartHourEdited(hour);
}

void CalibrationPageModel::stepEndHour(int steps) {
    checkQueue();
    // The end is not held above the start. An end of 7 with a start of 22 describes a window
    // across midnight, and equal hours read as anytime.
    const int hour = std::clamp(autoEndHour() + steps, 0, 23);
    if (hour != autoEndHour())
        emit autoEndHourEdited(hour);
}
