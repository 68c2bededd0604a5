/*
 * Checks the text, colours and numbers that the insight pages derive from battery, history,
 * thermal and power readings, without building any user interface. Most tests walk a table of
 * inputs with their expected output, and the rows sit on or next to the values where a result
 * changes. Input comes from the battery helper below, from hand-filled structs and from
 * dailyHistory, which yields one sample per day. Dates, time zones and, where a locale's format
 * matters, locales are passed in, so those results do not depend on the machine's clock or
 * settings. The tests share no mutable state and can run in any order.
 */
#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"
#include "Brenmoralix/pages/insight/HealthRules.h"
#include "Brenmoralix/pages/insight/OverviewRules.h"
#include "Brenmoralix/pages/insight/PowerFlowRules.h"
#include "Brenmoralix/pages/insight/ThermalRules.h"

#include "tests/app/insight/InsightTestHistory.h"

#include <gtest/gtest.h>

namespace {

using insighttest::dailyHistory;
using ThermalState = ThermalMonitorService::ThermalState;

// Design capacity and health are set together so that an unknown health looks like a battery whose
// design capacity could not be read: nullopt gives capacity 0 and no percentage. The other fields
// keep their defaults.
HardwareBatteryInfo battery(std::optional<double> health, qint64 cycles = 360) {
    HardwareBatteryInfo info;
    info.cycleCount = cycles;
    info.designCapacity = health ? 5000 : 0;
    info.healthPercent = health;
    return info;
}

// The first and last cards share one colour, taken from the deficit to 100. A deficit of 5 is
// already a warning and 15 is danger, while 14.5 still warns. Pulsing has its own limit: health
// 89.9 pulses and 90 does not. So 85.5 pulses although its colour is only a warning.
TEST(OverviewCards, HealthColoursAndPulseByDeficit) {
    const struct {
        std::optional<double> health;
        const char* degraded;
        const char* healthValue;
        const char* color;
        bool pulsing;
    } cases[] = {
        {95, "\u22125.0%", "95%", "warning", false},
        {85, "\u221215.0%", "85%", "danger", true},
        {85.5, "\u221214.5%", "86%", "warning", true},
        {100.3, "\u22120.0%", "100%", "green", false},
        {89.9, "\u221210.1%", "90%", "warning", true},
        {90, "\u221210.0%", "90%", "warning", false},
        // No design capacity: unknown, never a dead battery.
        {std::nullopt, "—", "—", "secondary", false},
    };
    // Health above 100 must not show a negative deficit: 100.3 gives a deficit of 0.0 and a value
    // of 100%. The deficit keeps one decimal while the health is rounded to a whole number, so
    // 85.5 reads 14.5% lost but 86% left.
    for (const auto& c : cases) {
        const auto cards = overviewPage::cards(battery(c.health), std::nullopt);
        // An ASSERT leaves the whole test on failure, which keeps the indexing below from reaching
        // past the end of a shorter list.
        ASSERT_EQ(cards.size(), 4u);
        EXPECT_EQ(cards[0].value, QString::fromUtf8(c.degraded)) << c.health.value_or(-1);
        EXPECT_EQ(cards[0].color, c.color) << c.health.value_or(-1);
        EXPECT_EQ(cards[3].value, QString::fromUtf8(c.healthValue)) << c.health.value_or(-1);
        EXPECT_EQ(cards[3].color, c.color);
        EXPECT_EQ(cards[3].isPulsing, c.pulsing) << c.health.value_or(-1);
    }
    EXPECT_EQ(overviewPage::cards(battery(std::nullopt), std::nullopt)[0].sub, "design capacity unknown");

    // No battery info at all differs from info without a design capacity: the first card says it
    // is still calculating rather than that the capacity is unknown.
    const auto waiting = overviewPage::cards(std::nullopt, std::nullopt);
    EXPECT_EQ(waiting[0].sub, "calculating...");
    EXPECT_EQ(waiting[1].value, "—");
    EXPECT_EQ(waiting[1].color, "blue");
    EXPECT_EQ(waiting[2].value, "—");
    EXPECT_EQ(waiting[2].color, "secondary");
    EXPECT_FALSE(waiting[3].isPulsing);
}

TEST(OverviewCards, CyclesCountDownFrom1000AndRateColours) {
    // The remaining count stops at zero, so 1200 cycles do not show as -200.
    EXPECT_EQ(overviewPage::cards(battery(90, 1200), std::nullopt)[1].sub, "0 remaining");
    EXPECT_EQ(overviewPage::cards(battery(90, 0), std::nullopt)[1].sub, "1000 remaining");
    // The colour follows the unrounded rate. Both -1.0 and -0.99 print as -1.0%, yet only the
    // first is a warning; comparing the rounded text would colour them alike.
    const struct {
        double rate;
        const char* value;
        const char* color;
    } cases[] = {{-1.0, "-1.0% / mo", "warning"}, {-0.99, "-1.0% / mo", "green"}, {-2.0, "-2.0% / mo", "danger"}};
    for (const auto& c : cases) {
        const auto card = overviewPage::cards(std::nullopt, c.rate)[2];
        EXPECT_EQ(card.value, c.value) << c.rate;
        EXPECT_EQ(card.color, c.color) << c.rate;
    }
}

TEST(OverviewStatus, SentenceBannerAndStrip) {
    using overviewPage::Status;
    // Builds a status under Precision Hold. The excess is shown in whole points without rounding
    // up, so 83.7 over a limit of 80 reads 3%, and it stops at zero when the charge is below the
    // limit, as with 78.9.
    const auto held = [](double percentage, int native) {
        Status s;
        s.precisionHold = true;
        s.percentage = percentage;
        s.nativeLimit = native;
        return s;
    };
    Status onAdapter;
    Status chargingToFull;
    chargingToFull.charging = true;
    // With the limit switched off, the time to full must win over the time to limit: the sentence
    // names 45 minutes, not 20.
    chargingToFull.limitEnabled = false;
    chargingToFull.timeToFull = 45;
    chargingToFull.timeToLimit = 20;
    Status chargingNoTimes;
    chargingNoTimes.charging = true;
    // Zero means that no estimate exists. The sentence then drops the time instead of promising
    // 0m.
    chargingNoTimes.timeToLimit = 0;
    chargingNoTimes.timeToFull = 0;
    Status onBattery;
    // 192 minutes is 3 times 60 plus 12, shown as 3h 12m.
    onBattery.timeToEmpty = 192;
    const struct {
        Status status;
        const char* text;
    } cases[] = {
        {held(83.7, 80), "Apple limit exceeded by 3%. Precision Hold active."},
        {held(78.9, 80), "Apple limit exceeded by 0%. Precision Hold active."},
        // No native limit read: no excess to name; the sentence falls through.
        {held(83.7, 0), "Live battery analytics and performance monitoring."},
        {onAdapter, "Live battery analytics and performance monitoring."},
        {onBattery, "3h 12m remaining"},
        {chargingToFull, "Charging: 45m to full"},
        {chargingNoTimes, "Charging..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overviewPage::statusText(c.status), c.text);

    // The banner depends on a reason being set: charging at 81 over a limit of 80 shows nothing
    // until then. With a reason, 81 still counts as held and 81.5 as beyond the limit, so a
    // reading one point over does not switch the wording.
    Status override;
    override.charging = true;
    override.chargeLimit = 80;
    override.percentage = 81;
    EXPECT_EQ(overviewPage::overrideBanner(override), "");
    override.overrideReason = QStringLiteral("Calibration");
    EXPECT_EQ(overviewPage::overrideBanner(override), "Charge held below limit — Calibration");
    override.percentage = 81.5;
    EXPECT_EQ(overviewPage::overrideBanner(override),
              "Charging beyond limit — Calibration. Brenmoralix resumes automatically.");

    // The charging flag picks which time is shown, and the other one is never a substitute: on
    // battery with no time to empty the label is a dash even though a time to full of 90 is
    // present. Below one hour the hour part is left out.
    const struct {
        bool charging;
        qint64 toEmpty, toFull;
        const char* label;
    } times[] = {{false, 0, 90, "—"}, {false, 60, 90, "1h 0m"}, {true, 60, 125, "2h 5m"}, {true, 60, 59, "59m"}};
    for (const auto& t : times) {
        Status s;
        s.charging = t.charging;
        s.timeToEmpty = t.toEmpty;
        s.timeToFull = t.toFull;
        EXPECT_EQ(overviewPage::stripTime(s), QString::fromUtf8(t.label));
    }
}

TEST(OverviewTrend, NewestThirtySamplesWithTheirDates) {
    const auto trend = overviewPage::trend(dailyHistory(45), QTimeZone::utc());
    EXPECT_EQ(trend.title, "Last 30 readings");
    // Of 45 samples the oldest 15 are dropped. The charge rises one point per day here, so the
    // kept range runs from 55 to 84, oldest first.
    ASSERT_EQ(trend.charges.size(), 30u);
    EXPECT_EQ(trend.charges.front(), 55) << "sample 16 of 45";
    EXPECT_EQ(trend.charges.back(), 84);
    // Samples 15, 30 and 44 from 2027-01-15.
    EXPECT_EQ(trend.dates, (std::vector<QString>{"01/30", "02/14", "02/28"}));

    // The title counts the samples actually present, not the limit of 30. One sample is too few
    // for date labels and two samples give two, so short histories do not get three labels.
    EXPECT_EQ(overviewPage::trend({}, QTimeZone::utc()).title, "Last 0 readings");
    const auto one = overviewPage::trend(dailyHistory(1), QTimeZone::utc());
    EXPECT_EQ(one.title, "Last 1 readings");
    EXPECT_TRUE(one.dates.empty());
    EXPECT_EQ(overviewPage::trend(dailyHistory(2), QTimeZone::utc()).dates.size(), 2u);
}

TEST(OverviewForecast, QuarterOfReplacementAndNoDefaultsShownAsForecasts) {
    // The months are added to today and the quarter is read from the resulting date: 3 months from
    // 10 January is April, hence Q2, and 60 months from December 2026 is December 2031. Zero
    // months is due now and names no quarter.
    const struct {
        int months;
        QDate today;
        const char* label;
    } quarters[] = {
        {1, QDate(2027, 1, 10), "Q1 2027"},  {11, QDate(2027, 1, 10), "Q4 2027"},  {3, QDate(2027, 1, 10), "Q2 2027"},
        {0, QDate(2027, 1, 10), "Due soon"}, {60, QDate(2026, 12, 15), "Q4 2031"},
    };
    for (const auto& q : quarters)
        EXPECT_EQ(overviewPage::replacementLabel(q.months, q.today), q.label) << q.months;

    const QDate today(2027, 3, 1);
    // Up to 10 samples the forecast's months are its fixed answer: no quarter is shown.
    const auto few = overviewPage::forecast(dailyHistory(8, 96, 0.1), std::nullopt, today);
    EXPECT_EQ(few.replacement, "—");
    EXPECT_TRUE(few.showsHint);
    // A rising health gives no measurable loss: the 36-month answer is no forecast either.
    EXPECT_EQ(overviewPage::forecast(dailyHistory(20, 90, -0.1), std::nullopt, today).replacement, "—");
    // A falling health over 20 days is a forecast.
    const auto falling = overviewPage::forecast(dailyHistory(20, 96, 0.05), battery(93), today);
    EXPECT_NE(falling.replacement, "—");
    EXPECT_FALSE(falling.showsHint);
    // Health reported by the hardware takes precedence over the history, whose newest sample here
    // is 96 - 19 * 0.05 = 95.05.
    EXPECT_EQ(falling.currentHealth, "93%");
    // At or below 80 the replacement is due.
    EXPECT_EQ(overviewPage::forecast(dailyHistory(20, 81, 0.1), std::nullopt, today).replacement, "Due soon");
    // With neither samples nor hardware info both figures are dashes, not zeros.
    const auto empty = overviewPage::forecast({}, std::nullopt, today);
    EXPECT_EQ(empty.currentHealth, "—");
    EXPECT_EQ(empty.inTwelveMonths, "—");
}

TEST(OverviewCoach, TipsFollowHeatChargeAndAdaptiveMode) {
    // Heat outranks the charging advice, as the critical row at 95% shows. The charging tip needs
    // a charge strictly above 90 and Adaptive Mode off, so 90 gives none and 90.5 does. A null tip
    // in the table means that no tip is expected.
    const struct {
        ThermalState thermal;
        bool charging;
        double percentage;
        bool adaptive;
        const char* tip;
    } cases[] = {
        {ThermalState::nominal, false, 50, false, nullptr},
        {ThermalState::nominal, true, 95, false, "Consider enabling Adaptive Mode"},
        {ThermalState::nominal, true, 90, false, nullptr},
        {ThermalState::nominal, true, 90.5, false, "Consider enabling Adaptive Mode"},
        {ThermalState::nominal, true, 95, true, nullptr},
        {ThermalState::serious, false, 50, true, "Your Mac is running hot."},
        {ThermalState::critical, true, 95, true, "Your Mac is running hot."},
        // Adaptive Mode off: no claim that it lowered the limit.
        {ThermalState::serious, false, 50, false, nullptr},
    };
    for (const auto& c : cases) {
        const auto tip = overviewPage::contextualTip({c.thermal, c.charging, c.percentage, c.adaptive});
        if (!c.tip)
            EXPECT_FALSE(tip.has_value()) << c.percentage;
        else
            EXPECT_TRUE(tip && tip->startsWith(QLatin1String(c.tip)))
                << c.percentage << " " << tip.value_or("-").toStdString();
    }

    EXPECT_EQ(overviewPage::suggestionText(23, QLocale(QLocale::German, QLocale::Germany)),
              "You frequently charge overnight to 100% (often from ~23:00). A Night Mode schedule can cap this "
              "automatically.");
    // Hours and minutes also where the locale's short time form carries seconds.
    EXPECT_TRUE(overviewPage::suggestionText(22, QLocale::c()).contains(QStringLiteral("(often from ~22:00).")))
        << overviewPage::suggestionText(22, QLocale::c()).toStdString();
    EXPECT_EQ(overviewPage::suggestionText(std::nullopt),
              "You frequently charge overnight to 100%. A Night Mode schedule can cap this automatically.");

    // The severity decides whether a badge appears, not the wattage: the same 12.44 W shows a
    // badge when elevated and none when normal.
    PowerDrainReport report;
    report.drainRateWatts = 12.44;
    report.severity = DrainSeverity::elevated;
    EXPECT_EQ(overviewPage::drainBadge(report)->text, "12.4W drain");
    EXPECT_EQ(overviewPage::drainBadge(report)->color, "orange");
    report.severity = DrainSeverity::normal;
    EXPECT_FALSE(overviewPage::drainBadge(report).has_value());

    // The suggested rule runs from 23 to 7, across midnight, and must pass the rule's own
    // validation, since problem() has to come back empty.
    const ChargeScheduleRule rule = overviewPage::nightModeRule();
    EXPECT_EQ(rule.name, "Night Mode (AI)");
    EXPECT_EQ(rule.daysOfWeek, (std::vector<qint64>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rule.startHour, 23);
    EXPECT_EQ(rule.endHour, 7);
    EXPECT_EQ(rule.chargeLimit, 50);
    EXPECT_FALSE(rule.dischargeTarget.has_value());
    EXPECT_TRUE(rule.problem().isEmpty());
    EXPECT_TRUE(overviewPage::hasNightModeRule({overviewPage::nightModeRule()}));
    // The name alone does not identify the rule. Once the user changes the limit from 50 to 60 it
    // no longer counts as the suggested one, although it is still called Night Mode (AI).
    ChargeScheduleRule edited = rule;
    edited.chargeLimit = 60;
    EXPECT_FALSE(overviewPage::hasNightModeRule({edited}));
}

TEST(HardwareInfo, ReadFromTheRegistryEntry) {
    EXPECT_FALSE(HardwareBatteryInfo::fromRegistry(std::nullopt).has_value());
    // The raw capacity wins over MaxCapacity when both exist: 4382 of 4563 is 96.03%, whereas the
    // 100 beside it would give about 2%. A capacity stored as a double is accepted, but one stored
    // as a string reads as 0. That gives a known health of 0.0% in red, unlike a missing or zero
    // design capacity, which leaves health unknown.
    const struct {
        QVariantMap properties;
        qint64 maxCapacity;
        std::optional<double> health;
        const char* healthText;
        const char* color;
    } cases[] = {
        {{{"AppleRawMaxCapacity", 4382}, {"MaxCapacity", 100}, {"DesignCapacity", 4563}},
         4382,
         96.03,
         "96.0%",
         "green"},
        {{{"MaxCapacity", 4000}, {"DesignCapacity", 5000}}, 4000, 80, "80.0%", "orange"},
        {{{"MaxCapacity", 4250}, {"DesignCapacity", 5000}}, 4250, 85, "85.0%", "orange"},
        {{{"MaxCapacity", 3500.0}, {"DesignCapacity", 5000}}, 3500, 70, "70.0%", "red"},
        {{{"MaxCapacity", 4000}}, 4000, std::nullopt, "—", "secondary"},
        {{{"MaxCapacity", 4000}, {"DesignCapacity", 0}}, 4000, std::nullopt, "—", "secondary"},
        {{{"MaxCapacity", QStringLiteral("4000")}, {"DesignCapacity", 5000}}, 0, 0, "0.0%", "red"},
    };
    for (const auto& c : cases) {
        const auto info = HardwareBatteryInfo::fromRegistry(c.properties);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->maxCapacity, c.maxCapacity);
        // Checked with ASSERT so that the optional is dereferenced below only when both sides hold
        // a value.
        ASSERT_EQ(info->healthPercent.has_value(), c.health.has_value()) << c.healthText;
        if (c.health) {
            EXPECT_NEAR(*info->healthPercent, *c.health, 0.01);
        }
        const auto cells = hardwareStats::cells(*info);
        EXPECT_EQ(cells[4].value, QString::fromUtf8(c.healthText));
        EXPECT_EQ(cells[4].color, c.color) << c.healthText;
    }
    // The registry voltage is divided by 1000 and shown with two decimals: 12600 becomes 12.60.
    const auto volts = HardwareBatteryInfo::fromRegistry(QVariantMap{{"Voltage", 12600}, {"CycleCount", 1234567}});
    EXPECT_EQ(hardwareStats::cells(*volts)[3].value, "12.60");
    EXPECT_EQ(hardwareStats::cells(*volts)[0].value, "1234567") << "no grouping";
}

TEST(HealthPage, RateForecastAndRetention) {
    const struct {
        std::optional<double> rate;
        const char* text;
        const char* verdict;
        const char* color;
    } rates[] = {
        {-0.5, "-0.5% / mo", "Excellent", "green"},
        {-1.5, "-1.5% / mo", "Normal", "warning"},
        {-5, "-5.0% / mo", "Elevated", "danger"},
        {std::nullopt, "—", "Need 7+ days", "secondary"},
    };
    // Text, verdict and colour are three separate functions of the same optional rate, so each row
    // checks that they agree, including the missing rate, which asks for more days instead of
    // showing zero.
    for (const auto& r : rates) {
        EXPECT_EQ(healthPage::rateText(r.rate), QString::fromUtf8(r.text));
        EXPECT_EQ(healthPage::rateVerdict(r.rate), r.verdict);
        EXPECT_EQ(healthPage::rateColor(r.rate), r.color);
    }

    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Fifty days after the start of the test history, which falls in early March 2027.
    const platform::WallTime march2027 = insighttest::kStart + std::chrono::hours(24 * 50);
    // The second value is a confidence and 0.3 is the lowest tested that lets the date through; at
    // 0.29 the same date is withheld and the history is used instead.
    const healthPage::ForecastInputs confident{march2027, 0.3};
    const healthPage::ForecastInputs unsure{march2027, 0.29};
    EXPECT_EQ(healthPage::forecastValue(confident, {}, english, QTimeZone::utc()), "Mar 2027");
    EXPECT_EQ(healthPage::forecastDetail(confident, {}), "Est. 80% health date");
    EXPECT_EQ(healthPage::forecastValue(unsure, {}, english, QTimeZone::utc()), "—")
        << "the fixed 24 months of an empty history are no forecast";
    EXPECT_EQ(healthPage::forecastDetail(unsure, {}), "Need more history");
    EXPECT_TRUE(healthPage::forecastValue(unsure, dailyHistory(20, 96, 0.05), english, QTimeZone::utc())
                    .endsWith(QLatin1String(" mo")));
    // The line under the figure says what the figure is: months measured, or a date, never "need
    // more history" under a figure, nor a date's caption over none.
    EXPECT_EQ(healthPage::forecastDetail(unsure, dailyHistory(20, 96, 0.05)), "To 80% at the measured rate");
    // High confidence without a date must not bring up the date's caption; with an empty history
    // too, both lines fall back to their no-data form.
    const healthPage::ForecastInputs confidentWithoutDate{std::nullopt, 0.9};
    EXPECT_EQ(healthPage::forecastValue(confidentWithoutDate, {}, english, QTimeZone::utc()), "—");
    EXPECT_EQ(healthPage::forecastDetail(confidentWithoutDate, {}), "Need more history");

    EXPECT_EQ(healthPage::currentHealth(std::nullopt, {}), "—");
    EXPECT_EQ(healthPage::currentHealth(battery(97.46), {}), "97.5%");
    EXPECT_EQ(healthPage::currentHealth(battery(std::nullopt), dailyHistory(3, 92, 0.5)), "91.0%")
        << "unknown hardware health falls back to the newest sample";

    // Thirty samples are cut to the newest twelve. Health starts at 100 and loses 0.5 a day, so
    // the first bar stands for 91 and is 91 * 1.4 = 127.4 high, and the last for 85.5.
    const auto bars = healthPage::retentionBars(dailyHistory(30, 100, 0.5), QTimeZone::utc());
    ASSERT_EQ(bars.size(), 12u);
    EXPECT_DOUBLE_EQ(bars.front().height, (100 - 0.5 * 18) * 1.4) << "sample 19 of 30 first";
    EXPECT_TRUE(bars.front().healthy) << "91 is above 90";
    EXPECT_FALSE(bars.back().healthy) << "85.5 is not";
    EXPECT_EQ(bars.back().date, "02/13");
}

TEST(ThermalPage, AveragePeakAndTheLastDay) {
    auto history = dailyHistory(3);
    history[0].temperature = 30.4;
    history[1].temperature = 31.0;
    // A temperature of 0 stands for no reading and is left out of both the average and the chart.
    // The mean of 30.4 and 31.0 is 30.7, rounded to 31; counting the zero would pull it down to
    // about 20.
    history[2].temperature = 0;
    EXPECT_EQ(thermalPage::averageTemperature(history), "31°C");
    EXPECT_EQ(thermalPage::averageTemperature({}), "--");
    EXPECT_EQ(thermalPage::temperatures(history), (std::vector<double>{30.4, 31.0}));

    // The peak is the most severe state wherever it stands in the list. A name that is not a known
    // state is skipped, so it neither wins over Nominal nor shows up as a peak when it is alone.
    const struct {
        std::vector<QString> states;
        const char* peak;
        const char* color;
    } peaks[] = {
        {{}, "--", "secondary"},
        {{"Nominal", "Melting"}, "Nominal", "blue"},
        {{"Critical", "Fair", "Nominal"}, "Critical", "red"},
        {{"Fair", "Serious"}, "Serious", "orange"},
        {{"Melting"}, "--", "secondary"},
    };
    for (const auto& p : peaks) {
        std::vector<KXHistorySnapshot> samples;
        for (const QString& state : p.states)
            samples.push_back(KXHistorySnapshot{{}, 50, 90, state, false, 0});
        EXPECT_EQ(thermalPage::peakThermal(samples), p.peak);
        // The colour is looked up from the text peakThermal returns, so its placeholder for no
        // data must be accepted here as well.
        EXPECT_EQ(thermalPage::peakColor(thermalPage::peakThermal(samples)), p.color);
    }

    // Samples every 2 hours over two days: the charts take the 24 hours before now.
    std::vector<KXHistorySnapshot> twoDays;
    for (int i = 0; i < 25; ++i)
        twoDays.push_back(
            KXHistorySnapshot{insighttest::kStart + std::chrono::hours(2 * i), 50, 90, "Nominal", false, 30});
    const auto now = insighttest::kStart + std::chrono::hours(48);
    const auto day = thermalPage::lastDay(twoDays, now);
    // Both ends of the window count: samples at hours 24, 26 and so on to 48 make 13. Leaving out
    // the one exactly 24 hours old would give 12.
    ASSERT_EQ(day.size(), 13u);
    EXPECT_EQ(day.front().timestamp, now - std::chrono::hours(24));
}

TEST(PowerFlowPage, LoadLevelsAndColours) {
    // A level begins at its lower bound: 4.99 is Idle and 5 is Light, 19.9 is Light and 20 is
    // Moderate. A negative load matches no lower level and ends up as Peak.
    const struct {
        double load;
        const char* category;
        const char* color;
    } cases[] = {
        {0, "Idle", "green"},     {4.99, "Idle", "green"}, {5, "Light", "green"}, {19.9, "Light", "green"},
        {20, "Moderate", "blue"}, {45, "Heavy", "orange"}, {80, "Peak", "red"},   {-1, "Peak", "red"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(powerFlowPage::loadCategory(c.load), c.category) << c.load;
        EXPECT_EQ(powerFlowPage::loadColor(c.load), c.color) << c.load;
    }
    // On mains the reading is the adapter's rating: no load is made up from it.
    EXPECT_EQ(powerFlowPage::systemLoad(false, 8, std::nullopt), 8);
    // The first argument says whether the machine is on mains. There the second value is ignored,
    // whether 0 or 10, and the result stays empty unless a measured load is passed. On battery a
    // measured load also wins, 9 over 8.
    EXPECT_EQ(powerFlowPage::systemLoad(true, 0, std::nullopt), std::nullopt);
    EXPECT_EQ(powerFlowPage::systemLoad(true, 10, std::nullopt), std::nullopt);
    EXPECT_EQ(powerFlowPage::systemLoad(true, 10, 23.5), 23.5) << "a measured load, on mains too";
    EXPECT_EQ(powerFlowPage::systemLoad(false, 8, 9), 9);
    EXPECT_EQ(powerFlowPage::watts(12), "12.0 W");
}

} // namespace
