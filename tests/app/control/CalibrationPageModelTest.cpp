/*
 * Checks the wording and numbers of the calibration page at two levels. The first tests call free
 * functions that take the moment, present time, locale or charge as arguments, so the date results
 * do not depend on the day the test runs. The later ones drive a page model: a whole set of inputs
 * goes in through setInputs, and texts, alerts or signals are read back. Those tests reuse one
 * inputs object and change single fields, so earlier values stay in force, and the drain alert
 * depends on the order of the calls.
 */
#include "Brenmoralix/pages/control/CalibrationPageModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimeZone>

namespace {

using namespace calibrationPage;

// In December this zone is one hour ahead of UTC, which is why 23:30 UTC on the 15th is expected
// as 00:30 on the 16th.
const QTimeZone kZone("Europe/Berlin");
const QLocale kDay24(QLocale::English, QLocale::UnitedKingdom); // writes 21:00
const QLocale kUS(QLocale::English, QLocale::UnitedStates);     // writes 9:00 PM

// The defaults give December 2026, so most rows name only a day and an hour; at(15, 12, 0, 11) is
// noon on 15 November.
QDateTime at(int day, int hour, int minute = 0, int month = 12, int year = 2026) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), kZone);
}

// The calendar day decides, not the hours between: 23:50 to 00:30 is forty minutes yet reads
// "tomorrow". Three days ahead gives a weekday name, eight days ahead a full date.
TEST(CalibrationDates, DayPhrasesFollowTheCalendarDaysAndTheLocalesClock) {
    // 15 December 2026 is a Tuesday.
    const struct {
        QDateTime now;
        QDateTime when;
        QLocale locale;
        const char* phrase;
    } cases[] = {
        {at(15, 10), at(15, 21), kDay24, "tonight at 21:00"},
        {at(15, 10), at(15, 23, 30), kDay24, "tonight at 23:30"},
        {at(15, 6), at(15, 9), kDay24, "today at 09:00"},
        {at(15, 23, 50), at(16, 0, 30), kDay24, "tomorrow at 00:30"},
        {at(15, 0, 10), at(15, 23, 59), kDay24, "tonight at 23:59"},
        {at(15, 23, 59), at(16, 9), kUS, "tomorrow at 9:00\u202fAM"},
        {at(15, 12), at(18, 21), kDay24, "Friday at 21:00"},
        {at(15, 12), at(23, 21), kDay24, "23 Dec 2026 at 21:00"},
        {at(15, 12), at(23, 21), kUS, "Dec 23, 2026 at 9:00\u202fPM"},
        // A moment given in UTC is read in the local day.
        {at(15, 12), QDateTime(QDate(2026, 12, 15), QTime(23, 30), QTimeZone::utc()), kDay24, "tomorrow at 00:30"},
    };
    for (const auto& c : cases) {
        // The moment described comes first and the present second, the reverse of the table's
        // columns.
        QString phrase = dayAndTime(c.when, c.now, c.locale);
        QString expected = QString::fromUtf8(c.phrase);
        // Older locale data writes a plain space before AM/PM.
        phrase.replace(QChar(0x202f), u' ');
        // Replaced on the expected side too, so a row passes with either kind of space.
        expected.replace(QChar(0x202f), u' ');
        EXPECT_EQ(phrase, expected) << c.phrase;
    }
    EXPECT_EQ(opportunityHint(at(15, 21), at(15, 10), kDay24), "Best window: tonight at 21:00 — start before bed.");
}

// Weeks and months count only when complete: 1 to 15 December is 14 days, so 2 weeks, while 16
// September to 15 December is a day short of three months, so 2. Two minutes across midnight are
// already "Yesterday".
TEST(CalibrationDates, HistoryCountsCalendarDaysAndMonths) {
    const struct {
        QDateTime last;
        QDateTime now;
        const char* text;
    } cases[] = {
        {at(15, 1), at(15, 23), "Today"},
        {at(14, 23, 59), at(15, 0, 1), "Yesterday"},
        {at(12, 12), at(15, 12), "3 days ago"},
        {at(1, 12), at(15, 12), "2 weeks ago"},
        {at(15, 12, 0, 11), at(15, 12), "1 month ago"},
        {at(16, 12, 0, 9), at(15, 12), "2 months ago"},
        {at(15, 12, 0, 12, 2024), at(15, 12), "2 years ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeDay(c.last, c.now), c.text) << c.text;
    // Two months after 31 December would be 31 February, so the date falls back to the month's
    // last day, the 28th.
    EXPECT_EQ(nextCalibration(at(31, 12)).date(), QDate(2027, 2, 28));
    EXPECT_EQ(mediumDate(QDate(2026, 12, 15), kUS), "Dec 15, 2026");
}

TEST(CalibrationActive, PhaseStepsAndProgressFollowThePhaseAndTheCharge) {
    using P = CalibrationPhase;
    const struct {
        P phase;
        double charge;
        // The charge the drain began from; with 0 the drain's progress stays at 0.
        double start;
        const char* subtitle;
        const char* step1Detail;
        bool step1Done, step1Active, step2Active;
        const char* kind;
        // A drain is measured from its start down to 10: from 80 to 45 is 35 of 70 points, so 0.5.
        // A charge above the start (85 against 80) gives 0, not a negative value. While charging
        // it is the charge over 100.
        double value;
    } cases[] = {
        {P::chargingToFullFirst, 79.6, 0, "Topping up to 100% for a fresh baseline", "Current: 79% → Target: 10%", true,
         false, true, "charging", 0.796},
        {P::dischargingToLow, 45, 80, "Forced discharge in progress — keep plugged in", "Current: 45% → Target: 10%",
         false, true, false, "discharging", 0.5},
        {P::dischargingToLow, 85, 80, "Forced discharge in progress — keep plugged in", "Current: 85% → Target: 10%",
         false, true, false, "discharging", 0},
        {P::dischargingToLow, 45, 0, "Forced discharge in progress — keep plugged in", "Current: 45% → Target: 10%",
         false, true, false, "discharging", 0},
        {P::dischargingToLow, 10, 80, "Battery at 10% — charging phase starting", "Battery at 10% — ready to charge",
         false, true, false, "plugIn", 1},
        {P::completed, 100, 0, "BMS recalibrated. Limit restored.", "Current: 100% → Target: 10%", true, false, false,
         "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(phase(c.phase, c.charge).subtitle, QString::fromUtf8(c.subtitle)) << c.subtitle;
        // The steps are indexed unchecked below, so the list must hold at least three.
        const std::vector<Step> steps = activeSteps(c.phase, c.charge);
        EXPECT_EQ(steps[0].detail, QString::fromUtf8(c.step1Detail));
        EXPECT_EQ(steps[0].done, c.step1Done) << c.subtitle;
        EXPECT_EQ(steps[0].active, c.step1Active) << c.subtitle;
        EXPECT_EQ(steps[1].active, c.step2Active) << c.subtitle;
        EXPECT_EQ(steps[2].done, c.phase == P::completed);
        // Zero minutes means no estimate, hence the empty minutes line expected for each row.
        const Progress shown = progress(c.phase, c.charge, c.start, 0);
        EXPECT_EQ(shown.kind, c.kind) << c.subtitle;
        EXPECT_NEAR(shown.value, c.value, 1e-9) << c.subtitle;
        EXPECT_TRUE(shown.minutesLine.isEmpty());
    }
    EXPECT_EQ(progress(P::chargingToFullSecond, 50, 0, 42).minutesLine, "~42 min remaining");
    EXPECT_TRUE(phase(P::completed, 100).completed);
}

TEST(CalibrationActive, TheSystemLimitWarningShowsOnlyWhileChargingBelowFull) {
    using P = CalibrationPhase;
    // A limit of 0 or 100 gives no warning, and neither does a limit of 80 while discharging.
    EXPECT_TRUE(nativeLimitWarning(P::chargingToFullSecond, 0).isEmpty());
    EXPECT_TRUE(nativeLimitWarning(P::chargingToFullSecond, 100).isEmpty());
    EXPECT_TRUE(nativeLimitWarning(P::dischargingToLow, 80).isEmpty());
    EXPECT_TRUE(
        nativeLimitWarning(P::chargingToFullSecond, 80).startsWith("Your Mac's system charge limit is set to 80%."));
}

TEST(CalibrationIdle, StatusLineAndAutoStartDescription) {
    EXPECT_EQ(statusLine(false, QStringLiteral("AC")).color, "orange");
    EXPECT_EQ(statusLine(true, QStringLiteral("Battery")).icon, "cable.connector");
    EXPECT_TRUE(statusLine(true, QStringLiteral("AC")).text.isEmpty());
    const struct {
        const char* mode;
        // The systemManaged row passes 1 and 6 yet expects 10 PM to 7 AM, so these hours count
        // only in custom mode. Equal hours (22 and 22) mean the whole day, not an empty window.
        qint64 start, end;
        const char* text;
    } cases[] = {
        {"systemManaged", 1, 6, "between 10 PM and 7 AM while plugged in."},
        {"custom", 22, 22, "anytime while plugged in."},
        {"custom", 1, 6, "between 1:00 and 6:00 while plugged in."},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(autoStartDescription(QString::fromLatin1(c.mode), c.start, c.end).endsWith(c.text)) << c.text;
}

TEST(CalibrationPage, AnErrorSetWhileHiddenShowsWhenThePageOpensAndTheDrainAlertOnlyOnACrossingSeen) {
    CalibrationPageModel page;
    CalibrationInputs in;
    in.calibrationError = QStringLiteral("Daemon connection unavailable. Reinstall from the menu bar.");
    in.phase = CalibrationPhase::dischargingToLow;
    in.percentage = 9.5;
    page.setInputs(in);
    // Called after the inputs are set, so the error must be kept until the page opens.
    page.appeared();
    EXPECT_EQ(page.errorText(), "Daemon connection unavailable. Reinstall from the menu bar.");
    EXPECT_FALSE(page.drainAlert()); // already below 10 when the page opened

    // Back above 10, so that the next value, 9.9, is a crossing the open page sees.
    in.percentage = 10.4;
    page.setInputs(in);
    in.percentage = 9.9;
    page.setInputs(in);
    EXPECT_TRUE(page.drainAlert());
    page.dismissDrainAlert();
    // Still below 10 and no new crossing, so the dismissed alert must stay closed.
    in.percentage = 9.8;
    page.setInputs(in);
    EXPECT_FALSE(page.drainAlert());
}

// The service pauses a charging phase while the Mac is off mains; the page says it is paused, not
// charging, and says charging again once the charger is back.
TEST(CalibrationPage, AChargingPhaseOffMainsShowsAsPaused) {
    CalibrationPageModel page;
    CalibrationInputs in;
    in.phase = CalibrationPhase::chargingToFullSecond;
    in.percentage = 40;
    // Given from the start, so the empty line while paused comes from the power source and not
    // from a missing estimate.
    in.minutesRemaining = 30;
    in.powerSource = QStringLiteral("Battery");
    page.setInputs(in);
    EXPECT_EQ(page.progressTitle(), "Paused — plug in to continue");
    EXPECT_EQ(page.progressKind(), "plugIn");
    EXPECT_TRUE(page.minutesLine().isEmpty());
    in.powerSource = QStringLiteral("AC");
    page.setInputs(in);
    EXPECT_EQ(page.progressTitle(), "Charging to full...");
    EXPECT_EQ(page.minutesLine(), "~30 min remaining");
}

TEST(CalibrationPage, HourSteppersStopAtTheirEnds) {
    CalibrationPageModel page;
    // Both spies watch before the inputs are set, so a signal sent by setInputs itself would also
    // fail the zero counts.
    QSignalSpy start(&page, &CalibrationPageModel::autoStartHourEdited);
    QSignalSpy end(&page, &CalibrationPageModel::autoEndHourEdited);
    CalibrationInputs in;
    // Start at the top of the range and end at the bottom, so the first step of each would leave 0
    // to 23; it must neither wrap round nor emit.
    in.autoStartHour = 23;
    in.autoEndHour = 0;
    page.setInputs(in);
    page.stepStartHour(1);
    page.stepEndHour(-1);
    EXPECT_EQ(start.count(), 0);
    EXPECT_EQ(end.count(), 0);
    page.stepStartHour(-1);
    // Stops the test here when nothing was emitted, since the next line reads the first emission.
    ASSERT_EQ(start.count(), 1);
    EXPECT_EQ(start.at(0).at(0).toInt(), 22);
}

} // namespace
