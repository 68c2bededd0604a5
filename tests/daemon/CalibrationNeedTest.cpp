/*
 * Checks how battery readings become a calibration-need score, with a scripted registry, scripted
 * power sources, in-memory preferences and a hand-advanced clock in place of the real ones.
 * SmartBattery turns registry properties into a hardware reading; CalibrationNeed combines that
 * reading with stored dates, baselines and the capacity log, and leaves score, reasons and the two
 * flags in the calibration cycle's status, where the tests read them. Charge readings take a
 * second path: each advances the clock, changes the shared charge state and calls trackSoCHistory,
 * which may set preferences that a later evaluation scores.
 */
#include "BrenmoralixDaemon/control/CalibrationNeed.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/daemon/BareCalibrationCycle.h"
#include "tests/daemon/EchoedLog.h"
#include "tests/daemon/RecordedRequests.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <functional>

namespace {

using namespace std::chrono_literals;

// The smart battery's registry entry and macOS's condition, as a test sets them.
class ScriptedRegistry final : public platform::power::BatteryRegistry {
public:
    // Empty stands for an entry that cannot be read, which differs from an empty map: an empty map
    // still gives a reading, with zeros and absent values.
    std::optional<QVariantMap> properties;
    std::optional<QVariantMap> copyProperties(const QString& serviceClass) override {
        return serviceClass == platform::power::kSmartBatteryClass ? properties : std::nullopt;
    }
};
class ScriptedSources final : public platform::power::PowerSources {
public:
    // Left empty, the key is omitted from the description altogether rather than sent as an empty
    // text.
    QString condition;
    // The description is built afresh on each call, so a condition set between two evaluations
    // shows up in the next one.
    std::optional<QList<QVariantMap>> copyDescriptions() override {
        QVariantMap battery{{"Type", "InternalBattery"}};
        if (!condition.isEmpty())
            battery.insert("BatteryHealthCondition", condition);
        return QList<QVariantMap>{battery};
    }
    // Accepts the handler but does not keep it, so changing the condition notifies nobody; a test
    // has to ask for an evaluation itself.
    bool setChangeHandler(std::function<void()>) override { return true; }
};

// A battery of 6000 mAh design with 5700 left (health 95 %), 300 cycles, no controller flags.
QVariantMap healthyBattery() {
    // The table tests rest on these numbers: health is 5700 / 6000 = 95 %, and 300 cycles is what
    // the cycle baselines are subtracted from. Changing a value here shifts their thresholds.
    return {{"CycleCount", 300},
            {"DesignCapacity", 6000},
            {"AppleRawMaxCapacity", 5700},
            {"Temperature", 3031},
            {"CalibrationStatus", 0}};
}

// What the smart battery's registry entry gives, and what it gives when a value is missing or of
// another kind.
TEST(SmartBatteryReading, TakesWholeNumbersAndFallsBackAsTheRegistryAllows) {
    // The plain numbers expect 0 for a missing value, while the calibration status is optional, so
    // that a reported 0 stays distinct from no report.
    struct Case {
        const char* name;
        QVariantMap properties;
        qint64 cycles;
        double health;
        double temperature;
        qint64 rawMax;
        std::optional<qint64> calibrationStatus;
    };
    // Temperatures arrive in tenths of a kelvin: 3031 gives 303.1 - 273.15 = 29.95 °C, and 2731
    // gives -0.05, which is reported as 0. Capacity is taken from the raw maximum, then the
    // nominal, then the plain maximum; with 4500 nominal and 100 maximum, the nominal wins and
    // health is 4500 / 5000 = 90 %. A design capacity of 0 gives health 0 instead of a division by
    // zero.
    const Case cases[] = {
        {"everything", healthyBattery(), 300, 95, 29.95, 5700, 0},
        {"nothing", {}, 0, 0, 0, 0, std::nullopt},
        {"nominal capacity when no raw one",
         {{"NominalChargeCapacity", 4500}, {"MaxCapacity", 100}, {"DesignCapacity", 5000}},
         0,
         90,
         0,
         4500,
         std::nullopt},
        {"the maximum capacity last", {{"MaxCapacity", 4000}, {"DesignCapacity", 5000}}, 0, 80, 0, 4000, std::nullopt},
        {"no design capacity", {{"AppleRawMaxCapacity", 4000}, {"DesignCapacity", 0}}, 0, 0, 0, 4000, std::nullopt},
        {"values of other kinds",
         {{"CycleCount", "300"}, {"AppleRawMaxCapacity", 4000.5}, {"Temperature", true}, {"CalibrationStatus", "1"}},
         0,
         0,
         0,
         0,
         std::nullopt},
        {"a temperature at or below freezing counts as unknown", {{"Temperature", 2731}}, 0, 0, 0, 0, std::nullopt},
        {"whole numbers that crossed a text form",
         {{"CycleCount", 12.0}, {"Temperature", 3081.0}},
         12,
         0,
         34.95,
         0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BatteryHardwareReading reading = SmartBattery::fromProperties(c.properties);
        EXPECT_EQ(reading.cycleCount, c.cycles);
        // Health and temperature come out of floating-point arithmetic, so they are compared with
        // a tolerance; the whole numbers below must match exactly.
        EXPECT_NEAR(reading.health, c.health, 1e-9);
        EXPECT_NEAR(reading.temperature, c.temperature, 1e-9);
        EXPECT_EQ(reading.rawMaxCapacity, c.rawMax);
        EXPECT_EQ(reading.calibrationStatus, c.calibrationStatus);
    }
    // What the battery does now: the current through it and the gauge's charge in mAh.
    const BatteryHardwareReading draining =
        SmartBattery::fromProperties({{"Amperage", -850}, {"AppleRawCurrentCapacity", 4321}});
    EXPECT_EQ(draining.amperage, -850);
    EXPECT_EQ(draining.rawCurrentCapacity, 4321);
    // A fractional current is refused rather than rounded to -8, and a missing charge is absent
    // rather than 0, since 0 is a value a battery could really give.
    EXPECT_FALSE(SmartBattery::fromProperties({{"Amperage", -8.5}}).amperage);
    EXPECT_FALSE(SmartBattery::fromProperties({}).rawCurrentCapacity);
    // With neither a registry nor power sources, the hardware reading is empty and Check Battery
    // counts as not reported.
    EXPECT_FALSE(SmartBattery(nullptr, nullptr).readBatteryHardware());
    EXPECT_FALSE(SmartBattery(nullptr, nullptr).reportsCheckBattery());
}

// Public, so that the table's cases can arrange the fixture.
class CalibrationNeedTest : public ::testing::Test {
public:
    // Starts from a state that scores 0, so whatever a test changes accounts for the whole score.
    // The cycle and health baselines stay unset, which keeps those two signs silent. The clock is
    // fixed, so ages in days come out the same on every run.
    CalibrationNeedTest() {
        scheduler.setWallNow(platform::WallTime(std::chrono::seconds(1'800'000'000)));
        registry->properties = healthyBattery();
        requests.state.percentage = 60;
        // A calibration last week and a full charge yesterday: nothing to say.
        preferences.setDate(CalibrationNeed::kLastCalibrationDateKey, now() - 7 * 24h);
        preferences.setDate(CalibrationNeed::kLastHighChargeDateKey, now() - 24h);
    }

    platform::WallTime now() const { return scheduler.wallNow(); }
    QStringList logLines() { return echoed.lines(); }
    // Capacity readings `ago` before now, stored as the service stores them.
    void storeCapacities(const std::vector<std::pair<std::chrono::seconds, double>>& readings) {
        // Each entry is a pair of whole seconds since the epoch and mAh. At the starting clock, a
        // reading of 5000 from six days ago becomes [1799481600, 5000]. Pass the oldest reading
        // first, because trimming a full log is expected to drop the front entry.
        QJsonArray log;
        for (const auto& [ago, mah] : readings)
            log.append(QJsonArray{
                double(std::chrono::duration_cast<std::chrono::seconds>((now() - ago).time_since_epoch()).count()),
                mah});
        preferences.setString(CalibrationNeed::kFccLogKey, QString::fromUtf8(QJsonDocument(log).toJson()));
    }
    std::vector<CalibrationNeed::CapacityPair> storedCapacities() const {
        // An unreadable log comes back as an empty list here, so a size of 0 does not tell the two
        // apart.
        return CalibrationNeed::decodeCapacityLog(preferences.stringValue(CalibrationNeed::kFccLogKey).value_or(""))
            .value_or(std::vector<CalibrationNeed::CapacityPair>{});
    }
    // One reading of the charge, `after` the previous one.
    void reading(double percent, bool charging, std::chrono::seconds after = 10s) {
        // The clock moves before the state changes, so the new percentage belongs to the later
        // moment: reading(60, false) followed by reading(44, false, 50s) is a drop of 16 points in
        // 50 s.
        scheduler.advance(after);
        requests.state.percentage = percent;
        requests.state.isCharging = charging;
        need.trackSoCHistory();
    }
    const CalibrationStatus& status() const { return calibration.status(); }

    // Order matters from here to the end of the class: members are built in the order declared and
    // destroyed in reverse, and the later ones are built from the earlier ones. The object under
    // test comes last, so all it is given already exists and outlives it.
    testsupport::TestRoot root;
    platform::ManualScheduler scheduler;
    EchoedLog echoed;
    ServiceLog log{scheduler, echoed.options(root.filePath(QStringLiteral("logs")))};
    platform::MemoryPreferences preferences;
    ServiceNotices notices;
    SettingsInForce settings;
    RecordedRequests requests;
    // Shared with the battery below, so a test can change the properties after construction and
    // the next reading sees them.
    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
    std::shared_ptr<ScriptedSources> sources = std::make_shared<ScriptedSources>();
    SmartBattery battery{registry, sources};
    BareCalibrationCycle bare{scheduler, log, preferences, notices, settings, requests};
    CalibrationCycle& calibration = bare.cycle;
    // The charge comes from the same recorder that the calibration cycle uses, so setting
    // requests.state is enough to change what is tracked.
    CalibrationNeed need{{.scheduler = scheduler,
                          .log = log,
                          .preferences = preferences,
                          .battery = battery,
                          .charge = requests,
                          .calibration = calibration}};
};

// Each threshold is approached from both sides where it has a number: 30 days give nothing and 31
// give 2 points, 100 cycles nothing and 101 give 2. Points add up, and the reasons are expected in
// the order of the checks, not in the order a case arranged them.
TEST_F(CalibrationNeedTest, EachSignAddsItsPointsAtItsThreshold) {
    struct Case {
        const char* name;
        std::function<void(CalibrationNeedTest&)> arrange;
        double score;
        QStringList reasons;
    };
    const auto daysAgo = [](int days) {
        return [days](CalibrationNeedTest& t) {
            t.preferences.setDate(CalibrationNeed::kLastCalibrationDateKey, t.now() - days * 24h);
        };
    };
    // Replaces one value in the present properties, so they must not be empty at that moment; the
    // loop restores them before each case is arranged.
    const auto property = [](const char* key, QVariant value) {
        return [key, value](CalibrationNeedTest& t) { t.registry->properties->insert(key, value); };
    };
    // Only whole days count: 14 days and 23 hours is still 14 and scores nothing, while 15 full
    // days scores 2.
    const auto noHighChargeFor = [](std::chrono::seconds ago) {
        return [ago](CalibrationNeedTest& t) {
            t.preferences.setDate(CalibrationNeed::kLastHighChargeDateKey, t.now() - ago);
        };
    };
    // What counts is the distance from the healthy battery: a baseline of 199 cycles gives 300 -
    // 199 = 101, and a health of 100.1 gives 100.1 - 95 = 5.1 points. A baseline of 0 means none
    // was saved, so no difference is taken from it.
    const auto baseline = [](qint64 cycles, double health) {
        return [cycles, health](CalibrationNeedTest& t) {
            t.preferences.setInteger(CalibrationNeed::kCycleCountAtLastKey, cycles);
            t.preferences.setDouble(CalibrationNeed::kHealthAtLastKey, health);
        };
    };
    const Case cases[] = {
        {"nothing to say", [](CalibrationNeedTest&) {}, 0, {}},
        {"no calibration on record",
         [](CalibrationNeedTest& t) { t.preferences.remove(CalibrationNeed::kLastCalibrationDateKey); },
         2,
         {"No calibration on record"}},
        {"a calibration 30 days ago", daysAgo(30), 0, {}},
        {"a calibration 31 days ago", daysAgo(31), 2, {"31 days since last calibration"}},
        {"macOS says Check Battery",
         [](CalibrationNeedTest& t) { t.sources->condition = "Check Battery"; },
         5,
         {"macOS reports: Check Battery"}},
        {"macOS says Service Recommended",
         [](CalibrationNeedTest& t) { t.sources->condition = "Service Recommended"; },
         0,
         {}},
        {"a sudden drop seen",
         [](CalibrationNeedTest& t) { t.preferences.setBool(CalibrationNeed::kSocJumpDetectedKey, true); },
         4,
         {"Sudden SoC drop detected"}},
        {"100 cycles since the baseline", baseline(200, 95), 0, {}},
        {"101 cycles since the baseline", baseline(199, 95), 2, {"101 cycles since last calibration"}},
        {"no cycle baseline", baseline(0, 95), 0, {}},
        {"health 5.0 points down", baseline(300, 100), 0, {}},
        {"health 5.1 points down", baseline(300, 100.1), 3, {"Health dropped 5.1% since last calibration"}},
        {"no health baseline", baseline(300, 0), 0, {}},
        {"no full charge for 14 days", noHighChargeFor(14 * 24h + 23h), 0, {}},
        {"no full charge for 15 days", noHighChargeFor(15 * 24h), 2, {"No charge above 95% in 15 days"}},
        {"capacity moved 6 % in a week",
         [](CalibrationNeedTest& t) {
             // The spread is (5000 - 4700) / 5000 = 6.0 %. The battery's present 5700 mAh is not
             // part of it, or the figure would be far larger.
             t.storeCapacities({{6 * 24h, 5000}, {3 * 24h, 4800}, {1h, 4700}});
         },
         3,
         {"Max capacity fluctuated 6.0% in 7 days (BMS tracking drift)"}},
        {"the 6 % was more than a week ago",
         [](CalibrationNeedTest& t) {
             // With the 5000 reading too old, only 4800 and 4700 remain, and two readings are too
             // few for a drift.
             t.storeCapacities({{8 * 24h, 5000}, {3 * 24h, 4800}, {1h, 4700}});
         },
         0,
         {}},
        {"controller flag 4", property("CalibrationStatus", 4), 0, {}},
        {"controller flag 1",
         property("CalibrationStatus", 1),
         5,
         {"Hardware controller recommends calibration (status=1)"}},
        {"controller flag 2",
         property("CalibrationStatus", 2),
         5,
         {"Hardware controller recommends calibration (status=2)"}},
        {"controller flag 3",
         property("CalibrationStatus", 3),
         5,
         {"Hardware controller recommends calibration (status=3)"}},
        {"a flag that is no whole number", property("CalibrationStatus", 1.5), 0, {}},
        {"no hardware reading skips its signs",
         [baseline](CalibrationNeedTest& t) {
             // With a readable battery this baseline would score 2, for 300 - 100 = 200 cycles.
             // The missing reading has to suppress that.
             baseline(100, 100)(t);
             t.registry->properties.reset();
         },
         0,
         {}},
        {"Check Battery with no calibration on record, then a drop",
         [](CalibrationNeedTest& t) {
             // 2 + 5 + 4 = 11, the one case here that passes the urgent limit of 7.
             t.preferences.remove(CalibrationNeed::kLastCalibrationDateKey);
             t.sources->condition = "Check Battery";
             t.preferences.setBool(CalibrationNeed::kSocJumpDetectedKey, true);
         },
         11,
         {"No calibration on record", "macOS reports: Check Battery", "Sudden SoC drop detected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationNeedTest& t = *this;
        // The cases share one fixture, so everything a case may have changed is put back first;
        // otherwise a sign from one case would count in the next.
        preferences.setDate(CalibrationNeed::kLastCalibrationDateKey, now() - 7 * 24h);
        preferences.setDate(CalibrationNeed::kLastHighChargeDateKey, now() - 24h);
        for (const QString& key : {CalibrationNeed::kSocJumpDetectedKey, CalibrationNeed::kFccLogKey,
                                   CalibrationNeed::kCycleCountAtLastKey, CalibrationNeed::kHealthAtLastKey})
            preferences.remove(key);
        // Also refills the properties after the case that emptied them.
        registry->properties = healthyBattery();
        sources->condition.clear();
        c.arrange(t);

        need.evaluateCalibrationNeed();
        EXPECT_EQ(status().needScore, c.score);
        EXPECT_EQ(status().needReasons, c.reasons);
        // Strictly above the limits: 3 points, as for lost health, recommend nothing, 4 for a
        // sudden drop do, and 5 recommend without being urgent.
        EXPECT_EQ(status().recommended, c.score > 3);
        EXPECT_EQ(status().urgent, c.score > 7);
    }
    // A score of 4 or more is logged with its reasons.
    EXPECT_TRUE(logLines().contains(
        "[CALIB-NEED] Score 11: No calibration on record; macOS reports: Check Battery; Sudden SoC drop detected"));
}

TEST_F(CalibrationNeedTest, TheCapacityLogKeepsAWeekOfAtMostTwoHundredReadings) {
    storeCapacities({{8 * 24h, 5000}, {2 * 24h, 5710}});
    need.evaluateCalibrationNeed();
    std::vector<CalibrationNeed::CapacityPair> log = storedCapacities();
    ASSERT_EQ(log.size(), 2u) << "the week-old reading dropped, this one added";
    EXPECT_EQ(log[1].second, 5700);
    EXPECT_EQ(need.computeFCCDrift(), std::nullopt) << "two readings are too few";

    // Two hundred readings a minute apart, from 5200 mAh at the oldest to 5001 at the newest.
    // Adding the present 5700 makes 201, so 5200 has to go and 5199 becomes the front.
    std::vector<std::pair<std::chrono::seconds, double>> full;
    for (int i = 200; i >= 1; --i)
        full.emplace_back(std::chrono::minutes(i), 5000 + i);
    storeCapacities(full);
    need.appendFCCReading();
    log = storedCapacities();
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front().second, 5199) << "the oldest went";
    EXPECT_EQ(log.back().second, 5700);

    // Without a capacity the log stays as it is.
    registry->properties->remove("AppleRawMaxCapacity");
    // Capacity falls back from raw to nominal to plain maximum, so all three must yield nothing; a
    // nominal value of 0 counts as no capacity.
    registry->properties->insert("NominalChargeCapacity", 0);
    registry->properties->remove("MaxCapacity");
    need.appendFCCReading();
    EXPECT_EQ(storedCapacities().size(), 200u);
}

// One reading that cannot be read costs that reading only; a log that cannot be read at all is
// kept aside, not overwritten.
TEST_F(CalibrationNeedTest, AFaultyCapacityLogLosesNothingItCouldRead) {
    const double recent = double(std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
    // The times are written in fixed notation without decimals; the default format would shorten
    // them to 1.8e+09 and lose the seconds that set them apart.
    preferences.setString(CalibrationNeed::kFccLogKey,
                          QStringLiteral("[[%1, 5000], \"x\", [%2, 4800], [%3], [%4, null], [%5, 4700]]")
                              .arg(recent - 300, 0, 'f', 0)
                              .arg(recent - 200, 0, 'f', 0)
                              .arg(recent - 150, 0, 'f', 0)
                              .arg(recent - 120, 0, 'f', 0)
                              .arg(recent - 100, 0, 'f', 0));
    // The text, the pair without a capacity and the pair with null are skipped. The three left,
    // 5000, 4800 and 4700, are just enough for a drift: 300 / 5000 = 6.0 %.
    EXPECT_NEAR(*need.computeFCCDrift(), 6.0, 1e-9);

    // Cut off in the middle, so the text is not valid JSON and no single entry can be rescued.
    // After the evaluation the old text must stand unchanged under the other key, and the new log
    // holds only the present reading.
    preferences.setString(CalibrationNeed::kFccLogKey, QStringLiteral("[[1800000000, 50"));
    EXPECT_EQ(need.computeFCCDrift(), std::nullopt);
    need.evaluateCalibrationNeed();
    EXPECT_EQ(preferences.stringValue(CalibrationNeed::kFccLogUnreadableKey), QStringLiteral("[[1800000000, 50"));
    EXPECT_EQ(storedCapacities().size(), 1u);
    EXPECT_TRUE(logLines().contains("[CALIB-NEED] Capacity log unreadable; kept aside under "
                                    "app.brenmoralix.calibration.fccLog.unreadable, starting a new one."));
}

TEST_F(CalibrationNeedTest, ASuddenDropOffTheChargerIsNoticedOnce) {
    struct Case {
        const char* name;
        bool charging;
        std::chrono::seconds gap; // between the 60 % reading and the 44 % one
        bool noticed;
    };
    const Case cases[] = {
        {"16 points in 50 s on battery", false, 50s, true},
        {"the same while charging", true, 50s, false},
        {"16 points in 61 s", false, 61s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.remove(CalibrationNeed::kSocJumpDetectedKey);
        // Long enough for the previous case's readings to leave the two-minute history, so its
        // percentages cannot be taken for the start of this drop.
        scheduler.advance(10min); // a fresh history
        reading(60, c.charging);
        reading(44, c.charging, c.gap);
        EXPECT_EQ(preferences.boolValue(CalibrationNeed::kSocJumpDetectedKey).value_or(false), c.noticed);
    }
    // Readings every 10 s keep two minutes of history: the drop is measured over the last minute.
    preferences.remove(CalibrationNeed::kSocJumpDetectedKey);
    // The first case above has already logged a jump, so the lines are counted from here instead
    // of expecting exactly one.
    const qsizetype toldBefore = logLines().filter("[CALIB-NEED] SoC jump: ").size();
    for (int i = 0; i < 12; ++i)
        reading(70, false);
    reading(54, false);
    // This second reading is still 16 points below the 70 % readings of the last minute, yet it
    // must not add another line.
    reading(54, false);
    EXPECT_TRUE(preferences.boolValue(CalibrationNeed::kSocJumpDetectedKey).value_or(false));
    EXPECT_EQ(logLines().filter("[CALIB-NEED] SoC jump: ").size(), toldBefore + 1) << "told once";
    // With readings 10 s apart, the drop is measured from the one 50 s back, not from one a full
    // 60 s back or from the oldest in the history.
    EXPECT_EQ(logLines().last(), "[CALIB-NEED] SoC jump: 16.0% in 50s");
}

// Both conditions are needed: 97 % off the charger and 94.9 % on it leave no date, while exactly
// 95 % on it does. The fixture's date is removed first, so that any date found was written by
// these readings.
TEST_F(CalibrationNeedTest, AHighChargeIsStampedOnlyWhileCharging) {
    preferences.remove(CalibrationNeed::kLastHighChargeDateKey);
    reading(97, false);
    EXPECT_FALSE(preferences.dateValue(CalibrationNeed::kLastHighChargeDateKey));
    reading(94.9, true);
    EXPECT_FALSE(preferences.dateValue(CalibrationNeed::kLastHighChargeDateKey));
    reading(95, true);
    EXPECT_EQ(preferences.dateValue(CalibrationNeed::kLastHighChargeDateKey), now());
}

TEST_F(CalibrationNeedTest, TheBaselineAfterARunResetsTheNeed) {
    // No calibration on record and a sudden drop make 2 + 4 = 6 points, enough for a
    // recommendation that the baseline can then clear.
    preferences.remove(CalibrationNeed::kLastCalibrationDateKey);
    preferences.setBool(CalibrationNeed::kSocJumpDetectedKey, true);
    need.evaluateCalibrationNeed();
    ASSERT_TRUE(status().recommended);

    // Without hardware values there is nothing to store as a baseline, so the recommendation has
    // to survive the attempt.
    registry->properties.reset();
    need.saveCalibrationNeedBaseline();
    EXPECT_TRUE(status().recommended) << "without a reading nothing is reset";

    registry->properties = healthyBattery();
    need.saveCalibrationNeedBaseline();
    EXPECT_EQ(preferences.integerValue(CalibrationNeed::kCycleCountAtLastKey), 300);
    EXPECT_EQ(preferences.doubleValue(CalibrationNeed::kHealthAtLastKey), 95.0);
    // Looks for the key itself: the drop mark must be removed, not merely set to false.
    EXPECT_FALSE(preferences.value(CalibrationNeed::kSocJumpDetectedKey));
    EXPECT_EQ(status().needScore, 0);
    EXPECT_TRUE(status().needReasons.isEmpty());
    EXPECT_FALSE(status().recommended);
    EXPECT_TRUE(logLines().contains("[CALIB-NEED] Baseline saved: cycles=300, health=95.0%"));
}

} // namespace
