/*
 * Feeds settings records to the service's ingestion code and checks where each value lands: the
 * settings in force, the preferences, macOS's own limit, the SMC keys and the record pushed back.
 * IngestionService plays the host that ingestion calls back into; it counts some calls, such as
 * the decision and the overrides, and runs the real limit push and sync against a recording SMC. A
 * test builds a JSON record from the defaults, passes it to receive, which also runs the queued
 * work, and then reads the service's fields, counters and log. Time comes from a test clock, so
 * the tests of the rate window move it by hand. The later tests cover the kept record, the
 * schedule rules and Smart System Mode.
 */
#include "BrenmoralixDaemon/control/SettingsIngestion.h"
#include "BrenmoralixDaemon/control/StateAssembly.h"
#include "tests/daemon/ActuationService.h"

#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <map>

namespace {

// A service that takes settings records: the decision and macOS's overrides are counted, the
// limit sync runs for real against the recording SMC.
struct IngestionService : ActuationService {
    // Only counts the calls, so a test can tell a switch that was acted on from one that was
    // merely stored.
    struct Calendar {
        int accessRequests = 0;
        int stops = 0;
        void requestAccess() { ++accessRequests; }
        void stopPeriodicDetection() { ++stops; }
    };

    // These references give the tests short names for fields inside settings. replaceSettings
    // assigns into the same settings object instead of exchanging it, so they stay bound and show
    // the new values after each update.
    bool& isAdaptiveModeEnabled = settings.isAdaptiveModeEnabled;
    bool& notifyOnCycle = settings.notifyOnCycle;
    bool& notifyOnPowerChange = settings.notifyOnPowerChange;
    bool& notifyOnLowBattery = settings.notifyOnLowBattery;
    bool& stopChargingOnSleep = settings.stopChargingOnSleep;
    std::vector<ChargeScheduleRule>& scheduleRules = settings.scheduleRules;
    // Must stay declared before the two references below it, which bind to its members: class
    // members are initialised in declaration order.
    settings::RateWindow window;
    std::optional<platform::MonotonicTime>& lastSettingsUpdateTime = window.lastSettingsUpdateTime;
    platform::WorkItem& pendingSyncWorkItem = window.pendingSyncWorkItem;

    platform::MemoryPreferences prefs;
    Calendar calendar;
    // Both stay empty until ingestion saves an automation record, so a test can tell "never saved"
    // from "saved with default values".
    std::optional<CalibrationAutomationSettings> savedCalibration;
    std::optional<TravelAutomationSettings> savedTravel;
    // Counts the calls of refreshRecord; it stays 0 when a record is refused.
    int pushes = 0;
    int decisions = 0;
    int adaptiveEvaluations = 0;
    int overridesDisabled = 0;
    int overridesRestored = 0;

    // --- settings::Host ---
    void replaceSettings(ChargeSettings next) { settings = std::move(next); }
    settings::RateWindow& rateWindow() { return window; }
    // The base class hands out a pointer to itself, so it is cast down to this type.
    // shared_from_this needs an object that a shared_ptr already owns and throws otherwise, which
    // is why the tests create the service through makeService and not on the stack.
    std::weak_ptr<IngestionService> weakSelf() {
        return std::static_pointer_cast<IngestionService>(ActuationService::shared_from_this());
    }
    void saveAutomationSettings(const CalibrationAutomationSettings& settings) { savedCalibration = settings; }
    void saveTravelAutomationSettings(const TravelAutomationSettings& settings) { savedTravel = settings; }
    const CalibrationStatus& calibrationStatus() const { return calibration; }
    // Goes to the limit the calibration gives back at its end, not to customChargeLimit, so the
    // run's own limit stays in force.
    void adoptLimitDuringCalibration(double limit) { calibration.savedLimit = limit; }
    const DischargeSailingState& dischargeSailing() const { return modes; }
    const PrecisionHoldState& precisionHold() const { return hold; }
    void clearStalePrecisionHold() { hold.clearStale(); }
    platform::MemoryPreferences& preferences() { return prefs; }
    // The namespace is needed: the member has the same name as the free function and would hide
    // it.
    void pushFirmwareLimit(std::uint8_t value) { actuation::pushFirmwareLimit(*this, value); }
    // Once the SMC queue has run: what CHLS held then and what had been saved by then.
    std::vector<std::uint8_t> chlsWhenLanded;
    // Names the stores already filled when the SMC write landed; an empty list means the write
    // came before all three.
    QStringList savedWhenLanded;
    // Takes a snapshot in the middle of an update. Running the clock until idle lets the queued
    // SMC write land first; what CHLS and the stores hold at that moment then shows the order of
    // the steps, which the end state alone could not. chlsWhenLanded is overwritten by each call,
    // while savedWhenLanded grows.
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
    // Copies the settings in force and the charge modes into batteryState, which the tests read as
    // the record the application would get. It uses the service's real mirroring code, so a wrong
    // value there fails these tests too.
    void refreshRecord() {
        assembly::mirrorSettings(batteryState, settings, chargeModes(), supportsSmartSystemMode(),
                                 settings::runsOnDefaults(prefs));
        ++pushes;
    }
    Calendar& calendarContext() { return calendar; }
    // Counted and not carried out, so a decision writes nothing to the SMC and the recorded writes
    // come from the limit push and the sync alone.
    void applyThresholdLogic() { ++decisions; }
    void evaluateAdaptiveMode() { ++adaptiveEvaluations; }
    // The leading :: picks the free function. Without it the name would find this member, which
    // takes no argument.
    bool needsHardwareOverrideDisabled() { return ::needsHardwareOverrideDisabled(chargeModes()); }
    void disableHardwareOverrides() { ++overridesDisabled; }
    void restoreHardwareOverrides() { ++overridesRestored; }
    bool isNativeChargeLimitActive() const { return false; }
    // Runs the real sync, so the BCLM writes that the tests expect come from the service's own
    // code.
    void syncBCLMToHardware() { actuation::syncBCLMToHardware(*this); }

    // Set here because the field belongs to the base class. The tests that expect CHLS writes
    // start from this state.
    IngestionService() { chlsAvailable = true; }

    // Sends the record as text, the way ingestion takes it, then runs the work that is already
    // due. The clock does not move forward, so a sync deferred to the end of the rate window is
    // still pending when this returns; a test must advance the clock to see it run.
    void receive(const QJsonObject& record) {
        settings::updateSettingsJSON(*this, QString::fromUtf8(QJsonDocument(record).toJson()));
        clock.runUntilIdle();
    }
};

// Stops the build here, with a short message, when the host interface asks for something this
// double does not provide.
static_assert(settings::Host<IngestionService>);

// The record the application sends from its defaults, with the given limit.
QJsonObject recordFromDefaults(double limit = 80) {
    // Starting from the complete defaults keeps the record decodable: a test changes or removes
    // just the keys it is about.
    DaemonSettings settings = DaemonSettings::defaults();
    settings.customChargeLimit = limit;
    return contract::json::encodeObject(settings).value();
}

// The id is built from the hours, padded to twelve digits: 22 to 6 gives 2206 and so an id ending
// in 000000002206. Rules with the same hours therefore share one id, which matters when a test
// adds the same rule many times.
QJsonObject rule(int start, int end, double limit) {
    return QJsonObject{{"id", QStringLiteral("00000000-0000-0000-0000-%1").arg(start * 100 + end, 12, 10, QChar(u'0'))},
                       {"name", "Evening"},
                       {"daysOfWeek", QJsonArray{1, 2, 3}},
                       {"startHour", start},
                       {"endHour", end},
                       {"chargeLimit", limit},
                       {"isEnabled", true}};
}

// The record carries the rules as JSON text inside a string field, not as a nested array, so they
// are encoded once more here.
QString rulesText(const QJsonArray& rules) {
    return QString::fromUtf8(QJsonDocument(rules).toJson(QJsonDocument::Compact));
}

// Shared ownership is required by weakSelf.
std::shared_ptr<IngestionService> makeService() {
    return std::make_shared<IngestionService>();
}

// Sends values beyond both ends of their ranges and expects the nearest bound: a limit of 15
// becomes 20 and one of 101 becomes 100, a start hour of 30 becomes 23 and an end hour of -2
// becomes 0. The limit is read in three places, since the settings, the preferences and the pushed
// record must all hold the corrected value and not the requested one.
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
        // Built from the case's own numbers, so for the limit of 85, which needs no change, the
        // check is that no such line was written.
        const QString adjustment = QStringLiteral("⚠️ Charge limit %1% was outside safe range. Adjusted to %2%.")
                                       .arg(decimalText(c.requested), decimalText(c.applied));
        EXPECT_EQ(service->log.contains(adjustment), c.adjustmentLine);
    }
}

// The record pushed right after an update carries the new recharge buffer, also inside the rate
// window: one with the old buffer would turn the user's choice back in the application.
TEST(SettingsIngestion, TheRecordPushedAfterAnUpdateCarriesTheNewBuffer) {
    auto service = makeService();
    QJsonObject record = recordFromDefaults(90);
    service->receive(record);
    // Two different values in a row: if the push lagged one update behind, the second round would
    // show 8 instead of 4.
    for (double buffer : {8.0, 4.0}) {
        record["customHysteresis"] = buffer;
        record["forceAdvancedControl"] = false;
        service->receive(record); // within the rate window of the one before
        EXPECT_EQ(service->batteryState.customHysteresis, buffer);
    }
}

// Follows one limit through each place it has to reach. Both SMC keys hold it as a single byte,
// and macOS gets it exactly once.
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
    // One fully applied record refreshes the pushed record twice, so an added or lost refresh
    // shows up here.
    EXPECT_EQ(service->pushes, 2);
}

// Relies on ingestion calling awaitFirmwareLimit between the SMC write and the saving. At that
// point CHLS must already hold 70 while nothing is saved; the last three checks then show that the
// saving did follow.
TEST(SettingsIngestion, TheLimitsSmcWriteLandsBeforeAnythingIsSaved) {
    auto service = makeService();
    // Starts CHLS at another value, so the 70 seen later can only come from this update's write.
    service->smc.keys["CHLS"] = {80};
    service->receive(recordFromDefaults(70));
    EXPECT_EQ(service->chlsWhenLanded, std::vector<std::uint8_t>{70});
    EXPECT_EQ(service->savedWhenLanded, QStringList{});
    // The first write of the whole update is CHLS, ahead of the BCLM sync.
    EXPECT_EQ(service->smc.writes.first(), QStringLiteral("CHLS=70"));
    EXPECT_EQ(service->prefs.doubleValue(settings::kChargeLimitKey), 70);
    EXPECT_EQ(service->native.written, std::vector<int>{70});
    EXPECT_TRUE(service->savedCalibration && service->savedTravel);
}

TEST(SettingsIngestion, TheSameLimitTwiceWritesNothingTheSecondTime) {
    auto service = makeService();
    service->receive(recordFromDefaults(90));
    // Moves past the rate window, so the second record is applied in full and the missing writes
    // are not just deferred ones.
    service->clock.advance(std::chrono::seconds(5));
    service->smc.writes.clear();
    service->receive(recordFromDefaults(90));
    EXPECT_EQ(service->native.written, std::vector<int>{90});
    EXPECT_EQ(service->smc.writes, QStringList{QStringLiteral("BCLM=90")}); // the sync alone
}

// The constructor has set chlsAvailable, yet with the flag at 0 neither macOS nor CHLS gets the
// limit. It is still stored in the preferences, so the user's choice is not lost.
TEST(SettingsIngestion, IntelMacsKeepTheLimitOutOfMacOSAndCHLS) {
    auto service = makeService();
    service->info.flag = 0;
    service->receive(recordFromDefaults(90));
    EXPECT_TRUE(service->native.written.empty());
    EXPECT_FALSE(service->smc.keys.contains(QStringLiteral("CHLS")));
    EXPECT_EQ(service->prefs.doubleValue(settings::kChargeLimitKey), 90);
}

// While a calibration runs, a new limit takes another path: it goes through
// adoptLimitDuringCalibration and is neither stored in the preferences nor handed to macOS.
// Putting it in force at once would end the charge to 100 that the run needs.
TEST(SettingsIngestion, ALimitDuringACalibrationBecomesTheLimitItRestores) {
    auto service = makeService();
    service->calibrationPhase = CalibrationPhase::chargingToFullFirst;
    service->customChargeLimit = 100;
    service->receive(recordFromDefaults(90));
    // The run's own limit stays in force until it gives back the new one.
    EXPECT_EQ(service->customChargeLimit, 100);
    EXPECT_EQ(service->calibrationSavedLimit, 90);
    EXPECT_TRUE(service->native.written.empty());
    EXPECT_FALSE(service->prefs.doubleValue(settings::kChargeLimitKey).has_value());
    // The firmware limit follows the calibration's charge to full, never the new limit.
    EXPECT_EQ(service->smc.keys[QStringLiteral("CHLS")], std::vector<std::uint8_t>{100});
}

// In every phase of a run the record shows the user's limit, never the 100 the run holds in force,
// so the application, which takes the record's limit as its own and sends it back, keeps the
// user's; its echo is no change, in memory or stored, and the run still gives back the user's.
TEST(SettingsIngestion, DuringACalibrationTheRecordShowsAndTakesBackTheUsersLimit) {
    for (const CalibrationPhase phase :
         {CalibrationPhase::chargingToFullFirst, CalibrationPhase::dischargingToLow,
          CalibrationPhase::chargingToFullSecond, CalibrationPhase::restingAtFull, CalibrationPhase::completed}) {
        SCOPED_TRACE(rawValue(phase).toStdString());
        auto service = makeService();
        service->calibrationPhase = phase;
        service->calibrationSavedLimit = 75;
        service->customChargeLimit = 100;
        // Fills batteryState before it is read. The settings hold 100 and the calibration holds
        // 75, so a record copied straight from the settings would show 100 here.
        service->refreshRecord();
        EXPECT_EQ(service->batteryState.customChargeLimit, 75);

        // Plays the application's echo: it sends back the limit it was just shown. Had the record
        // shown 100, this would overwrite the saved 75 and the run would end on the wrong limit.
        service->receive(recordFromDefaults(service->batteryState.customChargeLimit));
        EXPECT_EQ(service->calibrationSavedLimit, 75);
        EXPECT_EQ(service->batteryState.customChargeLimit, 75);
        EXPECT_FALSE(service->prefs.doubleValue(settings::kChargeLimitKey).has_value());
        EXPECT_TRUE(service->native.written.empty());
    }
}

// A hold left over with a cached limit of 80 must not stand in the way of a new limit of 90. The
// log line names the cached 80, so that value has to be read before the hold is cleared.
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

// Each mode field in the record differs from the value in force, so a field that is wrongly taken
// over is noticed. With adaptive mode on, the limit stays at 80, the other switches keep their
// values, and the adaptive evaluation runs in place of the normal decision.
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

// The window is two seconds long and counts from the last record applied in full, here the one
// with 85. Later records inside it change the settings at once but share one deferred hardware
// sync.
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
    // The time is 1.0 s and not 0.5 s: a deferred record does not restart the window. If it did, a
    // steady stream of records could put the hardware sync off for ever.
    EXPECT_TRUE(service->log.contains(QStringLiteral("⏳ Rate limit: hardware sync deferred (1.0s since last)")));

    // Brings the clock to 1.999 s after the first record, just before the sync is due; the next
    // millisecond completes the two seconds.
    service->clock.advance(platform::seconds(0.999));
    EXPECT_EQ(service->decisions, 1);
    service->clock.advance(platform::seconds(0.001));
    EXPECT_EQ(service->decisions, 2);
    EXPECT_EQ(service->log.count(QStringLiteral("🔄 Deferred hardware sync executing")), 1);
    // The sync was scheduled by the record with 90 but writes 95: it reads the settings when it
    // runs, not when it was scheduled.
    EXPECT_EQ(service->smc.keys["BCLM"], std::vector<std::uint8_t>{95});

    // The deferred sync runs once and does not schedule itself again.
    service->clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(service->log.count(QStringLiteral("🔄 Deferred hardware sync executing")), 1);
}

// A record applied in full already does the hardware half, so a sync still waiting from an earlier
// record would only repeat it and must be cancelled.
TEST(SettingsIngestion, AFullyAppliedRecordCancelsAPendingSync) {
    auto service = makeService();
    service->receive(recordFromDefaults(85));
    service->clock.advance(platform::seconds(1));
    service->receive(recordFromDefaults(90));
    ASSERT_TRUE(service->pendingSyncWorkItem.isValid());
    // The window has passed when the next record comes, before the deferred sync had its turn.
    const platform::WorkItem pending = service->pendingSyncWorkItem;
    // Moves the last update back instead of the clock forward: advancing the clock by that much
    // would run the pending sync, and there would be nothing left to cancel.
    service->lastSettingsUpdateTime = service->clock.monotonicNow() - std::chrono::seconds(3);
    service->receive(recordFromDefaults(70));
    EXPECT_TRUE(pending.isCancelled());
    // The pending sync had one second left, so five seconds are enough to show that it no longer
    // runs.
    service->clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(service->log.count(QStringLiteral("🔄 Deferred hardware sync executing")), 0);
}

// Covers two kinds of failure: valid JSON without a required key, and text that is not JSON. Each
// is logged once, and neither changes a setting nor pushes a record.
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

// The last record accepted is kept, and a service started again applies it before any client
// comes, with the user's limit as last stored (newer when it came after the record).
TEST(SettingsIngestion, TheLastAcceptedRecordIsKeptAndAppliedAtTheNextStart) {
    auto before = makeService();
    QJsonObject record = recordFromDefaults(90);
    record["customHysteresis"] = 5;
    record["isAdaptiveModeEnabled"] = true;
    before->receive(record);
    // A refused record must not replace the one already kept, or the next start would have nothing
    // usable to apply.
    settings::updateSettingsJSON(*before, QStringLiteral("{not json"));
    const std::optional<QString> kept = before->prefs.stringValue(settings::kAcceptedRecordKey);
    ASSERT_TRUE(kept.has_value()) << "an accepted record is kept; one that does not decode is not";
    EXPECT_EQ(DaemonSettings::fromJson(kept->toUtf8())->customHysteresis, 5);

    auto after = makeService();
    settings::restoreKeptRecord(*after);
    EXPECT_EQ(after->settings.customHysteresis, 2) << "nothing kept, nothing applied";
    // Sets up the disagreement this test is about: the kept record says 90, the separately stored
    // limit says 85, and 85 must still be in force afterwards.
    after->prefs.setString(settings::kAcceptedRecordKey, *kept);
    after->prefs.setDouble(settings::kChargeLimitKey, 85);
    after->settings.customChargeLimit = 85; // as the service starts with its stored limit
    settings::restoreKeptRecord(*after);
    // restoreKeptRecord is called directly here, so the queued work has to be run by hand, as
    // receive does for the other tests.
    after->clock.runUntilIdle();
    EXPECT_EQ(after->settings.customHysteresis, 5);
    EXPECT_TRUE(after->settings.isAdaptiveModeEnabled);
    EXPECT_EQ(after->adaptiveEvaluations, 1);
    EXPECT_EQ(after->settings.customChargeLimit, 85);
    EXPECT_TRUE(after->log.contains(QStringLiteral("[SETTINGS] Applying the settings record kept from the last run.")));

    auto unreadable = makeService();
    // Valid JSON but lacking required keys, so it is refused as a whole: even the limit it does
    // contain is not applied.
    unreadable->prefs.setString(settings::kAcceptedRecordKey, QStringLiteral("{\"customChargeLimit\": 90}"));
    settings::restoreKeptRecord(*unreadable);
    EXPECT_EQ(unreadable->settings.customChargeLimit, 80);
    EXPECT_EQ(unreadable->pushes, 0);
}

// Every row of the settings table, changed alone from the defaults, reaches the settings in force
// or the component that keeps it: a field that ingestion forgets to copy fails here, and so does a
// row added to the table without saying here where it lands.
TEST(SettingsIngestion, EveryRowOfTheSettingsTableTakesEffect) {
    using Landed = std::function<QJsonValue(const IngestionService&)>;
    // Turns a settings structure into the JSON value it would have in a record, so that what was
    // sent and what was saved are compared in the same form.
    const auto object = [](const auto& value) { return QJsonValue(*contract::json::encodeObject(value)); };
    const std::vector<ChargeScheduleRule> oneRule{
        {QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-000000000001")),
         QStringLiteral("Nights"),
         {1, 7},
         22,
         6,
         60,
         std::nullopt,
         true}};
    CalibrationAutomationSettings calibration;
    calibration.isAutoTriggerEnabled = true;
    calibration.customStartHour = 1;
    TravelAutomationSettings travel;
    travel.isPrecisionTravelEnabled = true;
    travel.airportBufferMinutes = 90;
    // Pairs the value put into the record with a function that reads it back from where it should
    // end up.
    struct Row {
        QJsonValue changed;
        Landed landed;
    };
    // Each changed value must differ from the default and lie within its allowed range. A limit of
    // 10, for example, would be raised to 20 and the comparison below would fail although the
    // field was copied. An automation record that was not saved reads as null, which fails the
    // check without touching an empty optional.
    const std::map<QString, Row> rows{
        {"isAppleRecommendedMode",
         {false, [](const auto& s) { return QJsonValue(s.settings.isAppleRecommendedMode); }}},
        {"isTemporaryOverride", {true, [](const auto& s) { return QJsonValue(s.settings.isTemporaryOverride); }}},
        {"isStorageModeEnabled", {true, [](const auto& s) { return QJsonValue(s.settings.isStorageModeEnabled); }}},
        {"customChargeLimit", {65, [](const auto& s) { return QJsonValue(s.settings.customChargeLimit); }}},
        {"customHysteresis", {6, [](const auto& s) { return QJsonValue(s.settings.customHysteresis); }}},
        {"notifyOnLimit", {false, [](const auto& s) { return QJsonValue(s.settings.notifyOnLimit); }}},
        {"notifyOnHeat", {false, [](const auto& s) { return QJsonValue(s.settings.notifyOnHeat); }}},
        {"notifyOnCycle", {true, [](const auto& s) { return QJsonValue(s.settings.notifyOnCycle); }}},
        {"notifyOnPowerChange", {false, [](const auto& s) { return QJsonValue(s.settings.notifyOnPowerChange); }}},
        {"notifyOnLowBattery", {false, [](const auto& s) { return QJsonValue(s.settings.notifyOnLowBattery); }}},
        {"lowBatteryLimit", {35, [](const auto& s) { return QJsonValue(s.settings.lowBatteryLimit); }}},
        {"isSmartContextEnabled", {true, [](const auto& s) { return QJsonValue(s.settings.isSmartContextEnabled); }}},
        {"magsafeLEDEnabled", {true, [](const auto& s) { return QJsonValue(s.settings.magsafeLEDEnabled); }}},
        {"stopChargingOnSleep", {true, [](const auto& s) { return QJsonValue(s.settings.stopChargingOnSleep); }}},
        {"scheduleRulesJSON",
         {QString::fromUtf8(*contract::json::encodeArray(oneRule)),
          [](const auto& s) {
              return QJsonValue(QString::fromUtf8(*contract::json::encodeArray(s.settings.scheduleRules)));
          }}},
        {"forceAdvancedControl", {false, [](const auto& s) { return QJsonValue(s.settings.forceAdvancedControl); }}},
        {"isAdaptiveModeEnabled", {true, [](const auto& s) { return QJsonValue(s.settings.isAdaptiveModeEnabled); }}},
        {"calibrationAutomation",
         {object(calibration),
          [object](const auto& s) { return s.savedCalibration ? object(*s.savedCalibration) : QJsonValue(); }}},
        {"travelAutomation",
         {object(travel), [object](const auto& s) { return s.savedTravel ? object(*s.savedTravel) : QJsonValue(); }}},
    };

    // The table macro calls the given macro once per row; this one keeps the key's name as text
    // and drops the other arguments. Equal counts, together with finding each key in the map, mean
    // that neither the table nor the map has a row the other lacks.
    QStringList tableKeys;
#define BRX_TABLE_KEY(key, ...) tableKeys << QStringLiteral(#key);
    BRX_DAEMON_SETTINGS(BRX_TABLE_KEY)
#undef BRX_TABLE_KEY
    ASSERT_EQ(tableKeys.size(), static_cast<qsizetype>(rows.size())) << "a row of the table is not checked here";
    const QJsonObject defaults = recordFromDefaults();
    for (const QString& key : tableKeys) {
        SCOPED_TRACE(key.toStdString());
        const auto row = rows.find(key);
        ASSERT_NE(row, rows.end()) << "a row of the table is not checked here";
        // A changed value equal to the default would pass even if ingestion ignored the field, so
        // such a row is rejected before it can hide that.
        ASSERT_NE(defaults.value(key), row->second.changed) << "the changed value is the default";
        // A new service for each key keeps one row from affecting another: adaptive mode, for
        // instance, would make the limit's row fail.
        auto service = makeService();
        QJsonObject record = defaults;
        record.insert(key, row->second.changed);
        service->receive(record);
        EXPECT_EQ(row->second.landed(*service), row->second.changed);
    }
}

// Unlike customHysteresis, this key may be missing without the record being refused. Both flags
// start at false, so the true seen afterwards comes from the missing key being read as on, and it
// has to reach the notice log as well as the settings.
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

// Shows that the list is cut to 50 before the rules are checked. The 60 rules begin with one valid
// and three invalid ones, so the first 50 hold 1 + 46 valid rules. Checking first would leave 57
// valid rules and keep 50 of them. The 46 repeated rules share one id and are all kept, so
// duplicates are not removed.
TEST(SettingsIngestion, ScheduleRulesKeepTheValidAmongTheFirstFifty) {
    auto service = makeService();
    QJsonArray rules;
    // Runs from 22 to 6 the next morning: an end hour smaller than the start is valid, only equal
    // hours are refused.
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
    // An empty list is a valid choice and clears the rules, unlike text that does not decode,
    // which leaves them alone.
    record["scheduleRulesJSON"] = "[]";
    service->receive(record);
    EXPECT_TRUE(service->scheduleRules.empty());
}

// The fields the service keeps but does not check: the days must be whole numbers and a discharge
// target a whole number or nothing; one rule that breaks that refuses the whole list.
TEST(SettingsIngestion, ScheduleRuleDaysAndDischargeTargetAreReadOrTheListIsRefused) {
    struct Case {
        const char* what;
        QJsonValue days;
        QJsonValue dischargeTarget; // undefined: left out
        bool decodes;
        std::optional<qint64> target;
    };
    // A null target counts as no target, while 60.5 or the text "60" refuses the list: values are
    // not rounded or converted.
    const Case cases[] = {
        {"whole days, no target", QJsonArray{1, 7}, QJsonValue::Undefined, true, std::nullopt},
        {"a target of 60", QJsonArray{1}, 60, true, 60},
        {"a target of 60.5", QJsonArray{1}, 60.5, false, std::nullopt},
        {"a null target", QJsonArray{1}, QJsonValue::Null, true, std::nullopt},
        {"a target as text", QJsonArray{1}, "60", false, std::nullopt},
        {"a fractional day", QJsonArray{1.5}, QJsonValue::Undefined, false, std::nullopt},
        {"days not a list", 3, QJsonValue::Undefined, false, std::nullopt},
        {"days left out", QJsonValue::Undefined, QJsonValue::Undefined, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Starts from a valid rule and takes its days out, so the case alone decides whether the
        // key is there and what it holds.
        QJsonObject one = rule(8, 12, 70);
        one.remove(QStringLiteral("daysOfWeek"));
        if (!c.days.isUndefined())
            one.insert(QStringLiteral("daysOfWeek"), c.days);
        if (!c.dischargeTarget.isUndefined())
            one.insert(QStringLiteral("dischargeTarget"), c.dischargeTarget);
        // The tested rule follows a valid one. When it is bad, the result is empty and not a list
        // of one, which shows that the whole list is refused.
        const auto decoded = settings::decodeScheduleRules(rulesText(QJsonArray{rule(22, 6, 60), one}), nullptr);
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.what;
        if (!decoded)
            continue;
        ASSERT_EQ(decoded->size(), 2u) << c.what;
        // The rule under test is the second in the list, so back() reads it and not the valid one
        // in front.
        EXPECT_EQ(decoded->back().dischargeTarget, c.target) << c.what;
        EXPECT_FALSE(decoded->back().daysOfWeek.empty()) << c.what;
    }
}

// The service reads the rule text with the application's own coding: what the application writes
// comes back equal, and a rule it could never have written refuses the list.
TEST(SettingsIngestion, TheRuleTextIsReadWithTheApplicationsCoding) {
    // The two rules differ in each field, among them an overnight and a daytime span, a target of
    // 40 and none, enabled and disabled, so a field lost on the way makes the comparison fail.
    const std::vector<ChargeScheduleRule> written{
        {QUuid::createUuid(), QStringLiteral("Nights"), {1, 7}, 22, 6, 60, 40, true},
        {QUuid::createUuid(), QStringLiteral("Work"), {2, 3, 4, 5, 6}, 9, 17, 80, std::nullopt, false},
    };
    const auto decoded =
        settings::decodeScheduleRules(QString::fromUtf8(*contract::json::encodeArray(written)), nullptr);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, written);

    struct Case {
        const char* what;
        const char* member;
        QJsonValue value;
    };
    const Case refused[] = {
        {"an id that is not a UUID", "id", "rule-1"},
        {"a fractional limit", "chargeLimit", 80.5},
        {"a limit as text", "chargeLimit", "80"},
    };
    // insert replaces the member of an otherwise valid rule, so the refusal can only come from
    // that one value.
    for (const Case& c : refused) {
        QJsonObject one = rule(8, 12, 70);
        one.insert(QLatin1String(c.member), c.value);
        EXPECT_FALSE(settings::decodeScheduleRules(rulesText(QJsonArray{rule(22, 6, 60), one}), nullptr)) << c.what;
    }
}

// Only the hardware half waits for the window: the calendar is asked for access at once, half a
// second after the first record. A single stop at the end also shows that the first record, where
// the switch was already off, did not call it.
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

// With the Advanced Control switch off, on a Mac where macOS's own limit can lead, the record
// pushed after the update says Smart System Mode is active; below 80 % or with a mode of the
// service's own in force it does not.
TEST(SettingsIngestion, TheRecordSaysSmartSystemModeWhereMacOSsLimitLeads) {
    struct Case {
        const char* name;
        bool supported;
        bool forceAdvancedControl;
        double limit;
        std::function<void(IngestionService&)> setup;
        bool active;
    };
    const auto none = [](IngestionService&) {};
    // The limit of 80 itself still counts as active, 75 does not. In the last case the preference
    // alone is enough: the mode is active although it is not supported, Advanced Control is on and
    // the limit is 70.
    const Case cases[] = {
        {"switch off at 90", true, false, 90, none, true},
        {"switch off at 80", true, false, 80, none, true},
        {"switch on", true, true, 90, none, false},
        {"below 80", true, false, 75, none, false},
        {"not supported here", false, false, 90, none, false},
        {"discharging", true, false, 90, [](IngestionService& s) { s.modes.isDischargeActive = true; }, false},
        {"sailing", true, false, 90, [](IngestionService& s) { s.modes.isSailingModeActive = true; }, false},
        {"calibrating", true, false, 90,
         [](IngestionService& s) { s.calibration.phase = CalibrationPhase::chargingToFullFirst; }, false},
        {"the service's own preference", false, true, 70, [](IngestionService& s) { s.smartSystemPreference = true; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = makeService();
        service->nativeLimitSupported = c.supported;
        // Runs before the record arrives, because the flag is worked out while the update
        // refreshes the pushed record.
        c.setup(*service);
        QJsonObject record = recordFromDefaults(c.limit);
        record["forceAdvancedControl"] = c.forceAdvancedControl;
        service->receive(record);
        EXPECT_EQ(service->batteryState.isSmartSystemModeActive, c.active);
    }
    // Storage mode comes with the settings record itself.
    auto service = makeService();
    // Uses one service for both records, so the flag must be seen going from active to inactive
    // and not just staying false.
    service->nativeLimitSupported = true;
    QJsonObject record = recordFromDefaults(90);
    record["forceAdvancedControl"] = false;
    service->receive(record);
    EXPECT_TRUE(service->batteryState.isSmartSystemModeActive);
    service->clock.advance(std::chrono::seconds(5));
    record["isStorageModeEnabled"] = true;
    service->receive(record);
    EXPECT_FALSE(service->batteryState.isSmartSystemModeActive);
}

// The default is on, so this record is a real change and the line must appear.
TEST(SettingsIngestion, ForceAdvancedControlChangesAreLogged) {
    auto service = makeService();
    QJsonObject record = recordFromDefaults();
    record["forceAdvancedControl"] = false;
    service->receive(record);
    EXPECT_TRUE(service->log.contains(
        QStringLiteral("[SMART SYS] Force Advanced Control disabled — Smart System Mode will activate if supported.")));
}

} // namespace
