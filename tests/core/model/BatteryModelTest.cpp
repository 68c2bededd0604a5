#include "core/model/BatteryModel.h"
#include "core/model/SavedSettings.h"

#include "ModelFakes.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

using namespace modeltest;
using platform::milliseconds;
using platform::seconds;

namespace {

class BatteryModelTest : public ::testing::Test {
protected:
    platform::ManualScheduler clock;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<RecordingReminders> reminders = std::make_shared<RecordingReminders>();
    std::shared_ptr<RecordingFleet> fleet = std::make_shared<RecordingFleet>();
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<FixedScheduleRules> rules = std::make_shared<FixedScheduleRules>();
    FakeDaemonClient* client = nullptr;
    FakeBatteryReader* reader = nullptr;
    std::unique_ptr<BatteryModel> model;

    void make(bool withReader = true, bool withClient = true) {
        auto ownedClient = withClient ? std::make_unique<FakeDaemonClient>() : nullptr;
        auto ownedReader = withReader ? std::make_unique<FakeBatteryReader>() : nullptr;
        client = ownedClient.get();
        reader = ownedReader.get();
        model = std::make_unique<BatteryModel>(
            std::move(ownedClient), std::move(ownedReader),
            BatteryModelCollaborators{&clock, preferences, reminders, notices, fleet, rules});
    }

    // Past the start-up pushes, with nothing sent yet counted.
    void makeSettled(bool withReader = true) {
        make(withReader);
        clock.advance(seconds(5));
        client->sentSettings.clear();
        fleet->mirrors.clear();
    }

    // A state that agrees with a fresh model.
    static KXBatteryState agreeingState() {
        KXBatteryState state;
        state.percentage = 70;
        state.powerSource = QStringLiteral("AC");
        state.customChargeLimit = 80;
        state.customHysteresis = 2;
        state.timeToFull = -1;
        state.timeToEmpty = -1;
        state.dischargeTarget = 80;
        state.calibrationAutoStartHour = 22;
        state.calibrationAutoEndHour = 7;
        return state;
    }

    void push(const KXBatteryState& state) {
        client->onStateChange(state);
        clock.runUntilIdle();
    }

    platform::WallTime now() const { return clock.wallNow(); }
};

// MARK: - Start-up

TEST_F(BatteryModelTest, StartUpAsksTheServiceStartsTheCollaboratorsAndPushesOnceAfterOneSecond) {
    make();
    EXPECT_EQ(client->stateReplies.size(), 1u);
    EXPECT_EQ(client->historyReplies.size(), 1u);
    EXPECT_TRUE(reader->onUpdate);
    EXPECT_EQ(notices->initialAnalytics, 1);
    EXPECT_EQ(fleet->starts, 1);
    EXPECT_EQ(rules->evaluationsStarted, 1);
    EXPECT_TRUE(client->sentSettings.empty()); // start values do not trip the debounce

    clock.advance(milliseconds(999));
    EXPECT_TRUE(client->sentSettings.empty());
    clock.advance(milliseconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(fleet->initialPublications, 0);
    clock.advance(seconds(2));
    EXPECT_EQ(fleet->initialPublications, 1);
    clock.advance(seconds(60));
    EXPECT_EQ(client->sentSettings.size(), 1u);
}

TEST_F(BatteryModelTest, TheFirstStateIsTakenWhenItComesAndNothingChangesWhenItDoesNot) {
    make();
    ASSERT_EQ(client->stateReplies.size(), 1u);
    const double before = model->percentage();
    client->stateReplies[0](std::nullopt); // no connection or no answer in time
    clock.runUntilIdle();
    EXPECT_EQ(model->percentage(), before);

    make(/*withReader=*/false); // without a reader of its own the model shows the service's reading
    KXBatteryState state = agreeingState();
    state.percentage = 42;
    client->stateReplies[0](state);
    clock.runUntilIdle();
    EXPECT_EQ(model->percentage(), 42);
}

TEST_F(BatteryModelTest, StartUpReadsTheStoredCalibrationValuesAndRemindsOnlyWithBoth) {
    const platform::WallTime calibrated = now() - std::chrono::hours(24 * 10);
    preferences->setDate(BatteryModel::kLastCalibrationDateKey, calibrated);
    preferences->setBool(BatteryModel::kMonthlyCalibrationReminderKey, true);
    preferences->setDate(BatteryModel::kProfileEditedAtKey, calibrated);
    make();
    EXPECT_EQ(model->lastCalibrationDate(), calibrated);
    EXPECT_TRUE(model->monthlyCalibrationReminder());
    EXPECT_EQ(reminders->scheduled, std::vector{calibrated});
    EXPECT_EQ(model->profileEditedAt(), calibrated);
}

TEST_F(BatteryModelTest, StartUpWithoutStoredValuesCancelsTheReminderAndKeepsTheDistantPast) {
    preferences->setString(BatteryModel::kLastCalibrationDateKey, QStringLiteral("not a date"));
    make();
    EXPECT_EQ(model->lastCalibrationDate(), std::nullopt);
    EXPECT_FALSE(preferences->value(BatteryModel::kLastCalibrationDateKey)); // removed again
    EXPECT_TRUE(reminders->scheduled.empty());
    EXPECT_EQ(reminders->cancelled, 1);
    EXPECT_LT(model->profileEditedAt(), now() - std::chrono::hours(24 * 365 * 100));
}

TEST_F(BatteryModelTest, WithoutAClientNothingIsAskedAndThePushStillStampsAndMirrors) {
    make(true, false);
    clock.advance(seconds(1));
    EXPECT_FALSE(model->isDaemonConnected());
    EXPECT_EQ(model->lastSettingsPushDate(), now());
    EXPECT_EQ(fleet->mirrors.size(), 1u);
    model->startCalibration(); // clears the error, asks nobody
    EXPECT_EQ(model->calibrationError(), std::nullopt);
}

// MARK: - Debounce and the settings record

TEST_F(BatteryModelTest, ABurstOfLimitChangesBecomesOnePushHalfASecondAfterTheLast) {
    makeSettled();
    model->setCustomChargeLimit(81);
    clock.advance(milliseconds(150));
    model->setCustomChargeLimit(82);
    clock.advance(milliseconds(150));
    model->setCustomChargeLimit(83);
    clock.advance(milliseconds(499));
    EXPECT_TRUE(client->sentSettings.empty());
    clock.advance(milliseconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customChargeLimit, 83);
    clock.advance(seconds(5));
    EXPECT_EQ(client->sentSettings.size(), 1u);
}

TEST_F(BatteryModelTest, EachDebouncedSettingPushesOnceEvenWhenWrittenWithItsOwnValue) {
    const std::vector<std::pair<const char*, std::function<void(BatteryModel&)>>> writes = {
        {"apple mode", [](BatteryModel& m) { m.setIsAppleRecommendedModeEnabled(m.isAppleRecommendedModeEnabled()); }},
        {"limit", [](BatteryModel& m) { m.setCustomChargeLimit(m.customChargeLimit()); }},
        {"hysteresis", [](BatteryModel& m) { m.setCustomHysteresis(m.customHysteresis()); }},
        {"sailing band", [](BatteryModel& m) { m.setSailingBandMode(SailingBandMode::custom); }},
        {"storage", [](BatteryModel& m) { m.setIsStorageModeEnabled(m.isStorageModeEnabled()); }},
        {"notify limit", [](BatteryModel& m) { m.setNotifyOnLimit(m.notifyOnLimit()); }},
        {"notify heat", [](BatteryModel& m) { m.setNotifyOnHeat(m.notifyOnHeat()); }},
        {"notify cycle", [](BatteryModel& m) { m.setNotifyOnCycle(m.notifyOnCycle()); }},
        {"notify low", [](BatteryModel& m) { m.setNotifyOnLowBattery(m.notifyOnLowBattery()); }},
        {"low limit", [](BatteryModel& m) { m.setLowBatteryLimit(m.lowBatteryLimit()); }},
        {"notify power", [](BatteryModel& m) { m.setNotifyOnPowerChange(m.notifyOnPowerChange()); }},
        {"override", [](BatteryModel& m) { m.setIsTemporaryOverrideEnabled(m.isTemporaryOverrideEnabled()); }},
    };
    makeSettled();
    for (const auto& [name, write] : writes) {
        client->sentSettings.clear();
        write(*model);
        EXPECT_TRUE(client->sentSettings.empty()) << name;
        clock.advance(milliseconds(500));
        EXPECT_EQ(client->sentSettings.size(), 1u) << name;
    }
}

TEST_F(BatteryModelTest, ImmediateSettingsPushAtOnceAndAdvancedControlAgainAfterTheDebounce) {
    struct Case {
        const char* name;
        std::function<void(BatteryModel&)> write;
        std::size_t atOnce, afterDebounce;
    };
    const Case cases[] = {
        {"magsafe", [](BatteryModel& m) { m.setMagsafeLEDEnabled(m.magsafeLEDEnabled()); }, 1, 1},
        {"smart context", [](BatteryModel& m) { m.setIsSmartContextEnabled(true); }, 1, 1},
        {"stop on sleep", [](BatteryModel& m) { m.setStopChargingOnSleep(true); }, 1, 1},
        {"adaptive", [](BatteryModel& m) { m.setIsAdaptiveModeEnabled(true); }, 1, 1},
        {"advanced control", [](BatteryModel& m) { m.setForceAdvancedControl(false); }, 1, 2},
    };
    makeSettled();
    for (const Case& c : cases) {
        client->sentSettings.clear();
        c.write(*model);
        EXPECT_EQ(client->sentSettings.size(), c.atOnce) << c.name;
        clock.advance(seconds(1));
        EXPECT_EQ(client->sentSettings.size(), c.afterDebounce) << c.name;
    }
}

TEST_F(BatteryModelTest, TheRecordCarriesEveryValueAndFixedTravelAutomation) {
    makeSettled();
    rules->json = QStringLiteral(R"([{"id":"A"}])");
    model->setIsAppleRecommendedModeEnabled(false);
    model->setCustomChargeLimit(73);
    model->setCustomHysteresis(3.5);
    model->setNotifyOnLimit(false);
    model->setNotifyOnHeat(false);
    model->setNotifyOnCycle(true);
    model->setNotifyOnPowerChange(false);
    model->setNotifyOnLowBattery(false);
    model->setLowBatteryLimit(15);
    model->setMagsafeLEDEnabled(true);
    model->setIsSmartContextEnabled(true);
    model->setStopChargingOnSleep(true);
    model->setForceAdvancedControl(false);
    model->setIsAdaptiveModeEnabled(true);
    model->setCalibrationAutoTriggerEnabled(true);
    model->setCalibrationAutoStartHour(1);
    model->setCalibrationAutoEndHour(5);
    model->setIsStorageModeEnabled(true);
    model->setIsTemporaryOverrideEnabled(true);

    const DaemonSettings sent = model->currentSettings();
    EXPECT_FALSE(sent.isAppleRecommendedMode);
    EXPECT_TRUE(sent.isTemporaryOverride);
    EXPECT_TRUE(sent.isStorageModeEnabled);
    EXPECT_EQ(sent.customChargeLimit, 73);
    EXPECT_EQ(sent.customHysteresis, 3.5);
    EXPECT_FALSE(sent.notifyOnLimit);
    EXPECT_FALSE(sent.notifyOnHeat);
    EXPECT_TRUE(sent.notifyOnCycle);
    EXPECT_FALSE(sent.notifyOnPowerChange);
    EXPECT_EQ(sent.notifyOnLowBattery, std::optional(false)); // always present
    EXPECT_EQ(sent.lowBatteryLimit, 15);
    EXPECT_TRUE(sent.isSmartContextEnabled);
    EXPECT_TRUE(sent.magsafeLEDEnabled);
    EXPECT_TRUE(sent.stopChargingOnSleep);
    EXPECT_EQ(sent.scheduleRulesJSON, QStringLiteral(R"([{"id":"A"}])"));
    EXPECT_FALSE(sent.forceAdvancedControl);
    EXPECT_TRUE(sent.isAdaptiveModeEnabled);
    EXPECT_TRUE(sent.calibrationAutomation.isAutoTriggerEnabled);
    EXPECT_EQ(sent.calibrationAutomation.customStartHour, 1);
    EXPECT_EQ(sent.calibrationAutomation.customEndHour, 5);
    EXPECT_EQ(sent.travelAutomation, (TravelAutomationSettings{false, 120, 15}));

    // What the debounce finally sends is this same record, and it is kept for the actions run
    // from outside the application.
    clock.advance(seconds(1));
    ASSERT_FALSE(client->sentSettings.empty());
    EXPECT_EQ(client->sentSettings.back().toJson(), sent.toJson());
    const auto saved = savedSettings::load(*preferences);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->toJson(), sent.toJson());
}

TEST_F(BatteryModelTest, WindowModeIsCustomOnlyForTheExactText) {
    makeSettled();
    const std::pair<const char*, CalibrationAutomationSettings::WindowMode> cases[] = {
        {"custom", CalibrationAutomationSettings::WindowMode::custom},
        {"systemManaged", CalibrationAutomationSettings::WindowMode::systemManaged},
        {"", CalibrationAutomationSettings::WindowMode::systemManaged},
        {"Custom", CalibrationAutomationSettings::WindowMode::systemManaged},
    };
    for (const auto& [text, mode] : cases) {
        model->setCalibrationAutoWindowMode(QString::fromLatin1(text));
        EXPECT_EQ(model->currentSettings().calibrationAutomation.windowMode, mode) << text;
    }
}

TEST_F(BatteryModelTest, RulesThatCannotBeEncodedTravelAsAnEmptyList) {
    makeSettled();
    rules->json = std::nullopt;
    EXPECT_EQ(model->currentSettings().scheduleRulesJSON, QStringLiteral("[]"));
}

TEST_F(BatteryModelTest, ThePushMirrorsThisMacsProfileStampedWithItsMoment) {
    makeSettled();
    model->setLowBatteryLimit(12);
    model->syncSettingsToDaemon();
    ASSERT_FALSE(fleet->mirrors.empty());
    const ProfileMirror& mirror = fleet->mirrors.back();
    EXPECT_EQ(mirror.chargeLimit, 80);
    EXPECT_TRUE(mirror.appleRecommendedMode);
    EXPECT_EQ(mirror.lowBatteryLimit, 12);
    EXPECT_EQ(mirror.hysteresis, 2);
    EXPECT_TRUE(mirror.notifyOnHeat);
    EXPECT_EQ(mirror.profileEditedAt, now());
    EXPECT_EQ(mirror.commandTimestamp, now());
    EXPECT_EQ(model->lastSettingsPushDate(), now());
}

TEST_F(BatteryModelTest, EveryConnectionHandsTheServiceTheWholeRecordAgain) {
    makeSettled();
    model->setCustomChargeLimit(65);
    clock.advance(seconds(1));
    client->sentSettings.clear();

    client->onConnectionChange(false);
    clock.runUntilIdle();
    EXPECT_FALSE(model->isDaemonConnected());
    EXPECT_TRUE(client->sentSettings.empty());

    client->onConnectionChange(true); // a restarted service, on its defaults
    clock.runUntilIdle();
    EXPECT_TRUE(model->isDaemonConnected());
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customChargeLimit, 65);
}

// MARK: - State intake

TEST_F(BatteryModelTest, ServiceLimitIsAdoptedOnlyAfterTheQuietTimeAndAboveTheThreshold) {
    struct Case {
        const char* name;
        std::optional<double> editSecondsBefore; // no local edit when absent
        double serviceLimit;
        double expected;
    };
    const Case cases[] = {
        {"edit 4.9 s ago", 4.9, 70, 81},
        {"edit 5.0 s ago", 5.0, 70, 70},
        {"no edit since launch", std::nullopt, 70, 70},
        {"exactly 0.5 apart", std::nullopt, 80.5, 80},
        {"0.51 apart", std::nullopt, 80.51, 80.51},
    };
    for (const Case& c : cases) {
        make();
        clock.advance(seconds(10));
        if (c.editSecondsBefore) {
            model->setCustomChargeLimit(81);
            clock.advance(seconds(*c.editSecondsBefore));
        }
        KXBatteryState state = agreeingState();
        state.customChargeLimit = c.serviceLimit;
        push(state);
        EXPECT_DOUBLE_EQ(model->customChargeLimit(), c.expected) << c.name;
    }
}

TEST_F(BatteryModelTest, AdoptedValuesAreNoLocalEditAndArePushedBackAfterTheDebounce) {
    makeSettled();
    const platform::WallTime before = model->profileEditedAt();
    KXBatteryState state = agreeingState();
    state.customChargeLimit = 60;
    state.customHysteresis = 6;
    state.isStorageModeEnabled = true;
    push(state);
    EXPECT_EQ(model->customChargeLimit(), 60);
    EXPECT_EQ(model->customHysteresis(), 6);
    EXPECT_TRUE(model->isStorageModeEnabled()); // a limit from outside does not switch storage off
    EXPECT_EQ(model->profileEditedAt(), before);
    EXPECT_FALSE(preferences->value(BatteryModel::kProfileEditedAtKey));

    // The adopted values count as no edit: a later service limit is taken at once.
    state.customChargeLimit = 55;
    push(state);
    EXPECT_EQ(model->customChargeLimit(), 55);

    clock.advance(milliseconds(500));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customChargeLimit, 55);
    EXPECT_EQ(client->sentSettings.front().customHysteresis, 6);
    EXPECT_TRUE(client->sentSettings.front().isStorageModeEnabled);
}

TEST_F(BatteryModelTest, TheServicesOwnFieldsAreTakenAsTheyCome) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.thermalState = QStringLiteral("Serious");
    state.timeToFull = 42;
    state.timeToEmpty = 300;
    state.isDischargeActive = true;
    state.dischargeTarget = 40;
    state.isSailingModeActive = true;
    state.calibrationPhase = QStringLiteral("dischargingToLow");
    state.calibrationStartPercentage = 64;
    state.calibrationMinutesRemaining = 33;
    state.calibrationPhaseEndTime = 1.8e9;
    state.isSmartSystemModeActive = true;
    state.isPrecisionHoldActive = true;
    state.isCalibrationGuardActive = true;
    state.nativeLimitConflict = true;
    state.chargeOverrideReason = QStringLiteral("Heat");
    state.calibrationRecommended = true;
    state.calibrationUrgent = true;
    state.calibrationRecommendationReasons = QStringLiteral("Drift||Age|");
    state.healthForecast80pctDate = now() + std::chrono::hours(24 * 400);
    state.healthForecastConfidence = 0.7;
    state.cyclesPerWeek = 3.5;
    state.thermalStressScore = 12;
    state.powerDrainJSON = QStringLiteral("{}");
    state.calibrationAutoTriggerEnabled = true;
    state.calibrationAutoWindowMode = QStringLiteral("custom");
    state.calibrationAutoStartHour = 2;
    state.calibrationAutoEndHour = 6;
    push(state);

    EXPECT_EQ(model->live()->thermalState(), BatteryLiveState::ThermalState::serious);
    EXPECT_EQ(model->timeToFull(), 42);
    EXPECT_EQ(model->timeToEmpty(), 300);
    EXPECT_TRUE(model->isDischargeActive());
    EXPECT_EQ(model->dischargeTarget(), 40);
    EXPECT_TRUE(model->isSailingModeActive());
    EXPECT_EQ(model->calibrationPhase(), CalibrationPhase::dischargingToLow);
    EXPECT_EQ(model->calibrationStartPercentage(), 64);
    EXPECT_EQ(model->calibrationMinutesRemaining(), 33);
    EXPECT_EQ(model->calibrationPhaseEndTime(), 1.8e9);
    EXPECT_TRUE(model->isSmartSystemModeActive());
    EXPECT_TRUE(model->isPrecisionHoldActive());
    EXPECT_TRUE(model->isCalibrationGuardActive());
    EXPECT_TRUE(model->nativeLimitConflict());
    EXPECT_EQ(model->chargeOverrideReason(), QStringLiteral("Heat"));
    EXPECT_TRUE(model->calibrationRecommended());
    EXPECT_TRUE(model->calibrationUrgent());
    EXPECT_EQ(model->calibrationRecommendationReasons(), (QStringList{QStringLiteral("Drift"), QStringLiteral("Age")}));
    EXPECT_EQ(model->healthForecast80pctDate(), state.healthForecast80pctDate);
    EXPECT_EQ(model->healthForecastConfidence(), 0.7);
    EXPECT_EQ(model->cyclesPerWeek(), 3.5);
    EXPECT_EQ(model->thermalStressScore(), 12);
    EXPECT_EQ(model->powerDrainJSON(), QStringLiteral("{}"));
    // The service keeps the calibration automation: the model follows it.
    EXPECT_TRUE(model->calibrationAutoTriggerEnabled());
    EXPECT_EQ(model->calibrationAutoWindowMode(), QStringLiteral("custom"));
    EXPECT_EQ(model->calibrationAutoStartHour(), 2);
    EXPECT_EQ(model->calibrationAutoEndHour(), 6);

    state.thermalState = QStringLiteral("Scorching");
    state.calibrationPhase = QStringLiteral("paused");
    state.calibrationRecommendationReasons.clear();
    push(state);
    EXPECT_EQ(model->live()->thermalState(), BatteryLiveState::ThermalState::nominal);
    EXPECT_EQ(model->calibrationPhase(), CalibrationPhase::idle);
    EXPECT_TRUE(model->calibrationRecommendationReasons().isEmpty());
}

TEST_F(BatteryModelTest, ACompletedCalibrationIsStampedOnceOnItsArrival) {
    makeSettled();
    model->setMonthlyCalibrationReminder(true);
    KXBatteryState state = agreeingState();
    state.calibrationPhase = QStringLiteral("restingAtFull");
    push(state);
    EXPECT_EQ(model->lastCalibrationDate(), std::nullopt);

    state.calibrationPhase = QStringLiteral("completed");
    push(state);
    const platform::WallTime completedAt = now();
    EXPECT_EQ(model->lastCalibrationDate(), completedAt);
    EXPECT_EQ(preferences->dateValue(BatteryModel::kLastCalibrationDateKey), completedAt);
    EXPECT_EQ(reminders->scheduled.back(), completedAt);

    clock.advance(seconds(60));
    push(state);
    EXPECT_EQ(model->lastCalibrationDate(), completedAt);
}

TEST_F(BatteryModelTest, ReadingsComeFromTheReaderWhenThereIsOneAndFromTheServiceOtherwise) {
    for (const bool withReader : {true, false}) {
        makeSettled(withReader);
        KXBatteryState state = agreeingState();
        state.percentage = 33;
        state.isCharging = true;
        state.powerSource = QStringLiteral("AC");
        state.acWatts = 90;
        state.batteryWatts = 45;
        push(state);
        if (withReader) {
            EXPECT_EQ(model->percentage(), 50);
            EXPECT_EQ(model->chargingState(), ChargingState::idle);
            EXPECT_EQ(model->powerSource(), QStringLiteral("Battery"));
        } else {
            EXPECT_EQ(model->percentage(), 33);
            EXPECT_EQ(model->chargingState(), ChargingState::charging);
            EXPECT_TRUE(model->isCharging());
            EXPECT_EQ(model->powerSource(), QStringLiteral("AC"));
            EXPECT_EQ(model->acWatts(), 90);
            EXPECT_EQ(model->batteryWatts(), 45);
        }
    }
}

TEST_F(BatteryModelTest, ReaderIntakeBroadcastsOnlyWhenChargeOrChargingFlagChanged) {
    makeSettled();
    reader->deliver(50, false, QStringLiteral("Battery")); // the start values again
    clock.runUntilIdle();
    EXPECT_EQ(fleet->broadcasts, 0);

    reader->deliver(50, true);
    clock.runUntilIdle();
    EXPECT_EQ(fleet->broadcasts, 1);
    EXPECT_EQ(model->chargingState(), ChargingState::charging);
    EXPECT_EQ(model->powerSource(), QStringLiteral("AC"));
    EXPECT_EQ(model->acWatts(), 60);
    EXPECT_EQ(model->batteryWatts(), 20);

    reader->deliver(51.5, true);
    clock.runUntilIdle();
    EXPECT_EQ(fleet->broadcasts, 2);
    EXPECT_EQ(model->percentage(), 51.5);
}

TEST_F(BatteryModelTest, TimeToLimitTable) {
    struct Case {
        double percentage;
        bool charging;
        qint64 timeToFull;
        qint64 expected;
    };
    const Case cases[] = {
        {60, true, 120, 60},  {80, true, 120, 0}, {90, true, 120, 0}, {65, true, 100, 42},
        {60, false, 120, -1}, {60, true, 0, -1},  {60, true, -1, -1},
    };
    makeSettled();
    for (const Case& c : cases) {
        reader->deliver(c.percentage, c.charging);
        clock.runUntilIdle();
        KXBatteryState state = agreeingState();
        state.timeToFull = c.timeToFull;
        push(state);
        EXPECT_EQ(model->timeToLimit(), c.expected) << c.percentage << " " << c.charging << " " << c.timeToFull;
    }
}

// MARK: - History

TEST_F(BatteryModelTest, HistoryReplacesTheLocalSampleAndAFailedFetchKeepsWhatIsShown) {
    make();
    KXHistorySnapshot local;
    local.percentage = 50;
    model->setHistory({local});

    client->historyReplies.front()({}); // failed or timed out
    clock.runUntilIdle();
    EXPECT_EQ(model->history().size(), 1u);

    // Until the service's history has arrived, each state asks again.
    push(agreeingState());
    ASSERT_EQ(client->historyReplies.size(), 2u);
    KXHistorySnapshot first, second;
    first.percentage = 61;
    second.percentage = 62;
    client->historyReplies.back()({first, second});
    clock.runUntilIdle();
    ASSERT_EQ(model->history().size(), 2u);
    EXPECT_EQ(model->history().back().percentage, 62);

    push(agreeingState());
    EXPECT_EQ(client->historyReplies.size(), 2u);

    model->fetchHistory(); // a page refreshes; the service does not answer in time
    client->historyReplies.back()({});
    clock.runUntilIdle();
    EXPECT_EQ(model->history().size(), 2u);
}

// MARK: - macOS's own charge limit

TEST_F(BatteryModelTest, NativeLimitIsPolledWhileSupportedAndHeldOffAfterANativeEdit) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    ASSERT_EQ(client->nativeLimitReplies.size(), 1u); // at once
    client->nativeLimitReplies.back()(75);
    clock.runUntilIdle();
    EXPECT_EQ(model->nativeChargeLimitLive(), 75.0);

    push(state); // a second supported state does not start a second poll
    clock.advance(seconds(15));
    ASSERT_EQ(client->nativeLimitReplies.size(), 2u);

    client->nativeLimitReplies.back()(std::nullopt); // failed read
    clock.runUntilIdle();
    EXPECT_EQ(model->nativeChargeLimitLive(), 75.0);

    model->recordNativeEditTime();
    state.isSmartSystemModeActive = true;
    state.nativeChargeLimit = 70;
    clock.advance(seconds(5.9));
    push(state);
    EXPECT_EQ(model->nativeChargeLimitLive(), 75.0);
    clock.advance(seconds(9.1)); // the next tick, 15 s after the last, is outside the hold-off
    EXPECT_EQ(client->nativeLimitReplies.size(), 3u);
    push(state);
    EXPECT_EQ(model->nativeChargeLimitLive(), 70.0);

    state.nativeChargeLimit = 0; // no value from the service is never shown
    push(state);
    EXPECT_EQ(model->nativeChargeLimitLive(), 70.0);
}

TEST_F(BatteryModelTest, PollTickInsideTheHoldOffAsksNobody) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    clock.advance(seconds(14));
    model->recordNativeEditTime();
    clock.advance(seconds(1)); // tick 1 s after the edit
    EXPECT_EQ(client->nativeLimitReplies.size(), 1u);
}

TEST_F(BatteryModelTest, UnsupportedNativeLimitStopsThePollAndClearsTheValue) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    client->nativeLimitReplies.back()(80);
    clock.runUntilIdle();

    state.smartSystemModeSupported = false;
    push(state);
    EXPECT_EQ(model->nativeChargeLimitLive(), std::nullopt);
    clock.advance(seconds(60));
    EXPECT_EQ(client->nativeLimitReplies.size(), 1u);

    state.smartSystemModeSupported = true; // back again: an immediate read
    push(state);
    EXPECT_EQ(client->nativeLimitReplies.size(), 2u);
}

// MARK: - Change handlers and profiles

TEST_F(BatteryModelTest, LocalLimitEditsStampAndLeaveStorageExceptAtFifty) {
    struct Case {
        double limit;
        bool storageAfter;
    };
    for (const Case c : {Case{80, false}, Case{50, true}}) {
        makeSettled();
        model->setIsStorageModeEnabled(true);
        clock.advance(seconds(30));
        model->setCustomChargeLimit(c.limit);
        EXPECT_EQ(model->isStorageModeEnabled(), c.storageAfter) << c.limit;
        EXPECT_EQ(model->profileEditedAt(), now());
        EXPECT_EQ(preferences->dateValue(BatteryModel::kProfileEditedAtKey), now());
    }
}

TEST_F(BatteryModelTest, RewritingTheSameLimitStillCountsAsAnEdit) {
    makeSettled();
    model->setCustomChargeLimit(80);
    clock.advance(seconds(10));
    model->setCustomChargeLimit(80);
    EXPECT_EQ(model->profileEditedAt(), now());
    KXBatteryState state = agreeingState();
    state.customChargeLimit = 70;
    clock.advance(seconds(4));
    push(state);
    EXPECT_EQ(model->customChargeLimit(), 80); // the rewrite 4 s ago holds
}

TEST_F(BatteryModelTest, AppleModeAndLowBatteryStamps) {
    makeSettled();
    const platform::WallTime start = model->profileEditedAt();
    model->setIsAppleRecommendedModeEnabled(true); // already on
    EXPECT_EQ(model->profileEditedAt(), start);
    model->setIsAppleRecommendedModeEnabled(false);
    EXPECT_EQ(model->profileEditedAt(), now());

    clock.advance(seconds(1));
    model->setLowBatteryLimit(20); // equal value: still a local edit
    EXPECT_EQ(model->profileEditedAt(), now());

    clock.advance(seconds(1));
    model->setUpdatingFromDaemon(true);
    model->setLowBatteryLimit(25);
    model->setCustomChargeLimit(90);
    model->setUpdatingFromDaemon(false);
    EXPECT_EQ(model->profileEditedAt(), now() - seconds(1));
}

TEST_F(BatteryModelTest, SailingBandCopiesItsPresetAndCustomKeepsTheBand) {
    makeSettled();
    model->setSailingBandMode(SailingBandMode::wide);
    EXPECT_EQ(model->customHysteresis(), 8);
    model->setSailingBandMode(SailingBandMode::custom);
    EXPECT_EQ(model->customHysteresis(), 8);
    model->setSailingBandMode(SailingBandMode::balanced);
    EXPECT_EQ(model->customHysteresis(), 4);
    clock.advance(seconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customHysteresis, 4);
}

TEST_F(BatteryModelTest, SelectingProfilesTable) {
    struct Case {
        ChargeProfile selected;
        bool storageBefore;
        double limitBefore;
        bool storageAfter;
        double limitAfter;
        ChargeProfile active;
    };
    const Case cases[] = {
        {ChargeProfile::storage, false, 80, true, 50, ChargeProfile::storage},
        {ChargeProfile::custom, true, 50, false, 50, ChargeProfile::custom},
        {ChargeProfile::longevity, true, 50, false, 80, ChargeProfile::longevity},
        {ChargeProfile::balanced, false, 80, false, 90, ChargeProfile::balanced},
        {ChargeProfile::travel, false, 80, false, 100, ChargeProfile::travel},
    };
    for (const Case& c : cases) {
        makeSettled();
        model->setCustomChargeLimit(c.limitBefore);
        model->setIsStorageModeEnabled(c.storageBefore);
        int profileChanges = 0;
        QObject::connect(model.get(), &BatteryModel::activeChargeProfileChanged, [&] { ++profileChanges; });
        model->selectChargeProfile(c.selected);
        clock.runUntilIdle(); // the queued end of the application
        EXPECT_EQ(model->isStorageModeEnabled(), c.storageAfter) << rawValue(c.selected).toStdString();
        EXPECT_EQ(model->customChargeLimit(), c.limitAfter) << rawValue(c.selected).toStdString();
        EXPECT_EQ(model->activeChargeProfile(), c.active) << rawValue(c.selected).toStdString();
        EXPECT_GE(profileChanges, 1);
        clock.advance(seconds(1));
        ASSERT_FALSE(client->sentSettings.empty());
        EXPECT_EQ(client->sentSettings.back().customChargeLimit, c.limitAfter);
        EXPECT_EQ(client->sentSettings.back().isStorageModeEnabled, c.storageAfter);
    }
}

TEST_F(BatteryModelTest, ActiveProfileMatchesOnlyExactLimits) {
    makeSettled();
    const std::pair<double, ChargeProfile> cases[] = {{80, ChargeProfile::longevity}, {90, ChargeProfile::balanced},
                                                      {100, ChargeProfile::travel},   {50, ChargeProfile::custom},
                                                      {79.5, ChargeProfile::custom},  {85, ChargeProfile::custom}};
    for (const auto& [limit, profile] : cases) {
        model->setCustomChargeLimit(limit);
        EXPECT_EQ(model->activeChargeProfile(), profile) << limit;
    }
}

TEST_F(BatteryModelTest, StoredCalibrationDateAndReminderHandlers) {
    makeSettled();
    reminders->scheduled.clear();
    reminders->cancelled = 0;

    model->setMonthlyCalibrationReminder(true); // no date yet
    EXPECT_EQ(reminders->cancelled, 1);
    EXPECT_EQ(preferences->boolValue(BatteryModel::kMonthlyCalibrationReminderKey), true);

    const platform::WallTime calibrated = now() - std::chrono::hours(48);
    model->setLastCalibrationDate(calibrated);
    EXPECT_EQ(reminders->scheduled, std::vector{calibrated});
    model->setMonthlyCalibrationReminder(true);
    EXPECT_EQ(reminders->scheduled.size(), 2u);

    model->setLastCalibrationDate(std::nullopt); // the reminder stays scheduled
    EXPECT_FALSE(preferences->value(BatteryModel::kLastCalibrationDateKey));
    EXPECT_EQ(reminders->cancelled, 1);
}

TEST_F(BatteryModelTest, SelectedDeviceIsStoredAndReinstallsTheCallbacksOnlyOnChange) {
    makeSettled();
    client->onStateChange = nullptr;
    model->setSelectedDeviceID(std::nullopt); // same as before
    EXPECT_FALSE(client->onStateChange);
    model->setSelectedDeviceID(QStringLiteral("MAC-2"));
    EXPECT_TRUE(client->onStateChange);
    EXPECT_EQ(preferences->stringValue(BatteryModel::kSelectedDeviceIDKey), QStringLiteral("MAC-2"));

    client->onStateChange = nullptr;
    model->setSelectedDeviceID(QStringLiteral("MAC-2"));
    EXPECT_FALSE(client->onStateChange);
    model->setSelectedDeviceID(std::nullopt);
    EXPECT_TRUE(client->onStateChange);
    EXPECT_FALSE(preferences->value(BatteryModel::kSelectedDeviceIDKey));
}

TEST_F(BatteryModelTest, SimulationSwitchHandsOverToTheNotices) {
    makeSettled();
    model->setIsSimulationModeEnabled(false);
    model->setIsSimulationModeEnabled(true);
    EXPECT_EQ(notices->modeChanges, 2);
}

// MARK: - Commands

TEST_F(BatteryModelTest, StartCommandsSetTheirFlagsOnlyOnSuccess) {
    struct Case {
        const char* name;
        bool success;
        std::optional<QString> message;
        bool active;
    };
    const Case cases[] = {
        {"accepted", true, std::nullopt, true},
        {"refused", false, QStringLiteral("Not on AC power"), false},
        {"timed out", false, kUnavailable, false},
    };
    for (const Case& c : cases) {
        makeSettled();
        model->startDischarge(40);
        ASSERT_EQ(client->dischargeStarts.size(), 1u);
        EXPECT_EQ(client->dischargeStarts.front().first, 40);
        client->dischargeStarts.front().second(c.success, c.message);

        model->startSailingMode(85, 5);
        ASSERT_EQ(client->sailingStarts.size(), 1u);
        EXPECT_EQ(client->sailingStarts.front().first, std::make_pair(85.0, 5.0));
        client->sailingStarts.front().second(c.success, c.message);
        clock.runUntilIdle();

        EXPECT_EQ(model->isDischargeActive(), c.active) << c.name;
        EXPECT_EQ(model->dischargeTarget(), c.active ? 40 : 80) << c.name;
        EXPECT_EQ(model->isSailingModeActive(), c.active) << c.name;
    }
}

TEST_F(BatteryModelTest, CancelCommandsClearTheirFlagsWhateverTheReply) {
    for (const bool success : {true, false}) {
        makeSettled();
        model->setIsDischargeActive(true);
        model->setIsSailingModeActive(true);
        model->setCalibrationPhase(CalibrationPhase::restingAtFull);
        model->cancelDischarge();
        model->cancelSailingMode();
        model->cancelCalibration();
        client->dischargeCancels.front()(success,
                                         success ? std::optional<QString>() : std::optional<QString>(kUnavailable));
        client->sailingCancels.front()(success, std::nullopt);
        client->calibrationCancels.front()(success, std::nullopt);
        EXPECT_TRUE(model->isDischargeActive()); // not before the hop to the main queue
        clock.runUntilIdle();
        EXPECT_FALSE(model->isDischargeActive());
        EXPECT_FALSE(model->isSailingModeActive());
        EXPECT_EQ(model->calibrationPhase(), CalibrationPhase::idle);
    }
}

TEST_F(BatteryModelTest, CalibrationStartShowsWhyItFailed) {
    struct Case {
        const char* name;
        bool success;
        std::optional<QString> message;
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"started", true, std::nullopt, std::nullopt},
        {"refused with a reason", false, QStringLiteral("Battery too hot"), QStringLiteral("Battery too hot")},
        {"refused without one", false, std::nullopt, QStringLiteral("Calibration could not be started.")},
        {"no connection", false, kUnavailable, kUnavailable},
    };
    makeSettled();
    for (const Case& c : cases) {
        model->setCalibrationError(QStringLiteral("earlier error"));
        model->startCalibration();
        EXPECT_EQ(model->calibrationError(), std::nullopt) << c.name; // cleared at once
        client->calibrationStarts.back()(c.success, c.message);
        clock.runUntilIdle();
        EXPECT_EQ(model->calibrationError(), c.error) << c.name;
    }
}

TEST_F(BatteryModelTest, ToggleChargingShowsTheReply) {
    makeSettled();
    model->toggleCharging();
    client->toggleReplies.back()(true);
    clock.runUntilIdle();
    EXPECT_EQ(model->chargingState(), ChargingState::charging);
    EXPECT_FALSE(model->isCharging()); // the next reading tells
    model->toggleCharging();
    client->toggleReplies.back()(false); // refused or timed out
    clock.runUntilIdle();
    EXPECT_EQ(model->chargingState(), ChargingState::idle);
}

TEST_F(BatteryModelTest, TemporaryOverrideRaisesToFullAndRestoresOnce) {
    makeSettled();
    model->setIsStorageModeEnabled(true);
    model->setCustomChargeLimit(50);
    clock.advance(seconds(1));
    client->sentSettings.clear();

    model->toggleTemporaryOverride();
    EXPECT_TRUE(model->isTemporaryOverrideEnabled());
    EXPECT_EQ(model->customChargeLimit(), 100);
    EXPECT_FALSE(model->isStorageModeEnabled());
    EXPECT_EQ(notices->visualLogicRuns, 1);
    ASSERT_EQ(client->sentSettings.size(), 1u); // at once
    EXPECT_TRUE(client->sentSettings.front().isTemporaryOverride);
    clock.advance(milliseconds(500));
    EXPECT_EQ(client->sentSettings.size(), 2u); // and again after the debounce

    model->toggleTemporaryOverride();
    EXPECT_FALSE(model->isTemporaryOverrideEnabled());
    EXPECT_EQ(model->customChargeLimit(), 50);

    model->setIsTemporaryOverrideEnabled(true); // ended elsewhere, without a saved limit
    model->toggleTemporaryOverride();
    EXPECT_EQ(model->customChargeLimit(), 50);
}

TEST_F(BatteryModelTest, ToggleAppleModeStampsAndPushes) {
    makeSettled();
    model->toggleAppleRecommendedMode();
    EXPECT_FALSE(model->isAppleRecommendedModeEnabled());
    EXPECT_EQ(model->profileEditedAt(), now());
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_FALSE(client->sentSettings.front().isAppleRecommendedMode);
    EXPECT_EQ(notices->visualLogicRuns, 1);
}

TEST_F(BatteryModelTest, RepliesAfterTheModelIsGoneDoNothing) {
    make();
    auto* keptClient = client;
    // The client dies with the model; take a completion out first.
    model->startCalibration();
    ResultReply late = keptClient->calibrationStarts.back();
    HistoryReply lateHistory = keptClient->historyReplies.back();
    model.reset();
    late(false, kUnavailable);
    lateHistory({KXHistorySnapshot{}});
    clock.advance(seconds(10));
    SUCCEED();
}

// MARK: - Drain report

TEST_F(BatteryModelTest, DrainAdviceOnlyAboveNormalSeverity) {
    makeSettled();
    EXPECT_EQ(model->powerDrainReport(), std::nullopt);
    EXPECT_TRUE(model->drainRecommendations().empty());

    PowerDrainReport report;
    report.drainRateWatts = 45;
    report.severity = DrainSeverity::normal;
    model->setPowerDrainJSON(report.jsonString());
    ASSERT_TRUE(model->powerDrainReport());
    EXPECT_TRUE(model->drainRecommendations().empty());

    report.severity = DrainSeverity::elevated;
    model->setPowerDrainJSON(report.jsonString());
    EXPECT_EQ(model->drainRecommendations().size(), PowerDrainEngine::generateDrainInsights(report).size());
    EXPECT_FALSE(model->drainRecommendations().empty());

    model->setPowerDrainJSON(QStringLiteral("{not json"));
    EXPECT_TRUE(model->drainRecommendations().empty());
}

} // namespace

namespace {

// The views bind by property name; a write through the meta-object runs the same handlers.
TEST_F(BatteryModelTest, ViewsReadAndWriteThroughTheMetaObject) {
    makeSettled();
    ASSERT_TRUE(model->setProperty("customChargeLimit", 70.0));
    EXPECT_EQ(model->customChargeLimit(), 70);
    EXPECT_EQ(model->profileEditedAt(), now());
    ASSERT_TRUE(model->setProperty("sailingBandMode", QVariant::fromValue(SailingBandMode::wide)));
    EXPECT_EQ(model->property("customHysteresis").toDouble(), 8);
    EXPECT_EQ(model->property("activeChargeProfile").value<ChargeProfile>(), ChargeProfile::custom);
    EXPECT_FALSE(model->property("calibrationError").isValid()); // none reads as undefined

    KXHistorySnapshot sample;
    sample.percentage = 64;
    model->setHistory({sample});
    const QVariantList history = model->property("history").toList();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.front().toMap().value(QStringLiteral("percentage")).toDouble(), 64);

    auto* live = model->property("live").value<BatteryLiveState*>();
    ASSERT_EQ(live, model->live());
    EXPECT_EQ(live->property("thermalStateName").toString(), QStringLiteral("Nominal"));
    clock.advance(seconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customHysteresis, 8);
}

} // namespace
