/*
 * Checks how updateInternalState() rebuilds the battery record from a partial reading and the
 * service's settings, modes, calibration and insight, and what it sets off besides: history
 * samples, notices, a charging decision and a push to the clients. AssemblyService is the host it
 * runs on; it answers from plain fields and counts or records the calls it gets. A test changes
 * those fields, calls update(), and then looks at the record and the counters. Time moves only
 * with the manual clock, which the five-minute calibration check and the preferences retry depend
 * on. The last test calls assembleFrom() directly to hold the assembly against the record's field
 * table.
 */
#include "BrenmoralixDaemon/control/StateAssembly.h"
#include "BrenmoralixDaemon/telemetry/BatteryIntelligenceEngine.h"
#include "tests/daemon/RecordingChargeService.h"

#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/TravelAutomationSettings.h"
#include "platform/prefs/FilePreferences.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Update = ReadingUpdate;

BatteryHardwareReading hardware(qint64 cycles, double health, double temperature) {
    BatteryHardwareReading reading;
    reading.cycleCount = cycles;
    reading.health = health;
    reading.temperature = temperature;
    return reading;
}

// Answers with whatever a test puts in its fields and notes what it is handed. It does not
// override extraScore(), so a test that needs one derives from it, as HeavyUse does.
struct ScriptedInsight : BatteryInsight {
    std::optional<BatteryHardwareReading> reading;
    double stress = 30;
    bool recommendedWindow = false;
    bool throttleClear = true;
    int evaluations = 0;
    std::vector<double> addedStress;
    int opportunityNotices = 0;
    double decayedThermalStress() override { return stress; }
    void addThermalStress(double points) override { addedStress.push_back(points); }
    void noteOpportunityNoticeSent() override { ++opportunityNotices; }
    std::optional<platform::WallTime> opportunityWindow(const KXBatteryState&, bool) override {
        // A default time is enough, because the tests only care whether there is a window at all.
        return recommendedWindow ? std::optional<platform::WallTime>(platform::WallTime{}) : std::nullopt;
    }
    bool opportunityThrottleClear() override { return throttleClear; }
};

// The host for the assembly, built on the recording charge service. The references below are
// second names for state kept in the base or in the assembly's memory, so a value set through them
// is the one the assembly reads.
struct AssemblyService : RecordingChargeService {
    struct Notices : RecordingChargeService::Notices {
        // The assembly's own notices beside the pass's, which the base records.
        void send(const Notice& raised) override {
            // The base goes first, so the pass's notices are still recorded as in the other
            // service tests; the handlers then add a short word for each of the assembly's own
            // three.
            RecordingChargeService::Notices::send(raised);
            onNotice(
                raised, [&](const notice::PowerSource& n) { sent << QStringLiteral("power:") + n.to; },
                [&](const notice::CalibrationPowerLoss&) { sent << QStringLiteral("powerLoss"); },
                [&](const notice::CalibrationOpportunity&) { sent << QStringLiteral("opportunity"); });
        }
    };
    struct Sample {
        double percentage;
        QString thermalState;
        bool charging;
        double health;
        double temperature;
    };

    // Starts the five-minute wait at construction, so the first update does not evaluate the
    // calibration need. This is done in the body because the name is a reference that must be
    // bound first.
    AssemblyService() { lastCalibNeedEvalTime = clock.monotonicNow(); }

    double& calibrationStartPercentage = calibration.startPercentage;
    bool& calibrationRecommended = calibration.recommended;
    bool& calibrationUrgent = calibration.urgent;
    double& calibrationNeedScore = calibration.needScore;
    QStringList& calibrationNeedReasons = calibration.needReasons;
    std::optional<platform::WallTime>& calibrationPhaseEndTime = calibration.phaseEndTime;
    QString& calibrationPauseReason = calibration.pauseReason;
    bool& calibrationPowerLossNotified = calibration.powerLossNotified;
    std::optional<CalibrationAutomationSettings>& calibrationAutomationSettings = calibration.automationSettings;
    // Has to stay above the two references into it, since members are initialised in the order
    // they are declared. The shared name does no harm: before `::` the compiler looks only for
    // namespaces and types, so `assembly::` still means the namespace.
    assembly::Memory assembly;
    BatteryIntelligenceReport& intelligenceReport = assembly.intelligenceReport;
    platform::MonotonicTime& lastCalibNeedEvalTime = assembly.lastCalibNeedEvalTime;
    QString cachedPowerDrainJSON;
    std::optional<TravelAutomationSettings> travelAutomationSettings;
    bool& notifyOnPowerChange = settings.notifyOnPowerChange;

    ScriptedInsight scriptedInsight;
    platform::MemoryPreferences prefs;
    // The domain the assembly is given: `prefs`, or a test's own.
    platform::Preferences* preferencesInUse = &prefs;
    Notices assemblyNotices;
    std::vector<Sample> samples;
    int pushes = 0;
    int decisions = 0;
    qint64 minutesRemaining = 0;

    // --- assembly::Host ---
    KXBatteryState& record() { return batteryState; }
    assembly::Memory& assemblyMemory() { return assembly; }
    const ChargeSettings& settingsInForce() const { return settings; }
    const DischargeSailingState& dischargeSailing() const { return modes; }
    const CalibrationStatus& calibrationStatus() const { return calibration; }
    const PrecisionHoldState& precisionHold() const { return hold; }
    const std::optional<TravelAutomationSettings>& travelSettings() const { return travelAutomationSettings; }
    const QString& powerDrainJSON() const { return cachedPowerDrainJSON; }
    // Virtual so that a test can supply another engine. The hardware reading and the evaluation
    // count still come from scriptedInsight, even when this returns something else.
    virtual BatteryInsight& insight() { return scriptedInsight; }
    std::optional<BatteryHardwareReading> readBatteryHardware() const { return scriptedInsight.reading; }
    void trackSoCHistory() { ++tracked; }
    int tracked = 0;
    // Counts the call and works out no score, so a test's need score changes only through what it
    // sets itself and through raiseCalibrationNeed().
    void evaluateCalibrationNeed() { ++scriptedInsight.evaluations; }
    Notices& notices() { return assemblyNotices; }
    platform::Preferences& preferences() { return *preferencesInUse; }
    platform::ManualScheduler& scheduler() { return clock; }
    std::vector<KXHistorySnapshot> history() const { return {}; }
    void recordHistory(double pct, const QString& thermal, bool charging, double health, double temperature) {
        samples.push_back({pct, thermal, charging, health, temperature});
    }
    void pauseCalibrationForPowerLoss() { calibration.pauseForPowerLoss(); }
    void raiseCalibrationNeed(double points, const QStringList& reasons) { calibration.raiseNeed(points, reasons); }
    qint64 calibrationMinutesRemaining(const KXBatteryState&) { return minutesRemaining; }
    void applyThresholdLogic() { ++decisions; }
    void notifyClients() { ++pushes; }

    void update(const Update& u) { assembly::updateInternalState(*this, u); }
};

// Reports a missing or wrong host method here, in one place, and not from inside the assembly's
// templates.
static_assert(assembly::Host<AssemblyService>);

TEST(StateAssembly, ACallWithNothingGivenKeepsReadingsAndRefreshesTheRest) {
    AssemblyService service;
    service.update({.percentage = 64, .isCharging = true, .powerSource = "AC", .timeToFull = 40});
    // These go to the service and not to the record, which learns of them only when the next
    // update rebuilds it.
    service.customChargeLimit = 90;
    service.isSailingModeActive = true;
    service.sailingState = SailingState::paused;
    service.calibrationNeedReasons = {"Heavy use: 2.0 cycles/week", "Thermal stress score: 70"};
    service.travelAutomationSettings = TravelAutomationSettings{true, 200, 30};
    // An empty update still rebuilds the record: the 64 % and the 40 minutes stay from the first
    // call, while the limit of 90 and the sailing state are fetched anew.
    service.update({});

    const KXBatteryState& record = service.batteryState;
    EXPECT_EQ(record.percentage, 64);
    EXPECT_TRUE(record.isCharging);
    EXPECT_EQ(record.timeToFull, 40);
    EXPECT_EQ(record.customChargeLimit, 90);
    EXPECT_TRUE(record.isSailingModeActive);
    EXPECT_EQ(record.sailingState, QStringLiteral("paused"));
    // The list is flattened into one string with a bar between the reasons.
    EXPECT_EQ(record.calibrationRecommendationReasons,
              QStringLiteral("Heavy use: 2.0 cycles/week|Thermal stress score: 70"));
    // The test gives no calibration automation settings, so the window mode and the start hour are
    // the defaults. The travel buffer below is the 200 set above.
    EXPECT_EQ(record.calibrationAutoWindowMode, QStringLiteral("systemManaged"));
    EXPECT_EQ(record.calibrationAutoStartHour, 22);
    EXPECT_EQ(record.travelAirportBufferMinutes, 200);
    // Both calls decide, sample and push, whether or not they brought a reading. The state line is
    // logged once, because the second call changed neither charge nor charging.
    EXPECT_EQ(service.decisions, 2);
    EXPECT_EQ(service.samples.size(), 2u);
    EXPECT_EQ(service.pushes, 2);
    EXPECT_EQ(service.log.count(QStringLiteral("State Change: 64%, Charging: true")), 1);
}

// Settings the service's disk could not take: the record says why, for the clients to tell the user,
// and says nothing more once the retried write has gone through.
TEST(StateAssembly, TheRecordSaysWhileTheSettingsAreNotOnTheDisk) {
    AssemblyService service;
    QTemporaryDir folder;
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the preferences folder should be
    blocker.close();
    // The path treats the blocker file as a folder, so the folder cannot be created and the write
    // fails.
    platform::FilePreferences disk(folder.filePath(QStringLiteral("blocker/domain.json")), service.clock);
    service.preferencesInUse = &disk;
    EXPECT_FALSE(disk.setDouble(QStringLiteral("app.brenmoralix.chargeLimit"), 70));
    service.update({.percentage = 64});
    EXPECT_TRUE(service.batteryState.settingsSaveFailure.startsWith(QStringLiteral("Cannot create the preferences")))
        << service.batteryState.settingsSaveFailure.toStdString();

    ASSERT_TRUE(QFile::remove(blocker.fileName()));
    // Moving the clock on by the retry interval lets the store write again, now that the way is
    // free. The record still needs the update that follows to drop the old message.
    service.clock.advance(platform::FilePreferences::kRetryInterval);
    service.update({});
    EXPECT_TRUE(service.batteryState.settingsSaveFailure.isEmpty());
}

TEST(StateAssembly, PowerSourceChangesAreAnnounced) {
    AssemblyService service;
    service.update({.powerSource = "Battery"});
    service.update({.powerSource = "Battery"});
    service.update({.powerSource = "AC"});
    // The first source counts as a change, the repeated one does not: three updates, two notices.
    EXPECT_EQ(service.assemblyNotices.sent, (QStringList{"power:Battery", "power:AC"}));
}

TEST(StateAssembly, LosingMainsWhileCalibrationChargesPausesItOnce) {
    AssemblyService service;
    // Keeps the ordinary power notices out of the list, so that only the power-loss notice is left
    // to count.
    service.notifyOnPowerChange = false;
    // Mains must be known first, or the next update would not be a loss of it.
    service.update({.powerSource = "AC"});
    service.calibrationPhase = CalibrationPhase::restingAtFull;
    service.update({.powerSource = "Battery"});
    service.update({.powerSource = "AC"});
    // A second loss in the same calibration adds neither a notice nor a log line, and the pause
    // reason is still the first one's.
    service.update({.powerSource = "Battery"});
    EXPECT_EQ(service.calibrationPauseReason, QStringLiteral("acLost"));
    EXPECT_EQ(service.assemblyNotices.sent, QStringList{"powerLoss"});
    EXPECT_EQ(service.log.count(QStringLiteral(
                  "[CALIBRATION] AC power lost during restingAtFull phase. Calibration paused until power returns.")),
              1);
}

// The stress score is the insight engine's: the assembly hands it each heat event's points and
// writes none of the engine's keys itself.
TEST(StateAssembly, ThermalChangesAreHandedToTheInsightEngine) {
    AssemblyService service;
    for (const char* thermal : {"Critical", "Serious", "Serious", "Nominal"})
        service.update({.thermalState = QString::fromLatin1(thermal)});
    // Critical gives 10 points and the change to Serious gives 5. The repeated Serious is no
    // change, and Nominal adds nothing.
    EXPECT_EQ(service.scriptedInsight.addedStress, (std::vector<double>{10, 5}));
    EXPECT_FALSE(service.prefs.value(BatteryIntelligenceEngine::kThermalStressKey).has_value());
}

// The record's start values (50 %, on battery) are no reading: a charge history that began with
// them would see a sudden drop at every start below 35 %.
TEST(StateAssembly, TheChargeIsFollowedFromTheFirstReadingOn) {
    AssemblyService service;
    service.update({});
    EXPECT_EQ(service.tracked, 0);
    service.update({.percentage = 30, .isCharging = false});
    // Once there has been a reading, an empty update is followed too, hence two and not one.
    service.update({});
    EXPECT_EQ(service.tracked, 2);
}

// Nor are they a history sample: the thermal state or a rebuild that comes before the battery's
// first reading would put a 50 %, not-charging sample at the head of every history.
TEST(StateAssembly, TheHistoryStartsWithTheFirstReading) {
    AssemblyService service;
    // Neither of these two updates carries a charge, so there is nothing yet to sample, although
    // each rebuilds the record.
    service.update({.thermalState = "Nominal"});
    service.update({});
    EXPECT_TRUE(service.samples.empty());
    service.update({.percentage = 62, .isCharging = true, .powerSource = "AC"});
    // Stops the test here if the sample is missing, as the lines below index into the list.
    ASSERT_EQ(service.samples.size(), 1u);
    EXPECT_EQ(service.samples[0].percentage, 62);
    EXPECT_TRUE(service.samples[0].charging);
}

TEST(StateAssembly, EvaluationRunsAtMostEveryFiveMinutes) {
    AssemblyService service;
    service.update({});
    EXPECT_EQ(service.scriptedInsight.evaluations, 0);
    // One second past the interval. The time counts from the last evaluation: 100 and 200 seconds
    // after it are too soon, and the further 101 make it 301 and due again.
    service.clock.advance(std::chrono::seconds(301));
    service.update({});
    EXPECT_EQ(service.scriptedInsight.evaluations, 1);
    service.clock.advance(std::chrono::seconds(100));
    service.update({});
    service.clock.advance(std::chrono::seconds(100));
    service.update({});
    EXPECT_EQ(service.scriptedInsight.evaluations, 1);
    service.clock.advance(std::chrono::seconds(101));
    service.update({});
    EXPECT_EQ(service.scriptedInsight.evaluations, 2);
}

TEST(StateAssembly, HistorySamplesRecordUnknownHealthWithoutAReading) {
    AssemblyService service;
    service.update({.percentage = 70, .isCharging = false, .thermalState = "Fair"});
    ASSERT_EQ(service.samples.size(), 1u);
    // Zero stands for unknown, so a sample is kept even when the hardware gave no health or
    // temperature.
    EXPECT_EQ(service.samples[0].health, 0);
    EXPECT_EQ(service.samples[0].temperature, 0);
    EXPECT_EQ(service.samples[0].thermalState, QStringLiteral("Fair"));

    service.scriptedInsight.reading = hardware(412, 91.5, 31.2);
    // Takes a second sample without a new charge reading; the health and temperature come from the
    // hardware reading set just above.
    service.update({});
    EXPECT_EQ(service.samples[1].health, 91.5);
    EXPECT_EQ(service.samples[1].temperature, 31.2);
}

TEST(StateAssembly, TheOpportunityNoticeGoesOutOncePerReadyReport) {
    AssemblyService service;
    service.notifyOnPowerChange = false;
    service.calibrationRecommended = true;
    service.scriptedInsight.reading = hardware(412, 91.5, 31.2);
    service.scriptedInsight.recommendedWindow = true;
    // The notice hangs on the periodic evaluation, so the interval has to pass before anything can
    // be sent.
    service.clock.advance(std::chrono::seconds(301));
    service.update({});
    EXPECT_EQ(service.assemblyNotices.sent, QStringList{"opportunity"});
    // The assembly tells the engine that a notice went out and leaves storing that to it; the
    // preferences key checked next stays unset.
    EXPECT_EQ(service.scriptedInsight.opportunityNotices, 1);
    EXPECT_FALSE(service.prefs.value(BatteryIntelligenceEngine::kLastOpportunityNoticeKey).has_value());

    service.scriptedInsight.reading.reset(); // the hardware read fails from now on
    // 901 seconds make each round's evaluation due, giving four with the first. The script still
    // offers a window and a clear throttle, so the only thing holding back a second notice is that
    // no new report was made.
    for (int i = 0; i < 3; ++i) {
        service.clock.advance(std::chrono::seconds(901));
        service.update({});
    }
    EXPECT_EQ(service.assemblyNotices.sent, QStringList{"opportunity"});
    EXPECT_EQ(service.scriptedInsight.evaluations, 4);
}

TEST(StateAssembly, ExtraScoreRaisesTheNeedOnlyOutsideACalibration) {
    // Gives a fixed 2 points and one reason, whatever the two arguments are.
    struct HeavyUse : ScriptedInsight {
        std::pair<double, QStringList> extraScore(double, double) override {
            return {2, {"Heavy use: 2.0 cycles/week"}};
        }
    };
    struct Wrapped : AssemblyService {
        HeavyUse heavyInsight;
        BatteryInsight& insight() override { return heavyInsight; }
    };
    Wrapped wrapped;
    wrapped.scriptedInsight.reading = hardware(400, 90, 30);
    wrapped.calibrationNeedScore = 2;
    wrapped.clock.advance(std::chrono::seconds(301));
    assembly::updateInternalState(wrapped, Update{});
    // The 2 set above plus the engine's 2. That is enough to recommend a calibration but not to
    // call it urgent.
    EXPECT_EQ(wrapped.calibrationNeedScore, 4);
    EXPECT_TRUE(wrapped.calibrationRecommended);
    EXPECT_FALSE(wrapped.calibrationUrgent);
    EXPECT_EQ(wrapped.calibrationNeedReasons, QStringList{"Heavy use: 2.0 cycles/week"});

    wrapped.calibrationPhase = CalibrationPhase::chargingToFullFirst;
    wrapped.clock.advance(std::chrono::seconds(301));
    assembly::updateInternalState(wrapped, Update{});
    // The evaluation was due again, but a calibration is now running, so the score stays at 4 and
    // does not rise to 6.
    EXPECT_EQ(wrapped.calibrationNeedScore, 4);
}

TEST(StateAssembly, TheOverrideReasonSurvivesRebuilds) {
    AssemblyService service;
    // Set on the record itself, with no setting or mode behind it, so a rebuild can only keep it
    // by carrying it over from the record before.
    service.batteryState.chargeOverrideReason = QStringLiteral("Holding at 50%");
    service.update({.percentage = 55});
    service.update({});
    EXPECT_EQ(service.batteryState.chargeOverrideReason, QStringLiteral("Holding at 50%"));
}

// A record whose every field holds one of two values nothing computes, by `variant`.
template <class T> T marked(int variant) {
    // `if constexpr` compiles just the branch that fits the type; the cast at the end would not
    // build for a string. Numbers become 201 or 202, and an optional date is empty in one variant
    // and set in the other, so the two records differ in each field.
    if constexpr (std::is_same_v<T, bool>)
        return variant == 0;
    else if constexpr (std::is_same_v<T, QString>)
        return QStringLiteral("marked %1").arg(variant);
    else if constexpr (std::is_same_v<T, std::optional<contract::dates::Date>>)
        return variant == 0 ? std::nullopt : std::optional(contract::dates::Date(std::chrono::seconds(12345)));
    else
        return static_cast<T>(201 + variant);
}

// Every `assembly` row of the record's table has its line in the assembly: rebuilt over two records
// that differ in every field, from the same sources, each such field comes out the same. A row
// without its line would keep whatever the record held before and fail here.
TEST(StateAssembly, EveryAssemblyFieldIsComputedOnEveryRebuild) {
    KXBatteryState before[2];
    for (int variant : {0, 1}) {
// Expands to one assignment for each row of the table, so a new row is marked here without any
// change to the test. The trailing dots take the columns that are not needed.
#define BRX_MARK_FIELD(key, type, ...) before[variant].key = marked<type>(variant);
        BRX_BATTERY_STATE(BRX_MARK_FIELD)
#undef BRX_MARK_FIELD
    }
    const assembly::StartValues start;
    // Both rebuilds share these sources, an empty update and a fixed 0 for the minutes, so a
    // difference between the results can only come from the record before.
    const assembly::Sources sources = start.sources(ChargeModes{});
    KXBatteryState after[2];
    for (int variant : {0, 1})
        after[variant] =
            assembly::assembleFrom(before[variant], Update{}, sources, [](const KXBatteryState&) { return qint64{0}; });
    // Makes the test fail if no row is marked `assembly`, which would otherwise pass with nothing
    // compared.
    int checked = 0;
// Pastes the row's source column onto the macro name, which picks the check for that kind of
// field. A row with a source not listed below fails to compile, so a new kind must be given its
// check here.
#define BRX_CHECK_FIELD(key, type, start, from, ...) BRX_CHECK_FIELD_##from(key)
// The two inputs differed, so equal outputs mean the field was computed and not copied.
#define BRX_CHECK_FIELD_assembly(key)                                                                                  \
    EXPECT_EQ(after[0].key, after[1].key) << #key " has no line in the assembly";                                      \
    ++checked;
// The opposite rule for readings: with an empty update, the field must come through unchanged. The
// thermal, tier and charge rows below use the same check.
#define BRX_CHECK_FIELD_battery(key) EXPECT_EQ(after[1].key, before[1].key) << #key " is a reading's, carried over";
#define BRX_CHECK_FIELD_thermal(key) BRX_CHECK_FIELD_battery(key)
#define BRX_CHECK_FIELD_tier(key) BRX_CHECK_FIELD_battery(key)
#define BRX_CHECK_FIELD_charge(key) BRX_CHECK_FIELD_battery(key)
    BRX_BATTERY_STATE(BRX_CHECK_FIELD)
#undef BRX_CHECK_FIELD
#undef BRX_CHECK_FIELD_assembly
#undef BRX_CHECK_FIELD_battery
#undef BRX_CHECK_FIELD_thermal
#undef BRX_CHECK_FIELD_tier
#undef BRX_CHECK_FIELD_charge
    EXPECT_GT(checked, 0);
}

} // namespace
