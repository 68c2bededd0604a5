#include "BrenmoralixDaemon/control/SettingsIngestion.h"
#include "BrenmoralixDaemon/control/StateAssembly.h"
#include "tests/daemon/ActuationService.h"

#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A service that takes settings records: the decision and macOS's overrides are counted, the
// limit sync runs for real against the recording SMC.
struct IngestionService : ActuationService {
    struct Calendar {
        int accessRequests = 0;
        int stops = 0;
        void requestAccess() { ++accessRequests; }
        void stopPeriodicDetection() { ++stops; }
    };

    bool& isAdaptiveModeEnabled = settings.isAdaptiveModeEnabled;
    bool& notifyOnCycle = settings.notifyOnCycle;
    bool& notifyOnPowerChange = settings.notifyOnPowerChange;
    bool& notifyOnLowBattery = settings.notifyOnLowBattery;
    bool& stopChargingOnSleep = settings.stopChargingOnSleep;
    std::vector<ScheduleRule>& scheduleRules = settings.scheduleRules;
    settings::RateWindow window;
    std::optional<platform::MonotonicTime>& lastSettingsUpdateTime = window.lastSettingsUpdateTime;
    platform::WorkItem& pendingSyncWorkItem = window.pendingSyncWorkItem;

    platform::MemoryPreferences prefs;
    Calendar calendar;
    std::optional<CalibrationAutomationSettings> savedCalibration;
    std::optional<TravelAutomationSettings> savedTravel;
    int pushes = 0;
    int decisions = 0;
    int adaptiveEvaluations = 0;
    int overridesDisabled = 0;
    int overridesRestored = 0;

    // --- settings::Host ---
    void replaceSettings(ChargeSettings next) { settings = std::move(next); }
    settings::RateWindow& rateWindow() { return window; }
    std::weak_ptr<IngestionService> weakSelf() {
        return std::static_pointer_cast<IngestionService>(ActuationService::shared_from_this());
    }
    void saveAutomationSettings(const CalibrationAutomationSettings& settings) { savedCalibration = settings; }
    void saveTravelAutomationSettings(const TravelAutomationSettings& settings) { savedTravel = settings; }
    const CalibrationStatus& calibrationStatus() const { return calibration; }
    void adoptLimitDuringCalibration(double limit) { calibration.savedLimit = limit; }
    const DischargeSailingState& dischargeSailing() const { return modes; }
    const PrecisionHoldState& precisionHold() const { return hold; }
    void clearStalePrecisionHold() { hold.clearStale(); }
    platform::MemoryPreferences& preferences() { return prefs; }
    void pushFirmwareLimit(std::uint8_t value) { actuation::pushFirmwareLimit(*this, value); }
    // Once the SMC queue has run: what CHLS held then and what had been saved by then.
    std::vector<std::uint8_t> chlsWhenLanded;
    QStringList savedWhenLanded;
    void awaitFirmwareLimit() {
        clock.runUntilIdle();
        chlsWhenLanded = smc.keys["CHLS"];
        if (prefs.doubleValue(settings::kChargeLimitKey))
            savedWhenLanded << QStringLiteral("preferences");
        if (!native.written.empty())
            savedWhenLanded << QStringLiteral("macOS limit");
        if (savedCalibration || savedTravel)
            savedWhenLanded << QStringLiteral("automation");
    }
    void refreshRecord() {
        assembly::mirrorSettings(batteryState, settings, forceSmartSystemMode(), supportsSmartSystemMode(),
                                 hold.cachedNativeLimit);
        ++pushes;
    }
    Calendar& calendarContext() { return calendar; }
    void applyThresholdLogic() { ++decisions; }
    void evaluateAdaptiveMode() { ++adaptiveEvaluations; }
    bool needsHardwareOverrideDisabled() { return ::needsHardwareOverrideDisabled(chargeModes()); }
    void disableHardwareOverrides() { ++overridesDisabled; }
    void restoreHardwareOverrides() { ++overridesRestored; }
    bool isNativeChargeLimitActive() const { return false; }
    void syncBCLMToHardware() { actuation::syncBCLMToHardware(*this); }

    IngestionService() { chlsAvailable = true; }

    void receive(const QJsonObject& record) {
        settings::updateSettingsJSON(*this, QString::fromUtf8(QJsonDocument(record).toJson()));
        clock.runUntilIdle();
    }
};

static_assert(settings::Host<IngestionService>);

// The record the application sends from its defaults, with the given limit.
QJsonObject recordFromDefaults(double limit = 80) {
    DaemonSettings settings = DaemonSettings::defaults();
    settings.customChargeLimit = limit;
    return contract::json::encodeObject(settings).value();
}

QJsonObject rule(int start, int end, double limit) {
    return QJsonObject{{"id", QStringLiteral("rule-%1-%2").arg(start).arg(end)},
                       {"name", "Evening"},
                       {"daysOfWeek", QJsonArray{1, 2, 3}},
                       {"startHour", start},
                       {"endHour", end},
                       {"chargeLimit", limit},
                       {"isEnabled", true}};
}

QString rulesText(const QJsonArray& rules) {
    return QString::fromUtf8(QJsonDocument(rules).toJson(QJsonDocument::Compact));
}

std::shared_ptr<IngestionService> makeService() {
    return std::make_shared<IngestionService>();
}

TEST(SettingsIngestion, ValuesAreKeptWithinTheirRanges) {
    struct Case {
        const char* name;
        double requested;
        double applied;
        bool adjustmentLine;
    };
    const Case cases[] = {{"below", 15, 20, true}, {"above", 101, 100, true}, {"inside", 85, 85, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = makeService();
        QJsonObject record = recordFromDefaults(c.requested);
        record["customHysteresis"] = 12;
        record["lowBatteryLimit"] = 2;
        record["calibrationAutomation"] = QJsonObject{
            {"isAutoTriggerEnabled", true}, {"windowMode", "custom"}, {"customStartHour", 30}, {"customEndHour", -2}};
        record["travelAutomation"] = QJsonObject{
            {"isPrecisionTravelEnabled", true}, {"airportBufferMinutes", 5}, {"additionalCushionMinutes", 500}};
        service->receive(record);

        EXPECT_EQ(service->customChargeLimit, c.applied);
        EXPECT_EQ(service->prefs.doubleValue(settings::kChargeLimitKey), c.applied);
        EXPECT_EQ(service->batteryState.customChargeLimit, c.applied);
        EXPECT_EQ(service->customHysteresis, 10);
        EXPECT_EQ(service->lowBatteryLimit, 5);
        ASSERT_TRUE(service->savedCalibration && service->savedTravel);
        EXPECT_EQ(service->savedCalibration->customStartHour, 23);
        EXPECT_EQ(service->savedCalibration->customEndHour, 0);
        EXPECT_EQ(service->savedTravel->airportBufferMinutes, 15);
        EXPECT_EQ(service->savedTravel->additionalCushionMinutes, 120);
        const QString adjustment = QStringLiteral("⚠️ Charge limit %1% was outside safe range. Adjusted to %2%.")
                                       .arg(decimalText(c.requested), decimalText(c.applied));
        EXPECT_EQ(service->log.contains(adjustment), c.adjustmentLine);
    }
}

TEST(SettingsIngestion, ANewLimitReachesMacOSThePreferencesTheSmcAndTheDecision) {
    auto service = makeService();
    service->receive(recordFromDefaults(90));
    EXPECT_EQ(service->native.written, std::vector<int>{90});
    EXPECT_EQ(service->smc.keys["CHLS"], std::vector<std::uint8_t>{90});
    EXPECT_EQ(service->smc.keys["BCLM"], std::vector<std::uint8_t>{90});
    EXPECT_TRUE(service->log.contains(QStringLiteral("[SYNC] CHLS written: 90%")));
    EXPECT_TRUE(service->log.contains(QStringLiteral("[HARDWARE] BCLM proactively synced to 90% [user=90%]")));
    EXPECT_EQ(service->decisions, 1);
    EXPECT_EQ(service->overridesDisabled, 1);
    EXPECT_EQ(service->pushes, 2);
}

TEST(SettingsIngestion, TheLimitsSmcWriteLandsBeforeAnythingIsSaved) {
    auto service = makeService();
    service->smc.keys["CHLS"] = {80};
    service->receive(recordFromDefaults(70));
    EXPECT_EQ(service->chlsWhenLanded, std::vector<std::uint8_t>{70});
    EXPECT_EQ(service->savedWhenLanded, QStringList{});
    EXPECT_EQ(service->smc.writes.first(), QStringLiteral("CHLS=70"));
    EXPECT_EQ(service->prefs.doubleValue(settings::kChargeLimitKey), 70);
    EXPECT_EQ(service->native.written, std::vector<int>{70});
    EXPECT_TRUE(service->savedCalibration && service->savedTravel);
}

TEST(SettingsIngestion, TheSameLimitTwiceWritesNothingTheSecondTime) {
    auto service = makeService();
    service->receive(recordFromDefaults(90));
    service->clock.advance(std::chrono::seconds(5));
    service->smc.writes.clear();
    service->receive(recordFromDefaults(90));
    EXPECT_EQ(service->native.written, std::vector<int>{90});
    EXPECT_EQ(service->smc.writes, QStringList{QStringLiteral("BCLM=90")}); // the sync alone
}

TEST(SettingsIngestion, IntelMacsKeepTheLimitOutOfMacOSAndCHLS) {
    auto service = makeService();
    service->info.flag = 0;
    service->receive(recordFromDefaults(90));
    EXPECT_TRUE(service->native.written.empty());
    EXPECT_FALSE(service->smc.keys.contains(QStringLiteral("CHLS")));
    EXPECT_EQ(service->prefs.doubleValue(settings::kChargeLimitKey), 90);
}

TEST(SettingsIngestion, ALimitDuringACalibrationBecomesTheLimitItRestores) {
    auto service = makeService();
    service->calibrationPhase = CalibrationPhase::chargingToFullFirst;
    service->receive(recordFromDefaults(90));
    EXPECT_EQ(service->customChargeLimit, 90);
    EXPECT_EQ(service->calibrationSavedLimit, 90);
    EXPECT_TRUE(service->native.written.empty());
    EXPECT_FALSE(service->prefs.doubleValue(settings::kChargeLimitKey).has_value());
    // The firmware limit follows the calibration's charge to full, never the new limit.
    EXPECT_EQ(service->smc.keys[QStringLiteral("CHLS")], std::vector<std::uint8_t>{100});
}

TEST(SettingsIngestion, AStalePrecisionHoldIsClearedByANewLimit) {
    auto service = makeService();
    service->isPrecisionHoldActive = true;
    service->cachedNativeLimit = 80;
    service->receive(recordFromDefaults(90));
    EXPECT_FALSE(service->isPrecisionHoldActive);
    EXPECT_FALSE(service->cachedNativeLimit.has_value());
    EXPECT_TRUE(service->log.contains(
        QStringLiteral("[HEAL] Cleared stale precision-hold (cached 80%) — applying user limit 90%")));
}

TEST(SettingsIngestion, AdaptiveModeKeepsTheLimitAndSwitches) {
    auto service = makeService();
    QJsonObject record = recordFromDefaults(90);
    record["isAdaptiveModeEnabled"] = true;
    record["isStorageModeEnabled"] = true;
    record["isTemporaryOverride"] = true;
    record["isAppleRecommendedMode"] = false;
    service->receive(record);
    EXPECT_EQ(service->customChargeLimit, 80);
    EXPECT_FALSE(service->isStorageModeEnabled);
    EXPECT_FALSE(service->isTemporaryOverride);
    EXPECT_TRUE(service->isAppleRecommendedMode);
    EXPECT_EQ(service->adaptiveEvaluations, 1);
    EXPECT_EQ(service->decisions, 0);
}

TEST(SettingsIngestion, ABurstDefersTheHardwareHalfToTheEndOfTheWindow) {
    auto service = makeService();
    service->receive(recordFromDefaults(85));
    EXPECT_EQ(service->decisions, 1);

    service->clock.advance(platform::seconds(0.5));
    service->receive(recordFromDefaults(90)); // applied at once except its hardware half
    EXPECT_EQ(service->customChargeLimit, 90);
    EXPECT_EQ(service->decisions, 1);
    EXPECT_TRUE(service->log.contains(QStringLiteral("⏳ Rate limit: hardware sync deferred (0.5s since last)")));

    service->clock.advance(platform::seconds(0.5));
    service->receive(recordFromDefaults(95)); // does not move the pending sync
    EXPECT_TRUE(service->log.contains(QStringLiteral("⏳ Rate limit: hardware sync deferred (1.0s since last)")));

    service->clock.advance(platform::seconds(0.999));
    EXPECT_EQ(service->decisions, 1);
    service->clock.advance(platform::seconds(0.001));
    EXPECT_EQ(service->decisions, 2);
    EXPECT_EQ(service->log.count(QStringLiteral("🔄 Deferred hardware sync executing")), 1);
    EXPECT_EQ(service->smc.keys["BCLM"], std::vector<std::uint8_t>{95});

    service->clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(service->log.count(QStringLiteral("🔄 Deferred hardware sync executing")), 1);
}

TEST(SettingsIngestion, AFullyAppliedRecordCancelsAPendingSync) {
    auto service = makeService();
    service->receive(recordFromDefaults(85));
    service->clock.advance(platform::seconds(1));
    service->receive(recordFromDefaults(90));
    ASSERT_TRUE(service->pendingSyncWorkItem.isValid());
    // The window has passed when the next record comes, before the deferred sync had its turn.
    const platform::WorkItem pending = service->pendingSyncWorkItem;
    service->lastSettingsUpdateTime = service->clock.monotonicNow() - std::chrono::seconds(3);
    service->receive(recordFromDefaults(70));
    EXPECT_TRUE(pending.isCancelled());
    service->clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(service->log.count(QStringLiteral("🔄 Deferred hardware sync executing")), 0);
}

TEST(SettingsIngestion, RecordsThatDoNotDecodeChangeNothing) {
    auto service = makeService();
    QJsonObject record = recordFromDefaults(90);
    record.remove("customHysteresis");
    service->receive(record);
    settings::updateSettingsJSON(*service, QStringLiteral("{not json"));
    EXPECT_EQ(service->log.count(QStringLiteral("[SETTINGS] ERROR: Failed to decode DaemonSettings JSON")), 2);
    EXPECT_EQ(service->customChargeLimit, 80);
    EXPECT_EQ(service->pushes, 0);
}

TEST(SettingsIngestion, MissingLowBatterySwitchMeansOn) {
    auto service = makeService();
    service->notifyOnLowBattery = false;
    service->noticeLog.lowBatteryAlertsEnabled = false;
    QJsonObject record = recordFromDefaults();
    record.remove("notifyOnLowBattery");
    service->receive(record);
    EXPECT_TRUE(service->notifyOnLowBattery);
    EXPECT_TRUE(service->noticeLog.lowBatteryAlertsEnabled);
}

TEST(SettingsIngestion, ScheduleRulesKeepTheValidAmongTheFirstFifty) {
    auto service = makeService();
    QJsonArray rules;
    rules.append(rule(22, 6, 60));
    rules.append(rule(8, 8, 60));   // same hours
    rules.append(rule(8, 24, 60));  // hour out of range
    rules.append(rule(8, 12, 110)); // limit out of range
    for (int i = 0; i < 56; ++i)
        rules.append(rule(1, 2, 70));
    QJsonObject record = recordFromDefaults();
    record["scheduleRulesJSON"] = rulesText(rules);
    service->receive(record);
    EXPECT_TRUE(
        service->log.contains(QStringLiteral("⚠️ Schedule update truncated: 60 rules exceeds limit of 50")));
    EXPECT_EQ(service->scheduleRules.size(), 47u); // 1 + 46 of the first 50
    EXPECT_EQ(service->scheduleRules.front().startHour, 22);

    service->clock.advance(std::chrono::seconds(3));
    record["scheduleRulesJSON"] = "[{\"id\": 1}]"; // does not decode: the old rules stay
    service->receive(record);
    EXPECT_EQ(service->scheduleRules.size(), 47u);

    service->clock.advance(std::chrono::seconds(3));
    record["scheduleRulesJSON"] = "[]";
    service->receive(record);
    EXPECT_TRUE(service->scheduleRules.empty());
}

// The fields the service keeps but does not check: the days must be whole numbers and a discharge
// target a number or nothing; one rule that breaks that refuses the whole list.
TEST(SettingsIngestion, ScheduleRuleDaysAndDischargeTargetAreReadOrTheListIsRefused) {
    struct Case {
        const char* what;
        QJsonValue days;
        QJsonValue dischargeTarget; // undefined: left out
        bool decodes;
        std::optional<double> target;
    };
    const Case cases[] = {
        {"whole days, no target", QJsonArray{1, 7}, QJsonValue::Undefined, true, std::nullopt},
        {"a target of 60.5", QJsonArray{1}, 60.5, true, 60.5},
        {"a null target", QJsonArray{1}, QJsonValue::Null, true, std::nullopt},
        {"a target as text", QJsonArray{1}, "60", false, std::nullopt},
        {"a fractional day", QJsonArray{1.5}, QJsonValue::Undefined, false, std::nullopt},
        {"days not a list", 3, QJsonValue::Undefined, false, std::nullopt},
        {"days left out", QJsonValue::Undefined, QJsonValue::Undefined, false, std::nullopt},
    };
    for (const Case& c : cases) {
        QJsonObject one = rule(8, 12, 70);
        one.remove(QStringLiteral("daysOfWeek"));
        if (!c.days.isUndefined())
            one.insert(QStringLiteral("daysOfWeek"), c.days);
        if (!c.dischargeTarget.isUndefined())
            one.insert(QStringLiteral("dischargeTarget"), c.dischargeTarget);
        const auto decoded = settings::decodeScheduleRules(rulesText(QJsonArray{rule(22, 6, 60), one}), nullptr);
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.what;
        if (!decoded)
            continue;
        ASSERT_EQ(decoded->size(), 2u) << c.what;
        EXPECT_EQ(decoded->back().dischargeTarget, c.target) << c.what;
        EXPECT_FALSE(decoded->back().daysOfWeek.empty()) << c.what;
    }
}

TEST(SettingsIngestion, SmartContextSwitchesTheCalendarInsideTheWindowToo) {
    auto service = makeService();
    QJsonObject record = recordFromDefaults();
    service->receive(record);
    service->clock.advance(platform::seconds(0.5));
    record["isSmartContextEnabled"] = true;
    service->receive(record);
    EXPECT_TRUE(service->smartContextEnabled);
    EXPECT_EQ(service->calendar.accessRequests, 1);
    service->clock.advance(std::chrono::seconds(3));
    record["isSmartContextEnabled"] = false;
    service->receive(record);
    EXPECT_EQ(service->calendar.stops, 1);
}

TEST(SettingsIngestion, ForceAdvancedControlChangesAreLogged) {
    auto service = makeService();
    QJsonObject record = recordFromDefaults();
    record["forceAdvancedControl"] = false;
    service->receive(record);
    EXPECT_TRUE(service->log.contains(
        QStringLiteral("[SMART SYS] Force Advanced Control disabled — Smart System Mode will activate if supported.")));
}

} // namespace
