/*
 * Drives BatteryModel with a client, a reader and collaborators that record what reaches them, on
 * a clock the tests move by hand. State records, replies, readings and edits go in; the tests then
 * look at what was sent to the service, what the model shows, and what was saved or mirrored.
 * Replies and records are handed on through a queue, so clock.runUntilIdle has to follow them
 * before the result can be seen. Four times recur: the start-up push after 1 s, the debounce of
 * 500 ms, the quiet time of 5 s after a local edit, and the native limit poll each 15 s.
 */
#include "core/model/BatteryModel.h"
#include "core/model/SavedSettings.h"

#include "ModelFakes.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QSignalSpy>

using namespace modeltest;
using platform::milliseconds;
using platform::seconds;

namespace {

// The clock and the shared collaborators belong to the fixture and outlive a model, so a second
// make in the same test finds the stored preferences and the earlier counts still there. The
// client and the reader belong to the model and are new with each make.
class BatteryModelTest : public ::testing::Test {
protected:
    platform::ManualScheduler clock;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<RecordingReminders> reminders = std::make_shared<RecordingReminders>();
    std::shared_ptr<RecordingFleet> fleet = std::make_shared<RecordingFleet>();
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<platform::calendar::MemoryEventStore> calendar =
        std::make_shared<platform::calendar::MemoryEventStore>();
    // Plain pointers to objects the model owns. They are null when the model was made without that
    // part, and they are valid until the next make or until the model is reset.
    FakeDaemonClient* client = nullptr;
    FakeBatteryReader* reader = nullptr;
    // Declared last, so it is destroyed first, while the clock it was given by address still
    // exists.
    std::unique_ptr<BatteryModel> model;

    // Builds a model and keeps plain pointers to its client and reader, taken before ownership
    // moves into the model. On a second call the new model is built before the old one is
    // destroyed, so for that moment both share the clock and the collaborators; a test that needs
    // the old one gone first resets it. readerAlone says that readings may come from the reader
    // and from nowhere else.
    void make(bool withReader = true, bool withClient = true, bool readerAlone = false) {
        auto ownedClient = withClient ? std::make_unique<FakeDaemonClient>() : nullptr;
        auto ownedReader = withReader ? std::make_unique<FakeBatteryReader>() : nullptr;
        client = ownedClient.get();
        reader = ownedReader.get();
        model = std::make_unique<BatteryModel>(
            std::move(ownedClient), std::move(ownedReader),
            BatteryModelCollaborators{&clock, preferences, reminders, notices, fleet, calendar, readerAlone});
    }

    // Past the start-up pushes, with the service heard from and nothing sent yet counted.
    void makeSettled(bool withReader = true) {
        make(withReader);
        hearFromTheService();
        // The service's answer is not followed again after the test's edits: as after a reconnect,
        // whose state the model asks for first.
        client->onConnectionChange(false);
        client->onConnectionChange(true);
        clock.runUntilIdle();
        // back() is the answer to the question the reconnection has just asked; the first question
        // was already answered in hearFromTheService.
        client->stateReplies.back()(agreeingState());
        clock.runUntilIdle();
        // Five seconds take the model past the start-up push, the debounce and the quiet time, so
        // an edit in the test starts from a model at rest.
        clock.advance(seconds(5));
        // Cleared last, so tests count just their own pushes and mirrors. Other counts, such as
        // the calls to the service and the scheduled reminders, are not reset here.
        client->sentSettings.clear();
        fleet->mirrors.clear();
    }

    // The service answers the model's first question with a state that agrees with a fresh model.
    void hearFromTheService(const KXBatteryState& state = agreeingState()) {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_FALSE(client->stateReplies.empty());
        client->stateReplies[0](state);
        clock.runUntilIdle();
    }

    // Plays a record pushed by the service and runs the work it queues. The clock does not move
    // on, so a test can place a record at an exact moment within the debounce or the quiet time.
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
    EXPECT_EQ(client->calls<daemon_method::getAnalyticsHistory>().size(), 1u);
    EXPECT_TRUE(reader->onUpdate);
    EXPECT_EQ(notices->initialAnalytics, 1);
    EXPECT_EQ(fleet->starts, 1);
    EXPECT_TRUE(model->calendar()->isDetecting()) << "access granted at an earlier launch holds";
    EXPECT_TRUE(client->sentSettings.empty()); // start values do not trip the debounce
    hearFromTheService();

    // 999 ms and then 1 ms more fix the start-up push at one full second, not earlier.
    clock.advance(milliseconds(999));
    EXPECT_TRUE(client->sentSettings.empty());
    clock.advance(milliseconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(fleet->initialPublications, 0);
    // The fleet's first publication is later than the push: there is none at 1 s and one by 3 s.
    clock.advance(seconds(2));
    EXPECT_EQ(fleet->initialPublications, 1);
    // A minute without edits must bring no second push; otherwise the start-up push or the start
    // values would have set off the debounce.
    clock.advance(seconds(60));
    EXPECT_EQ(client->sentSettings.size(), 1u);
}

// The built-in "Travel Day" rule is listed beside the custom rules but never detected: travel is the
// travel planning's, switched by Travel Intelligence. A flight two hours ahead, with no custom rule,
// leaves the user's limit as it is.
TEST_F(BatteryModelTest, AFlightAheadWithoutACustomTriggerLeavesTheLimitAlone) {
    platform::calendar::Event flight;
    flight.identifier = QStringLiteral("lisbon");
    flight.calendarIdentifier = QStringLiteral("home");
    flight.title = QStringLiteral("Flight to Lisbon");
    flight.start = now() + std::chrono::hours(2);
    calendar->setEvents({flight});
    makeSettled();
    model->settings()->setCustomChargeLimit(80);
    // Both ways to notice the flight are tried: a check asked for at once, and 61 s on the clock,
    // which is longer than the 60 s after which a matching trigger takes effect in the schedule
    // test further down.
    EXPECT_FALSE(model->calendar()->checkNow());
    clock.advance(seconds(61));
    EXPECT_FALSE(model->calendar()->activeCalendarRule().has_value());
    EXPECT_EQ(model->schedule()->calendarOverrideLimit(), std::nullopt);
    EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 80);
}

// A model that has not heard from the service holds only defaults for what the service keeps: it
// pushes nothing until the service's first state, takes the user's stored limit from it and then
// pushes that. A limit the user chose meanwhile is newer than the service's and is kept.
TEST_F(BatteryModelTest, NothingIsPushedBeforeTheServiceIsHeardFromAndItsStoredLimitIsKept) {
    struct Case {
        const char* name;
        std::optional<double> editWhileWaiting;
        double expected;
    };
    // The service will answer 90 in both cases. Without an edit the model takes it over; with an
    // edit to 70 the answer must not undo the user's choice.
    const Case cases[] = {
        {"no edit while waiting: the service's stored limit", std::nullopt, 90},
        {"an edit while waiting: the user's newer choice", 70, 70},
    };
    for (const Case& c : cases) {
        make();
        // The service is down at launch: the start-up push and the connection come first.
        clock.advance(seconds(6));
        // The edit is 10 s old by the time the connection comes, well past the quiet time of 5 s.
        // So the 70 is kept because it was made before the service was heard from, and not because
        // it is recent.
        if (c.editWhileWaiting)
            model->settings()->setCustomChargeLimit(*c.editWhileWaiting);
        clock.advance(seconds(10));
        // The connection by itself does not release the held push; it takes the state that
        // follows.
        client->onConnectionChange(true);
        clock.runUntilIdle();
        EXPECT_TRUE(client->sentSettings.empty()) << c.name << ": pushed before hearing from the service";

        KXBatteryState stored = agreeingState();
        stored.customChargeLimit = 90;
        hearFromTheService(stored);
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), c.expected) << c.name;
        ASSERT_FALSE(client->sentSettings.empty()) << c.name << ": the held push never went";
        // Ten more seconds let a debounced push follow, and each push, early or late, has to carry
        // the expected limit.
        clock.advance(seconds(10));
        for (const DaemonSettings& sent : client->sentSettings)
            EXPECT_DOUBLE_EQ(sent.customChargeLimit, c.expected) << c.name;
    }
}

// A service on its defaults (its settings file was damaged or missing) gets the user's saved record
// back, rather than the model taking its defaults and saving them over the only good copy; with no
// record saved (a first launch) the service's values are taken as they come.
TEST_F(BatteryModelTest, AServiceOnItsDefaultsGetsTheSavedSettingsBackRatherThanGivingItsOwn) {
    for (const bool recordSaved : {true, false}) {
        SCOPED_TRACE(recordSaved ? "saved" : "nothing saved");
        // New preferences for each round, since the model saves its record there and the second
        // round has to begin with nothing saved.
        preferences = std::make_shared<platform::MemoryPreferences>();
        DaemonSettings saved = DaemonSettings::defaults();
        saved.customChargeLimit = 75;
        saved.customHysteresis = 6;
        saved.lowBatteryLimit = 35;
        if (recordSaved) {
            // Stored before the model exists, so it is there when the service's answer arrives.
            ASSERT_TRUE(savedSettings::store(*preferences, saved));
        }
        make();
        KXBatteryState fresh = agreeingState();
        // The rest of the record agrees with a new model, so this flag is what tells default
        // values from values somebody chose. With it set, the saved 75 wins over the service's
        // limit; without a saved record the defaults stand.
        fresh.settingsAreDefaults = true;
        hearFromTheService(fresh);
        clock.advance(seconds(2));
        const DaemonSettings expected = recordSaved ? saved : DaemonSettings::defaults();
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), expected.customChargeLimit);
        ASSERT_FALSE(client->sentSettings.empty());
        // Looking at the whole series, not just the last push, shows that the defaults were not
        // sent first and corrected afterwards.
        for (const DaemonSettings& sent : client->sentSettings) {
            EXPECT_DOUBLE_EQ(sent.customChargeLimit, expected.customChargeLimit);
            EXPECT_DOUBLE_EQ(sent.customHysteresis, expected.customHysteresis);
            EXPECT_DOUBLE_EQ(sent.lowBatteryLimit, expected.lowBatteryLimit);
        }
        // The saved record ends up the same as the one sent, so after a first launch it holds the
        // defaults.
        EXPECT_DOUBLE_EQ(savedSettings::load(*preferences)->customChargeLimit, expected.customChargeLimit);
    }
}

// Started inside a rule's window, the model evaluates the rules only once the service has told the
// user's limit: the rule's end gives back that limit, never the model's start value.
TEST_F(BatteryModelTest, RulesWaitForTheUsersLimitAndGiveItBackWhenTheirWindowEnds) {
    make();
    // The rule covers the seven days, and equal start and end hours make it last the whole day, so
    // it applies whenever the rules are evaluated.
    ASSERT_TRUE(model->schedule()->addRule(ChargeScheduleRule{
        QUuid::createUuid(), QStringLiteral("Always"), {1, 2, 3, 4, 5, 6, 7}, 0, 0, 60, std::nullopt, true}));
    // The old model has to be gone before the next one is made, so that the rule reaches the
    // second through the stored preferences, as it would after a real launch.
    model.reset();
    make(); // launched again with the rule stored, the service not heard from yet
    clock.advance(seconds(90));
    EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 80) << "a rule ran before the user's limit was known";

    KXBatteryState stored = agreeingState();
    stored.customChargeLimit = 75;
    hearFromTheService(stored);
    clock.advance(seconds(1));
    EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 60);
    // The limit goes 80 at the start, 75 from the service, 60 under the rule, and back to 75 when
    // the rule is removed. Had the rule run before the service answered, it would have remembered
    // 80 and given that back.
    model->schedule()->removeRules({0});
    clock.runUntilIdle();
    EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 75);
}

TEST_F(BatteryModelTest, TheFirstStateIsTakenWhenItComesAndNothingChangesWhenItDoesNot) {
    make();
    ASSERT_EQ(client->stateReplies.size(), 1u);
    const double before = model->percentage();
    // An empty reply leaves the shown percentage as it was. hasReading is what separates that
    // placeholder from a measured value, and it turns true with the reader's first delivery.
    client->stateReplies[0](std::nullopt); // no connection or no answer in time
    clock.runUntilIdle();
    EXPECT_EQ(model->percentage(), before);
    EXPECT_FALSE(model->live()->hasReading()) << "a placeholder taken for a reading";
    reader->deliver(42, false);
    clock.runUntilIdle();
    EXPECT_TRUE(model->live()->hasReading());

    make(/*withReader=*/false); // without a reader of its own the model shows the service's reading
    KXBatteryState state = agreeingState();
    state.percentage = 42;
    client->stateReplies[0](state);
    clock.runUntilIdle();
    EXPECT_EQ(model->percentage(), 42);
    EXPECT_TRUE(model->live()->hasReading());
}

// A reader that reads the machine itself (a laptop's battery) is the only source of readings: a
// service record, whose charge is a start value until the service has read a battery (and for good
// on a laptop without one), is never shown as one.
TEST_F(BatteryModelTest, AReaderAloneIsTheOnlySourceOfReadings) {
    make(/*withReader=*/true, /*withClient=*/true, /*readerAlone=*/true);
    // In a later test a silent reader lets the service's 33 percent through. Here the readerAlone
    // argument makes the difference: the service's 50 is held back, and hasReading stays false
    // until the reader delivers 42.
    KXBatteryState state = agreeingState();
    state.percentage = 50;
    state.powerSource = QStringLiteral("Battery");
    client->stateReplies[0](state);
    clock.runUntilIdle();
    EXPECT_FALSE(model->live()->hasReading());
    reader->deliver(42, false);
    clock.runUntilIdle();
    EXPECT_TRUE(model->live()->hasReading());
    EXPECT_EQ(model->percentage(), 42);
}

TEST_F(BatteryModelTest, StartUpReadsTheStoredCalibrationValuesAndRemindsOnlyWithBoth) {
    const platform::WallTime calibrated = now() - std::chrono::hours(24 * 10);
    // These values have to be stored before make, because the model reads them as it starts.
    preferences->setDate(ModelSettings::kLastCalibrationDateKey, calibrated);
    preferences->setBool(ModelSettings::kMonthlyCalibrationReminderKey, true);
    preferences->setDate(ModelSettings::kProfileEditedAtKey, calibrated);
    make();
    EXPECT_EQ(model->settings()->lastCalibrationDate(), calibrated);
    EXPECT_TRUE(model->settings()->monthlyCalibrationReminder());
    // The reminders receive the date of the calibration itself, not the date on which the reminder
    // falls due.
    EXPECT_EQ(reminders->scheduled, std::vector{calibrated});
    EXPECT_EQ(model->settings()->profileEditedAt(), calibrated);
}

TEST_F(BatteryModelTest, StartUpWithoutStoredValuesCancelsTheReminderAndKeepsTheDistantPast) {
    // A text where a date belongs counts as no date, so the reminder is cancelled rather than
    // scheduled.
    preferences->setString(ModelSettings::kLastCalibrationDateKey, QStringLiteral("not a date"));
    make();
    EXPECT_EQ(model->settings()->lastCalibrationDate(), std::nullopt);
    EXPECT_FALSE(preferences->value(ModelSettings::kLastCalibrationDateKey)); // removed again
    EXPECT_TRUE(reminders->scheduled.empty());
    EXPECT_EQ(reminders->cancelled, 1);
    // A profile that was never edited carries a moment more than a hundred years back instead of
    // an empty value, so it compares as older than a recent edit without a special case.
    EXPECT_LT(model->settings()->profileEditedAt(), now() - std::chrono::hours(24 * 365 * 100));
}

TEST_F(BatteryModelTest, WithoutAClientNothingIsAskedAndThePushStillStampsAndMirrors) {
    // With no client there is no service to wait for, so the start-up push goes ahead after its
    // second. It reaches nobody, yet it still records its moment and mirrors the profile to the
    // fleet.
    make(true, false);
    clock.advance(seconds(1));
    EXPECT_FALSE(model->service()->isDaemonConnected());
    EXPECT_EQ(model->commands()->lastSettingsPushDate(), now());
    EXPECT_EQ(fleet->mirrors.size(), 1u);
    model->commands()->startCalibration(); // clears the error, asks nobody
    EXPECT_EQ(model->commands()->calibrationError(), std::nullopt);
}

// MARK: - Debounce and the settings record

TEST_F(BatteryModelTest, ABurstOfLimitChangesBecomesOnePushHalfASecondAfterTheLast) {
    // Each edit starts the 500 ms afresh: with edits at 0, 150 and 300 ms the push goes out at 800
    // ms and carries the last value, 83. The steps of 499 ms and 1 ms pin that moment.
    makeSettled();
    model->settings()->setCustomChargeLimit(81);
    clock.advance(milliseconds(150));
    model->settings()->setCustomChargeLimit(82);
    clock.advance(milliseconds(150));
    model->settings()->setCustomChargeLimit(83);
    clock.advance(milliseconds(499));
    EXPECT_TRUE(client->sentSettings.empty());
    clock.advance(milliseconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customChargeLimit, 83);
    // The service takes it and says so.
    KXBatteryState taken = agreeingState();
    taken.customChargeLimit = 83;
    push(taken);
    // Five more seconds without a push show that a record which agrees with the model sets nothing
    // off.
    clock.advance(seconds(5));
    EXPECT_EQ(client->sentSettings.size(), 1u);
}

TEST_F(BatteryModelTest, EachDebouncedSettingPushesOnceEvenWhenWrittenWithItsOwnValue) {
    // Most of these writes put back the value already there, so what is tested is the write and
    // not a change of value. A setter that returned early on an equal value would send nothing and
    // fail its row.
    const std::vector<std::pair<const char*, std::function<void(ModelSettings&)>>> writes = {
        {"apple mode", [](ModelSettings& m) { m.setIsAppleRecommendedModeEnabled(m.isAppleRecommendedModeEnabled()); }},
        {"limit", [](ModelSettings& m) { m.setCustomChargeLimit(m.customChargeLimit()); }},
        {"hysteresis", [](ModelSettings& m) { m.setCustomHysteresis(m.customHysteresis()); }},
        {"sailing band", [](ModelSettings& m) { m.setSailingBandMode(SailingBandMode::custom); }},
        {"storage", [](ModelSettings& m) { m.setIsStorageModeEnabled(m.isStorageModeEnabled()); }},
        {"notify limit", [](ModelSettings& m) { m.setNotifyOnLimit(m.notifyOnLimit()); }},
        {"notify heat", [](ModelSettings& m) { m.setNotifyOnHeat(m.notifyOnHeat()); }},
        {"notify cycle", [](ModelSettings& m) { m.setNotifyOnCycle(m.notifyOnCycle()); }},
        {"notify low", [](ModelSettings& m) { m.setNotifyOnLowBattery(m.notifyOnLowBattery()); }},
        {"low limit", [](ModelSettings& m) { m.setLowBatteryLimit(m.lowBatteryLimit()); }},
        {"notify power", [](ModelSettings& m) { m.setNotifyOnPowerChange(m.notifyOnPowerChange()); }},
        {"override", [](ModelSettings& m) { m.setIsTemporaryOverrideEnabled(m.isTemporaryOverrideEnabled()); }},
    };
    makeSettled();
    for (const auto& [name, write] : writes) {
        // Cleared for each row; the 500 ms at the end of the row before have already let its push
        // go, so the counts do not mix.
        client->sentSettings.clear();
        write(*model->settings());
        EXPECT_TRUE(client->sentSettings.empty()) << name;
        clock.advance(milliseconds(500));
        EXPECT_EQ(client->sentSettings.size(), 1u) << name;
    }
}

TEST_F(BatteryModelTest, ImmediateSettingsPushAtOnceAndAdvancedControlAgainAfterTheDebounce) {
    struct Case {
        const char* name;
        std::function<void(ModelSettings&)> write;
        std::size_t atOnce, afterDebounce;
    };
    // The last two numbers are totals since the write, not separate amounts: 1 and 1 means one
    // push at once and no other, 1 and 2 means a second one from the debounce.
    const Case cases[] = {
        {"magsafe", [](ModelSettings& m) { m.setMagsafeLEDEnabled(m.magsafeLEDEnabled()); }, 1, 1},
        {"smart context", [](ModelSettings& m) { m.setIsSmartContextEnabled(true); }, 1, 1},
        {"stop on sleep", [](ModelSettings& m) { m.setStopChargingOnSleep(true); }, 1, 1},
        {"adaptive", [](ModelSettings& m) { m.setIsAdaptiveModeEnabled(true); }, 1, 1},
        {"advanced control", [](ModelSettings& m) { m.setForceAdvancedControl(false); }, 1, 2},
    };
    makeSettled();
    for (const Case& c : cases) {
        client->sentSettings.clear();
        c.write(*model->settings());
        EXPECT_EQ(client->sentSettings.size(), c.atOnce) << c.name;
        clock.advance(seconds(1));
        EXPECT_EQ(client->sentSettings.size(), c.afterDebounce) << c.name;
    }
}

TEST_F(BatteryModelTest, TheModelStartsFromTheTableAndEachOfItsSettingsTravelsUnderItsRow) {
    makeSettled();
    EXPECT_EQ(model->currentSettings().toJson(), DaemonSettings::defaults().toJson());

    // Every row the model edits: a value other than the start value, written as a view writes it,
    // reaches the record under the row's key.
    QObject& settings = *model->settings();
    for (const contract::settings::SettingInfo& row : contract::settings::kDaemonSettings) {
        // Rows without a property name are not edited through the model's settings, so there is
        // nothing to write for them.
        if (!row.modelProperty)
            continue;
        const QVariant start = settings.property(row.modelProperty);
        // The new value must differ from the start value, or a row that is not wired up would
        // pass. Booleans are flipped and numbers raised by 7, so a limit of 80 becomes 87.
        const QVariant written =
            start.typeId() == QMetaType::Bool ? QVariant(!start.toBool()) : QVariant(start.toDouble() + 7);
        ASSERT_TRUE(settings.setProperty(row.modelProperty, written)) << row.modelProperty;
        // Encoded again right after each write, because earlier rows stay changed and one setting
        // can move another, as a sailing band does with the hysteresis.
        const auto record = contract::json::encodeObject(model->currentSettings());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->value(QLatin1String(row.key)), QJsonValue::fromVariant(written)) << row.key;
    }
}

TEST_F(BatteryModelTest, TheRecordCarriesTheRulesTheCalibrationWindowAndFixedTravelAutomation) {
    makeSettled();
    // A rule that runs past midnight, from 22 to 6; its name is looked up in the record's rule
    // text below.
    ASSERT_TRUE(model->schedule()->addRule(
        ChargeScheduleRule{QUuid::createUuid(), QStringLiteral("Nights"), {2}, 22, 6, 60, std::nullopt, true}));
    model->settings()->setCalibrationAutoTriggerEnabled(true);
    model->settings()->setCalibrationAutoStartHour(1);
    model->settings()->setCalibrationAutoEndHour(5);
    model->settings()->setCustomChargeLimit(73);

    const DaemonSettings sent = model->currentSettings();
    EXPECT_EQ(sent.notifyOnLowBattery, std::optional(true)); // always present
    EXPECT_EQ(sent.scheduleRulesJSON, model->schedule()->rulesJSON());
    EXPECT_TRUE(sent.scheduleRulesJSON.contains(QStringLiteral("Nights")));
    EXPECT_TRUE(sent.calibrationAutomation.isAutoTriggerEnabled);
    EXPECT_EQ(sent.calibrationAutomation.customStartHour, 1);
    EXPECT_EQ(sent.calibrationAutomation.customEndHour, 5);
    // The model gives these travel values whatever was edited; the edits above leave them as they
    // are.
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
    // The comparison is exact and case counts. An empty text and "Custom" with a capital both end
    // as systemManaged, so a misspelt mode hands the window to the system.
    const std::pair<const char*, CalibrationAutomationSettings::WindowMode> cases[] = {
        {"custom", CalibrationAutomationSettings::WindowMode::custom},
        {"systemManaged", CalibrationAutomationSettings::WindowMode::systemManaged},
        {"", CalibrationAutomationSettings::WindowMode::systemManaged},
        {"Custom", CalibrationAutomationSettings::WindowMode::systemManaged},
    };
    for (const auto& [text, mode] : cases) {
        model->settings()->setCalibrationAutoWindowMode(QString::fromLatin1(text));
        EXPECT_EQ(model->currentSettings().calibrationAutomation.windowMode, mode) << text;
    }
}

TEST_F(BatteryModelTest, WithoutRulesTheRecordCarriesAnEmptyList) {
    makeSettled();
    // No rules are written as an empty JSON list, not as an empty text, so a reader of the record
    // finds valid JSON there.
    EXPECT_EQ(model->currentSettings().scheduleRulesJSON, QStringLiteral("[]"));
}

TEST_F(BatteryModelTest, ThePushMirrorsThisMacsProfileStampedWithItsMoment) {
    makeSettled();
    model->settings()->setLowBatteryLimit(12);
    // This sends at once instead of waiting for the debounce that the edit has just started.
    model->syncSettingsToDaemon();
    ASSERT_FALSE(fleet->mirrors.empty());
    const ProfileMirror& mirror = fleet->mirrors.back();
    EXPECT_EQ(mirror.chargeLimit, 80);
    EXPECT_TRUE(mirror.appleRecommendedMode);
    EXPECT_EQ(mirror.lowBatteryLimit, 12);
    EXPECT_EQ(mirror.hysteresis, 2);
    EXPECT_TRUE(mirror.notifyOnHeat);
    // The clock stands still between the edit and the push, so the moment of the edit and the
    // moment of the command are the same here.
    EXPECT_EQ(mirror.profileEditedAt, now());
    EXPECT_EQ(mirror.commandTimestamp, now());
    EXPECT_EQ(model->commands()->lastSettingsPushDate(), now());
}

// Every connection hands the service the user's whole record again, once the service's state has
// been heard: a limit set elsewhere while the connection was lost (the command line) is newer than
// the model's and is kept, not pushed over; one the user set here meanwhile is newer still.
TEST_F(BatteryModelTest, EveryConnectionHearsTheServiceThenHandsItTheWholeRecordAgain) {
    struct Case {
        const char* name;
        std::optional<double> editWhileAway;
        double expected;
    };
    const Case cases[] = {
        {"the service's newer limit", std::nullopt, 72},
        {"the user's edit while away", 68, 68},
    };
    for (const Case& c : cases) {
        makeSettled();
        // The model is first moved to 75, so that the three values differ: 75 from before, 72 from
        // the service, 68 from the edit while away. A push of 75 after the reconnection would then
        // give itself away.
        model->settings()->setCustomChargeLimit(75);
        clock.advance(seconds(10));
        client->sentSettings.clear();

        client->onConnectionChange(false);
        clock.runUntilIdle();
        EXPECT_FALSE(model->service()->isDaemonConnected());
        // Ten seconds follow this edit before the connection returns, longer than the quiet time,
        // so it survives because it was made while the service was away.
        if (c.editWhileAway)
            model->settings()->setCustomChargeLimit(*c.editWhileAway);
        clock.advance(seconds(10));
        const std::size_t asked = client->stateReplies.size();

        client->onConnectionChange(true);
        clock.runUntilIdle();
        EXPECT_TRUE(model->service()->isDaemonConnected());
        // Exactly one new question per connection: the model has to hear what changed elsewhere
        // before it sends its own record, which would overwrite it.
        ASSERT_EQ(client->stateReplies.size(), asked + 1) << c.name << ": the state is asked for";
        EXPECT_TRUE(client->sentSettings.empty()) << c.name << ": pushed before hearing the service";
        KXBatteryState state = agreeingState();
        state.customChargeLimit = 72;
        client->stateReplies.back()(state);
        clock.runUntilIdle();
        ASSERT_FALSE(client->sentSettings.empty()) << c.name;
        // front() is the first push after the reconnection. It must already carry the settled
        // limit, since even a short-lived older value would replace the service's newer one.
        EXPECT_EQ(client->sentSettings.front().customChargeLimit, c.expected) << c.name;
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), c.expected) << c.name;
    }
}

// MARK: - State intake

TEST_F(BatteryModelTest, ServiceLimitIsAdoptedOnlyAfterTheQuietTimeAndAboveTheThreshold) {
    struct Case {
        const char* name;
        std::optional<double> editSecondsBefore; // no local edit when absent
        double serviceLimit;
        double expected;
    };
    // The first two rows pin the quiet time: at 4.9 s the edit to 81 holds, at exactly 5.0 s the
    // service's 70 is taken. The last two pin the threshold, which must be exceeded: 80.5 against
    // 80 differs by just 0.5 and is ignored, 80.51 is adopted. The value 0.5 is exact in binary,
    // so that row really sits on the edge.
    const Case cases[] = {
        {"edit 4.9 s ago", 4.9, 70, 81},
        {"edit 5.0 s ago", 5.0, 70, 70},
        {"no edit since launch", std::nullopt, 70, 70},
        {"exactly 0.5 apart", std::nullopt, 80.5, 80},
        {"0.51 apart", std::nullopt, 80.51, 80.51},
    };
    for (const Case& c : cases) {
        make();
        hearFromTheService();
        // Ten seconds without an edit put the start-up push behind the test, so the edit and the
        // record are the events that count.
        clock.advance(seconds(10));
        if (c.editSecondsBefore) {
            model->settings()->setCustomChargeLimit(81);
            clock.advance(seconds(*c.editSecondsBefore));
        }
        KXBatteryState state = agreeingState();
        state.customChargeLimit = c.serviceLimit;
        push(state);
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), c.expected) << c.name;
    }
}

TEST_F(BatteryModelTest, TheRecordALocalEditHeldBackIsTakenOnceTheEditIsQuietWithoutAnotherPush) {
    // The service pushes only records that changed: the last one may be all that comes.
    struct Case {
        const char* name;
        std::optional<double> pushedDuringTheEdit; // the service's limit in a record 1 s after the edit
        bool connectionLost;
        double expected;
    };
    // In the first row the record with 70 is kept aside and applied when the edit is 5 s old. In
    // the second the last record is the one from before the edit, so its 80 returns. In the third
    // the lost connection makes the kept record out of date, and the edit to 81 stays until the
    // service is heard again.
    const Case cases[] = {
        {"a record came during the quiet time", 70, false, 70},
        {"no record since the edit: the one before it", std::nullopt, false, 80},
        {"the connection was lost meanwhile", 70, true, 81},
    };
    for (const Case& c : cases) {
        makeSettled();
        // Gives the model a last record from before the edit. The answer heard in makeSettled is
        // not followed again, so without this push the second row would have nothing to return to.
        push(agreeingState());
        model->settings()->setCustomChargeLimit(81);
        clock.advance(seconds(1));
        if (c.pushedDuringTheEdit) {
            KXBatteryState state = agreeingState();
            state.customChargeLimit = *c.pushedDuringTheEdit;
            push(state);
        }
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 81) << c.name << ": the edit is not reverted at once";
        if (c.connectionLost) {
            client->onConnectionChange(false);
            clock.runUntilIdle();
        }
        // 1 s plus 3.9 s is 4.9 s after the edit, still inside the quiet time; the next 0.1 s
        // reaches its end. No record arrives at that point, so it is the model's own timer that
        // applies the kept one.
        clock.advance(seconds(3.9));
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 81) << c.name;
        clock.advance(seconds(0.1));
        EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), c.expected) << c.name;
    }
}

TEST_F(BatteryModelTest, AdoptedValuesAreNoLocalEditAndArePushedBackAfterTheDebounce) {
    makeSettled();
    const platform::WallTime before = model->settings()->profileEditedAt();
    KXBatteryState state = agreeingState();
    state.customChargeLimit = 60;
    state.customHysteresis = 6;
    state.isStorageModeEnabled = true;
    push(state);
    EXPECT_EQ(model->settings()->customChargeLimit(), 60);
    EXPECT_EQ(model->settings()->customHysteresis(), 6);
    EXPECT_TRUE(model->settings()->isStorageModeEnabled()); // a limit from outside does not switch storage off
    // Values taken from the service leave the edit stamp alone. If they moved it, the quiet time
    // would start and hold back the service's next record.
    EXPECT_EQ(model->settings()->profileEditedAt(), before);
    EXPECT_FALSE(preferences->value(ModelSettings::kProfileEditedAtKey));

    // The adopted values count as no edit: a later service limit is taken at once.
    state.customChargeLimit = 55;
    push(state);
    EXPECT_EQ(model->settings()->customChargeLimit(), 55);

    // Adopting a value still starts the debounce. Both records arrived at the same moment, so one
    // push follows, with the limit of the second record and the band and storage mode that both
    // share.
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
    // Empty parts are dropped when the text is split at its bars: "Drift||Age|" gives the two
    // reasons Drift and Age, without blanks for the doubled or the closing bar.
    state.calibrationRecommendationReasons = QStringLiteral("Drift||Age|");
    state.healthForecast80pctDate = now() + std::chrono::hours(24 * 400);
    state.healthForecastConfidence = 0.7;
    state.cyclesPerWeek = 3.5;
    state.thermalStressScore = 12;
    state.powerDrainJSON = QStringLiteral("{}");
    // Taken at once here because no local edit came before. Right after an edit these automation
    // values wait for the quiet time, as a later test shows.
    state.calibrationAutoTriggerEnabled = true;
    state.calibrationAutoWindowMode = QStringLiteral("custom");
    state.calibrationAutoStartHour = 2;
    state.calibrationAutoEndHour = 6;
    push(state);

    // The record carries the thermal state and the calibration phase as text, and the model turns
    // them into enumerators.
    EXPECT_EQ(model->live()->thermalState(), BatteryLiveState::ThermalState::serious);
    EXPECT_EQ(model->timeToFull(), 42);
    EXPECT_EQ(model->timeToEmpty(), 300);
    EXPECT_TRUE(model->service()->isDischargeActive());
    EXPECT_EQ(model->service()->dischargeTarget(), 40);
    EXPECT_TRUE(model->service()->isSailingModeActive());
    EXPECT_EQ(model->service()->calibrationPhase(), CalibrationPhase::dischargingToLow);
    EXPECT_EQ(model->service()->calibrationStartPercentage(), 64);
    EXPECT_EQ(model->service()->calibrationMinutesRemaining(), 33);
    EXPECT_EQ(model->service()->calibrationPhaseEndTime(), 1.8e9);
    EXPECT_TRUE(model->service()->isSmartSystemModeActive());
    EXPECT_TRUE(model->service()->isPrecisionHoldActive());
    EXPECT_TRUE(model->service()->isCalibrationGuardActive());
    EXPECT_TRUE(model->service()->nativeLimitConflict());
    EXPECT_EQ(model->service()->chargeOverrideReason(), QStringLiteral("Heat"));
    EXPECT_TRUE(model->service()->calibrationRecommended());
    EXPECT_TRUE(model->service()->calibrationUrgent());
    EXPECT_EQ(model->service()->calibrationRecommendationReasons(),
              (QStringList{QStringLiteral("Drift"), QStringLiteral("Age")}));
    EXPECT_EQ(model->service()->healthForecast80pctDate(), state.healthForecast80pctDate);
    EXPECT_EQ(model->service()->healthForecastConfidence(), 0.7);
    EXPECT_EQ(model->service()->cyclesPerWeek(), 3.5);
    EXPECT_EQ(model->service()->thermalStressScore(), 12);
    EXPECT_EQ(model->service()->powerDrainJSON(), QStringLiteral("{}"));
    // The service keeps the calibration automation: the model follows it.
    EXPECT_TRUE(model->settings()->calibrationAutoTriggerEnabled());
    EXPECT_EQ(model->settings()->calibrationAutoWindowMode(), QStringLiteral("custom"));
    EXPECT_EQ(model->settings()->calibrationAutoStartHour(), 2);
    EXPECT_EQ(model->settings()->calibrationAutoEndHour(), 6);

    // Names the model does not know reset the value rather than keeping the one before: serious
    // becomes nominal and dischargingToLow becomes idle. Cleared reasons give an empty list, not a
    // list with one empty text.
    state.thermalState = QStringLiteral("Scorching");
    state.calibrationPhase = QStringLiteral("paused");
    state.calibrationRecommendationReasons.clear();
    push(state);
    EXPECT_EQ(model->live()->thermalState(), BatteryLiveState::ThermalState::nominal);
    EXPECT_EQ(model->service()->calibrationPhase(), CalibrationPhase::idle);
    EXPECT_TRUE(model->service()->calibrationRecommendationReasons().isEmpty());
}

// The views bind the fields the model shows as they come by the record's own names.
TEST_F(BatteryModelTest, EveryShownFieldOfTheRecordIsAViewPropertyAnnouncedOnEachRecord) {
    using contract::state::Intake;
    makeSettled();
    const QMetaObject* meta = model->service()->metaObject();
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    // The field table decides what is checked, so a row newly marked as shown needs a property of
    // the same name with a notify signal, or this test fails. The other rows are skipped.
    for (const auto& field : contract::state::kBatteryStateFields) {
        if (field.intake != Intake::shown && field.intake != Intake::shownOptional)
            continue;
        const int index = meta->indexOfProperty(field.key);
        // indexOfProperty returns -1 for an unknown name, and the lines below would then use a
        // property that does not exist.
        ASSERT_GE(index, 0) << field.key;
        ASSERT_TRUE(meta->property(index).hasNotifySignal()) << field.key;
        spies.push_back(std::make_unique<QSignalSpy>(model->service(), meta->property(index).notifySignal()));
    }
    ASSERT_FALSE(spies.empty());
    push(agreeingState());
    // The signals are expected once for the record even though its values agree with what is
    // shown. A signal shared by several fields must not fire once for each of them either.
    for (const auto& spy : spies)
        EXPECT_EQ(spy->count(), 1) << spy->signal().constData();
}

TEST_F(BatteryModelTest, ACompletedCalibrationIsStampedOnceOnItsArrival) {
    makeSettled();
    model->settings()->setMonthlyCalibrationReminder(true);
    KXBatteryState state = agreeingState();
    // A phase before the end leaves no date. The stamp belongs to the step from another phase to
    // completed.
    state.calibrationPhase = QStringLiteral("restingAtFull");
    push(state);
    EXPECT_EQ(model->settings()->lastCalibrationDate(), std::nullopt);

    state.calibrationPhase = QStringLiteral("completed");
    push(state);
    const platform::WallTime completedAt = now();
    EXPECT_EQ(model->settings()->lastCalibrationDate(), completedAt);
    EXPECT_EQ(preferences->dateValue(ModelSettings::kLastCalibrationDateKey), completedAt);
    EXPECT_EQ(reminders->scheduled.back(), completedAt);

    // The service goes on reporting completed, so a model that stamped on the phase instead of on
    // its arrival would move the date a minute on.
    clock.advance(seconds(60));
    push(state);
    EXPECT_EQ(model->settings()->lastCalibrationDate(), completedAt);
}

// The application's own reader gives the readings once it has given one; without a reader, or with
// one that has read nothing (it found no battery), the service's record brings them.
TEST_F(BatteryModelTest, ReadingsComeFromTheReaderOnceItHasReadAndFromTheServiceOtherwise) {
    struct Case {
        const char* name;
        bool withReader;
        bool readerHasRead;
    };
    // Three sources are compared with the same record: a reader that has delivered wins with its
    // 50 percent, while a silent or absent reader lets the service's 33 percent through.
    for (const Case& c : {Case{"a reader that has read", true, true}, Case{"a silent reader", true, false},
                          Case{"no reader", false, false}}) {
        SCOPED_TRACE(c.name);
        makeSettled(c.withReader);
        if (c.readerHasRead) {
            reader->deliver(50, false, QStringLiteral("Battery"));
            clock.runUntilIdle();
        }
        KXBatteryState state = agreeingState();
        state.percentage = 33;
        state.isCharging = true;
        state.powerSource = QStringLiteral("AC");
        state.acWatts = 90;
        state.batteryWatts = 45;
        push(state);
        if (c.readerHasRead) {
            EXPECT_EQ(model->percentage(), 50);
            EXPECT_EQ(model->chargingState(), ChargingState::idle);
            EXPECT_EQ(model->powerSource(), QStringLiteral("Battery"));
            continue;
        }
        EXPECT_EQ(model->percentage(), 33);
        EXPECT_EQ(model->chargingState(), ChargingState::charging);
        EXPECT_TRUE(model->isCharging());
        EXPECT_EQ(model->powerSource(), QStringLiteral("AC"));
        EXPECT_EQ(model->acWatts(), 90);
        EXPECT_EQ(model->batteryWatts(), 45);
        if (c.withReader) {
            // Its first reading takes over from the service's.
            reader->deliver(34, false, QStringLiteral("Battery"));
            clock.runUntilIdle();
            // The service's record is pushed a second time to show that it no longer replaces the
            // reading of 34.
            push(state);
            EXPECT_EQ(model->percentage(), 34);
            EXPECT_EQ(model->powerSource(), QStringLiteral("Battery"));
        }
    }
}

TEST_F(BatteryModelTest, ReaderIntakeBroadcastsOnlyWhenChargeOrChargingFlagChanged) {
    makeSettled();
    // What the service's record brought while the reader had read nothing.
    reader->deliver(70, false);
    clock.runUntilIdle();
    EXPECT_EQ(fleet->broadcasts, 0);

    // Charge and charging flag change together here, and that makes one broadcast, not two.
    reader->deliver(50, true);
    clock.runUntilIdle();
    EXPECT_EQ(fleet->broadcasts, 1);
    EXPECT_EQ(model->chargingState(), ChargingState::charging);
    EXPECT_EQ(model->powerSource(), QStringLiteral("AC"));
    // The test hands over no watts, so 60 and 20 are what the fake reader puts into a charging
    // reading.
    EXPECT_EQ(model->acWatts(), 60);
    EXPECT_EQ(model->batteryWatts(), 20);

    // A change of the charge alone, with the flag the same, is enough for another broadcast.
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
    // The time to the limit is the share of the remaining charge that lies below the limit of 80.
    // At 60 percent with 120 minutes to full it is 20 / 40 * 120 = 60; at 65 with 100 minutes it
    // is 15 / 35 * 100 = 42.86, cut to 42. At or above the limit it is 0. Without charging, or
    // with a time to full of 0 or -1, it is -1 for unknown.
    const Case cases[] = {
        {60, true, 120, 60},  {80, true, 120, 0}, {90, true, 120, 0}, {65, true, 100, 42},
        {60, false, 120, -1}, {60, true, 0, -1},  {60, true, -1, -1},
    };
    makeSettled();
    for (const Case& c : cases) {
        // The charge comes from the reader and the time to full from the service's record, so both
        // have to arrive before the result is read.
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
    model->service()->setHistory({local});

    // An empty list stands for a fetch that failed, so it must not wipe the sample already shown.
    client->calls<daemon_method::getAnalyticsHistory>().front().reply({}); // failed or timed out
    clock.runUntilIdle();
    EXPECT_EQ(model->service()->history().size(), 1u);

    // Until the service's history has arrived, each state asks again.
    push(agreeingState());
    ASSERT_EQ(client->calls<daemon_method::getAnalyticsHistory>().size(), 2u);
    KXHistorySnapshot first, second;
    first.percentage = 61;
    second.percentage = 62;
    // back() is the question the last state record caused; the first has been answered with the
    // empty list.
    client->calls<daemon_method::getAnalyticsHistory>().back().reply({first, second});
    clock.runUntilIdle();
    ASSERT_EQ(model->service()->history().size(), 2u);
    EXPECT_EQ(model->service()->history().back().percentage, 62);

    // Once a history has arrived, further records no longer ask, so the count stays at two.
    push(agreeingState());
    EXPECT_EQ(client->calls<daemon_method::getAnalyticsHistory>().size(), 2u);

    // A refresh asked for by hand still goes out after that, and its empty answer leaves the two
    // samples in place.
    model->fetchHistory(); // a page refreshes; the service does not answer in time
    client->calls<daemon_method::getAnalyticsHistory>().back().reply({});
    clock.runUntilIdle();
    EXPECT_EQ(model->service()->history().size(), 2u);
}

// MARK: - macOS's own charge limit

TEST_F(BatteryModelTest, NativeLimitIsPolledWhileSupportedAndHeldOffAfterANativeEdit) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    // The first record that reports support reads the limit at once instead of waiting 15 s for
    // the first tick.
    ASSERT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 1u); // at once
    client->calls<daemon_method::readNativeChargeLimit>().back().reply(75);
    clock.runUntilIdle();
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), 75.0);

    push(state); // a second supported state does not start a second poll
    clock.advance(seconds(15));
    ASSERT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 2u);

    // A read without a value keeps the last known 75 on show.
    client->calls<daemon_method::readNativeChargeLimit>().back().reply(std::nullopt); // failed read
    clock.runUntilIdle();
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), 75.0);

    // The edit falls on the tick at 15 s. The record 5.9 s later still lies in the hold-off, so
    // its 70 is ignored and 75 stays. Another 9.1 s make 30 s, the next tick, when the model asks
    // again.
    model->recordNativeEditTime();
    state.isSmartSystemModeActive = true;
    state.nativeChargeLimit = 70;
    clock.advance(seconds(5.9));
    push(state);
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), 75.0);
    clock.advance(seconds(9.1)); // the next tick, 15 s after the last, is outside the hold-off
    EXPECT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 3u);
    // The third read has not been answered, so the 70 comes from this record, which may supply the
    // value while the smart system mode is active.
    push(state);
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), 70.0);

    state.nativeChargeLimit = 0; // no value from the service is never shown
    push(state);
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), 70.0);
}

TEST_F(BatteryModelTest, PollTickInsideTheHoldOffAsksNobody) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    clock.advance(seconds(14));
    // The reads are due at 0 and 15 s. An edit at 14 s puts the second inside the hold-off, where
    // an answer could still show the value from before the edit, so the count stays at one.
    model->recordNativeEditTime();
    clock.advance(seconds(1)); // tick 1 s after the edit
    EXPECT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 1u);
}

TEST_F(BatteryModelTest, UnsupportedNativeLimitStopsThePollAndClearsTheValue) {
    makeSettled();
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    client->calls<daemon_method::readNativeChargeLimit>().back().reply(80);
    clock.runUntilIdle();

    // Losing support clears the value, unlike a failed read, which keeps it: there is no longer a
    // limit to show.
    state.smartSystemModeSupported = false;
    push(state);
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), std::nullopt);
    // Sixty seconds would hold four ticks, so an unchanged count means that the poll has really
    // stopped.
    clock.advance(seconds(60));
    EXPECT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 1u);

    state.smartSystemModeSupported = true; // back again: an immediate read
    push(state);
    EXPECT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 2u);
}

// The poll only feeds a view of the limit: with none on screen it asks nobody, and the last value
// stays for the next look, which reads at once.
TEST_F(BatteryModelTest, TheNativeLimitPollRunsOnlyWhileAViewShowsIt) {
    makeSettled();
    // Has to be switched off by hand, since the model polls without being told to, as the tests
    // above show.
    model->setNativeLimitShown(false);
    KXBatteryState state = agreeingState();
    state.smartSystemModeSupported = true;
    push(state);
    clock.advance(seconds(60));
    EXPECT_TRUE(client->calls<daemon_method::readNativeChargeLimit>().empty());

    model->setNativeLimitShown(true);
    ASSERT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 1u);
    client->calls<daemon_method::readNativeChargeLimit>().back().reply(75);
    // Moving the clock also runs the queued reply with 75, and the tick at 15 s then asks a second
    // time.
    clock.advance(seconds(15));
    EXPECT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 2u);

    model->setNativeLimitShown(false);
    clock.advance(seconds(60));
    EXPECT_EQ(client->calls<daemon_method::readNativeChargeLimit>().size(), 2u);
    // Hiding the view stops the questions but leaves the last answer, unlike a loss of support.
    EXPECT_EQ(model->service()->nativeChargeLimitLive(), 75.0);
}

// MARK: - Change handlers and profiles

TEST_F(BatteryModelTest, LocalLimitEditsStampAndLeaveStorageExceptAtFifty) {
    struct Case {
        double limit;
        bool storageAfter;
    };
    // 50 is the limit of the storage profile, so choosing it agrees with storage mode and leaves
    // it on. Another limit, here 80, contradicts the mode and switches it off.
    for (const Case c : {Case{80, false}, Case{50, true}}) {
        makeSettled();
        model->settings()->setIsStorageModeEnabled(true);
        // The pause separates the two edits, so the stamp checked below can be told to come from
        // the limit and not from the storage switch.
        clock.advance(seconds(30));
        model->settings()->setCustomChargeLimit(c.limit);
        EXPECT_EQ(model->settings()->isStorageModeEnabled(), c.storageAfter) << c.limit;
        EXPECT_EQ(model->settings()->profileEditedAt(), now());
        EXPECT_EQ(preferences->dateValue(ModelSettings::kProfileEditedAtKey), now());
    }
}

TEST_F(BatteryModelTest, RewritingTheSameLimitStillCountsAsAnEdit) {
    makeSettled();
    model->settings()->setCustomChargeLimit(80);
    clock.advance(seconds(10));
    // The first write is 14 s old when the record arrives, the second 4 s. Just the second lies
    // within the quiet time, so the 80 holds against the service's 70 because writing an equal
    // value counts as an edit.
    model->settings()->setCustomChargeLimit(80);
    EXPECT_EQ(model->settings()->profileEditedAt(), now());
    KXBatteryState state = agreeingState();
    state.customChargeLimit = 70;
    clock.advance(seconds(4));
    push(state);
    EXPECT_EQ(model->settings()->customChargeLimit(), 80); // the rewrite 4 s ago holds
}

TEST_F(BatteryModelTest, AppleModeAndLowBatteryStamps) {
    makeSettled();
    const platform::WallTime start = model->settings()->profileEditedAt();
    // Writing the mode it already has does not count as an edit, in contrast to the limits, where
    // an equal value does.
    model->settings()->setIsAppleRecommendedModeEnabled(true); // already on
    EXPECT_EQ(model->settings()->profileEditedAt(), start);
    model->settings()->setIsAppleRecommendedModeEnabled(false);
    EXPECT_EQ(model->settings()->profileEditedAt(), now());

    clock.advance(seconds(1));
    model->settings()->setLowBatteryLimit(20); // equal value: still a local edit
    EXPECT_EQ(model->settings()->profileEditedAt(), now());

    clock.advance(seconds(1));
    // Between these two calls writes count as coming from the service, so neither limit moves the
    // stamp and it stays one second old. The flag has to be cleared again, or later edits by the
    // user would go unstamped as well.
    model->setUpdatingFromDaemon(true);
    model->settings()->setLowBatteryLimit(25);
    model->settings()->setCustomChargeLimit(90);
    model->setUpdatingFromDaemon(false);
    EXPECT_EQ(model->settings()->profileEditedAt(), now() - seconds(1));
}

TEST_F(BatteryModelTest, SailingBandCopiesItsPresetAndCustomKeepsTheBand) {
    makeSettled();
    // Wide sets the hysteresis to 8 and balanced to 4, while custom takes over whatever is in
    // force, so switching to it changes no number.
    model->settings()->setSailingBandMode(SailingBandMode::wide);
    EXPECT_EQ(model->settings()->customHysteresis(), 8);
    model->settings()->setSailingBandMode(SailingBandMode::custom);
    EXPECT_EQ(model->settings()->customHysteresis(), 8);
    model->settings()->setSailingBandMode(SailingBandMode::balanced);
    EXPECT_EQ(model->settings()->customHysteresis(), 4);
    clock.advance(seconds(1));
    // Three changes of band fall into one debounce, and the push carries the last band's 4.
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
    // Storage sets both its mode and a limit of 50. The other profiles switch the mode off:
    // longevity, balanced and travel bring 80, 90 and 100, and custom keeps the limit it finds.
    const Case cases[] = {
        {ChargeProfile::storage, false, 80, true, 50, ChargeProfile::storage},
        {ChargeProfile::custom, true, 50, false, 50, ChargeProfile::custom},
        {ChargeProfile::longevity, true, 50, false, 80, ChargeProfile::longevity},
        {ChargeProfile::balanced, false, 80, false, 90, ChargeProfile::balanced},
        {ChargeProfile::travel, false, 80, false, 100, ChargeProfile::travel},
    };
    for (const Case& c : cases) {
        makeSettled();
        // The limit is written before the storage mode, because a limit other than 50 would switch
        // the mode off again.
        model->settings()->setCustomChargeLimit(c.limitBefore);
        model->settings()->setIsStorageModeEnabled(c.storageBefore);
        int profileChanges = 0;
        QObject::connect(model->settings(), &ModelSettings::activeChargeProfileChanged, [&] { ++profileChanges; });
        model->settings()->selectChargeProfile(c.selected);
        clock.runUntilIdle(); // the queued end of the application
        EXPECT_EQ(model->settings()->isStorageModeEnabled(), c.storageAfter) << rawValue(c.selected).toStdString();
        EXPECT_EQ(model->settings()->customChargeLimit(), c.limitAfter) << rawValue(c.selected).toStdString();
        EXPECT_EQ(model->settings()->activeChargeProfile(), c.active) << rawValue(c.selected).toStdString();
        // At least one announcement, not exactly one, since a profile can change both the mode and
        // the limit.
        EXPECT_GE(profileChanges, 1);
        clock.advance(seconds(1));
        ASSERT_FALSE(client->sentSettings.empty());
        EXPECT_EQ(client->sentSettings.back().customChargeLimit, c.limitAfter);
        EXPECT_EQ(client->sentSettings.back().isStorageModeEnabled, c.storageAfter);
    }
}

TEST_F(BatteryModelTest, ActiveProfileMatchesOnlyExactLimits) {
    makeSettled();
    // Without storage mode a limit of 50 counts as custom, although it is the storage profile's
    // number. There is no rounding either: 79.5 is custom and not longevity.
    const std::pair<double, ChargeProfile> cases[] = {{80, ChargeProfile::longevity}, {90, ChargeProfile::balanced},
                                                      {100, ChargeProfile::travel},   {50, ChargeProfile::custom},
                                                      {79.5, ChargeProfile::custom},  {85, ChargeProfile::custom}};
    for (const auto& [limit, profile] : cases) {
        model->settings()->setCustomChargeLimit(limit);
        EXPECT_EQ(model->settings()->activeChargeProfile(), profile) << limit;
    }
}

TEST_F(BatteryModelTest, StoredCalibrationDateAndReminderHandlers) {
    makeSettled();
    // The start without a stored date has already cancelled the reminder once, so the counts are
    // reset before the handlers are tried.
    reminders->scheduled.clear();
    reminders->cancelled = 0;

    // Switching the reminder on without a calibration date schedules nothing and cancels what
    // there might be; the switch itself is still stored.
    model->settings()->setMonthlyCalibrationReminder(true); // no date yet
    EXPECT_EQ(reminders->cancelled, 1);
    EXPECT_EQ(preferences->boolValue(ModelSettings::kMonthlyCalibrationReminderKey), true);

    const platform::WallTime calibrated = now() - std::chrono::hours(48);
    // With the reminder already on, setting a date schedules it at once. Writing the switch again
    // then schedules the same date a second time.
    model->settings()->setLastCalibrationDate(calibrated);
    EXPECT_EQ(reminders->scheduled, std::vector{calibrated});
    model->settings()->setMonthlyCalibrationReminder(true);
    EXPECT_EQ(reminders->scheduled.size(), 2u);

    model->settings()->setLastCalibrationDate(std::nullopt); // the reminder stays scheduled
    EXPECT_FALSE(preferences->value(ModelSettings::kLastCalibrationDateKey));
    EXPECT_EQ(reminders->cancelled, 1);
}

TEST_F(BatteryModelTest, TheUsersReminderSwitchRemindsBeforeAnyCalibration) {
    makeSettled();
    reminders->scheduled.clear();
    // This is the path for the user's own switch. Where the plain setter cancels for want of a
    // date, this one schedules from the present moment.
    model->settings()->chooseMonthlyCalibrationReminder(true); // never calibrated: two months from now
    EXPECT_EQ(reminders->scheduled, std::vector{now()});
    model->settings()->chooseMonthlyCalibrationReminder(false);
    EXPECT_EQ(reminders->scheduled.size(), 1u);

    const platform::WallTime calibrated = now() - std::chrono::hours(48);
    model->settings()->setLastCalibrationDate(calibrated);
    reminders->scheduled.clear();
    // Once a calibration date exists, that date is used and no longer the present.
    model->settings()->chooseMonthlyCalibrationReminder(true);
    EXPECT_EQ(reminders->scheduled, std::vector{calibrated});
}

TEST_F(BatteryModelTest, SelectedDeviceIsStoredAndReinstallsTheCallbacksOnlyOnChange) {
    makeSettled();
    // The callback is taken away so that its return shows whether the model installed its
    // callbacks again.
    client->onStateChange = nullptr;
    model->fleet()->setSelectedDeviceID(std::nullopt); // same as before
    EXPECT_FALSE(client->onStateChange);
    model->fleet()->setSelectedDeviceID(QStringLiteral("MAC-2"));
    EXPECT_TRUE(client->onStateChange);
    EXPECT_EQ(preferences->stringValue(FleetState::kSelectedDeviceIDKey), QStringLiteral("MAC-2"));

    client->onStateChange = nullptr;
    // Choosing the same device leaves the callbacks alone. Going back to no device counts as a
    // change: it installs them and removes the stored key.
    model->fleet()->setSelectedDeviceID(QStringLiteral("MAC-2"));
    EXPECT_FALSE(client->onStateChange);
    model->fleet()->setSelectedDeviceID(std::nullopt);
    EXPECT_TRUE(client->onStateChange);
    EXPECT_FALSE(preferences->value(FleetState::kSelectedDeviceIDKey));
}

TEST_F(BatteryModelTest, SimulationSwitchHandsOverToTheNotices) {
    makeSettled();
    model->notices()->setIsSimulationModeEnabled(false);
    model->notices()->setIsSimulationModeEnabled(true);
    // One hand-over for each of the two writes, off and on.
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
    // A timeout reaches the model as a refusal with the text for an unavailable service, so it
    // needs no path of its own and leaves the flags off in the same way.
    const Case cases[] = {
        {"accepted", true, std::nullopt, true},
        {"refused", false, QStringLiteral("Not on AC power"), false},
        {"timed out", false, kUnavailable, false},
    };
    for (const Case& c : cases) {
        // A new model for each row, so the flags an accepted command set do not carry over and
        // front() is this row's call.
        makeSettled();
        model->commands()->startDischarge(40);
        ASSERT_EQ(client->calls<daemon_method::startDischargeMode>().size(), 1u);
        EXPECT_EQ(std::get<0>(client->calls<daemon_method::startDischargeMode>().front().arguments), 40);
        client->calls<daemon_method::startDischargeMode>().front().reply(c.success, c.message);

        model->commands()->startSailingMode(85, 5);
        ASSERT_EQ(client->calls<daemon_method::startSailingMode>().size(), 1u);
        EXPECT_EQ(client->calls<daemon_method::startSailingMode>().front().arguments, std::make_tuple(85.0, 5.0));
        client->calls<daemon_method::startSailingMode>().front().reply(c.success, c.message);
        clock.runUntilIdle();

        EXPECT_EQ(model->service()->isDischargeActive(), c.active) << c.name;
        // 80 is the target shown while no discharge runs. An accepted start replaces it with the
        // 40 asked for, before a new record from the service says so.
        EXPECT_EQ(model->service()->dischargeTarget(), c.active ? 40 : 80) << c.name;
        EXPECT_EQ(model->service()->isSailingModeActive(), c.active) << c.name;
    }
}

TEST_F(BatteryModelTest, CancelCommandsClearTheirFlagsOnlyOnSuccessAndShowARefusal) {
    for (const bool success : {true, false}) {
        makeSettled();
        // The modes are set directly on the service state, so the cancels have something to end
        // without a start and its reply.
        model->service()->setIsDischargeActive(true);
        model->service()->setIsSailingModeActive(true);
        model->service()->setCalibrationPhase(CalibrationPhase::restingAtFull);
        model->commands()->cancelDischarge();
        model->commands()->cancelSailingMode();
        model->commands()->cancelCalibration();
        client->calls<daemon_method::cancelDischargeMode>().front().reply(
            success, success ? std::optional<QString>() : std::optional<QString>(kUnavailable));
        client->calls<daemon_method::cancelSailingMode>().front().reply(success, std::nullopt);
        client->calls<daemon_method::cancelCalibration>().front().reply(success, std::nullopt);
        EXPECT_TRUE(model->service()->isDischargeActive()); // not before the hop to the main queue
        clock.runUntilIdle();
        // Mended: a refused cancel leaves the mode shown as running and says why.
        EXPECT_EQ(model->service()->isDischargeActive(), !success);
        EXPECT_EQ(model->service()->isSailingModeActive(), !success);
        EXPECT_EQ(model->service()->calibrationPhase(),
                  success ? CalibrationPhase::idle : CalibrationPhase::restingAtFull);
        EXPECT_EQ(model->commands()->cancelError().has_value(), !success);
        if (!success) {
            // Cleared so that front() below is the new call and not the one answered before.
            client->calls<daemon_method::cancelDischargeMode>().clear();
            model->commands()->cancelDischarge();
            client->calls<daemon_method::cancelDischargeMode>().front().reply(false, kUnavailable);
            clock.runUntilIdle();
            // The three refused cancels share one error text, so discharge is cancelled once more
            // by itself to pin its wording: a fixed opening followed by the reason from the
            // service.
            EXPECT_EQ(model->commands()->cancelError(),
                      QStringLiteral("Discharge could not be cancelled: ") + kUnavailable);
        }
    }
}

TEST_F(BatteryModelTest, CalibrationAutomationFromTheServiceWaitsForTheQuietTimeAfterALocalEdit) {
    makeSettled();
    model->settings()->setCalibrationAutoStartHour(3);
    KXBatteryState state = agreeingState();
    state.calibrationAutoStartHour = 22; // the service has not taken the edit in yet
    // The record is given straight to the model, without the client's callback, at the moment of
    // the edit. The 3 has to hold now and yields to 22 when the same record comes again 5 s later.
    model->updateFromState(state);
    EXPECT_EQ(model->settings()->calibrationAutoStartHour(), 3) << "mended: the edit is not reverted";
    clock.advance(seconds(5));
    model->updateFromState(state);
    EXPECT_EQ(model->settings()->calibrationAutoStartHour(), 22) << "after the quiet time the service's value holds";
}

TEST_F(BatteryModelTest, TheServicesBandWaitsForTheQuietTimeAfterALocalEdit) {
    makeSettled();
    // Choosing a band preset counts as a local edit of the hysteresis too, so the 8 it sets is
    // protected for 5 s against the service's older 2.
    model->settings()->setSailingBandMode(SailingBandMode::wide);
    KXBatteryState state = agreeingState();
    state.customHysteresis = 2; // assembled before the service read the new band
    model->updateFromState(state);
    EXPECT_EQ(model->settings()->customHysteresis(), 8) << "mended: the edit is not reverted";
    clock.advance(seconds(5));
    model->updateFromState(state);
    EXPECT_EQ(model->settings()->customHysteresis(), 2) << "after the quiet time the service's value holds";
}

TEST_F(BatteryModelTest, ScheduleRulesAndCalendarTriggersDriveTheLimitThroughTheSettings) {
    // Monday 09:00 UTC: a rule for the whole of every day holds at once.
    makeSettled();
    ChargeScheduleRule always{
        QUuid::createUuid(), QStringLiteral("Always"), {1, 2, 3, 4, 5, 6, 7}, 0, 0, 60, std::nullopt, true};
    ASSERT_TRUE(model->schedule()->addRule(always));
    // A minute is given for the rules to be evaluated; the extra second after it lets the
    // debounced push carry the new limit to the service.
    clock.advance(seconds(60));
    EXPECT_EQ(model->settings()->customChargeLimit(), 60);
    clock.advance(seconds(1));
    ASSERT_FALSE(client->sentSettings.empty()) << "the rule's limit reaches the service";
    EXPECT_EQ(client->sentSettings.back().customChargeLimit, 60);

    platform::calendar::Event flight;
    flight.identifier = QStringLiteral("lisbon");
    flight.title = QStringLiteral("Flight to Lisbon");
    // The event starts in three hours, and the trigger word "flight" finds it although the title
    // has a capital, so the trigger's limit of 100 applies.
    flight.start = now() + std::chrono::hours(3);
    calendar->setEvents({flight});
    model->calendar()->addTriggerRule(CalendarTriggerRule{
        QUuid::createUuid(), QStringLiteral("Flights"), {QStringLiteral("flight")}, 100, 6, true, false});
    clock.advance(seconds(60));
    EXPECT_EQ(model->settings()->customChargeLimit(), 100) << "the calendar's override wins over the rule";

    calendar->setEvents({});
    // The check notices that the event is gone and ends the override, and then the rule is removed
    // as well. The limit must return to 80, which stood before both, and not to the rule's 60 that
    // stood when the override began.
    model->calendar()->checkNow();
    model->schedule()->removeRules({0});
    clock.advance(seconds(60));
    EXPECT_EQ(model->settings()->customChargeLimit(), 80) << "the limit from before both comes back";
}

TEST_F(BatteryModelTest, CalibrationStartShowsWhyItFailed) {
    struct Case {
        const char* name;
        bool success;
        std::optional<QString> message;
        std::optional<QString> error;
    };
    // A refusal shows the service's own reason when there is one and a general sentence otherwise,
    // so a failed start does not pass in silence.
    const Case cases[] = {
        {"started", true, std::nullopt, std::nullopt},
        {"refused with a reason", false, QStringLiteral("Battery too hot"), QStringLiteral("Battery too hot")},
        {"refused without one", false, std::nullopt, QStringLiteral("Calibration could not be started.")},
        {"no connection", false, kUnavailable, kUnavailable},
    };
    makeSettled();
    for (const Case& c : cases) {
        // An older error is put in place to show that a new attempt removes it before an answer
        // has come.
        model->commands()->setCalibrationError(QStringLiteral("earlier error"));
        model->commands()->startCalibration();
        EXPECT_EQ(model->commands()->calibrationError(), std::nullopt) << c.name; // cleared at once
        // One model serves all the rows and its calls add up, so the latest one is at the back.
        client->calls<daemon_method::startCalibration>().back().reply(c.success, c.message);
        clock.runUntilIdle();
        EXPECT_EQ(model->commands()->calibrationError(), c.error) << c.name;
    }
}

TEST_F(BatteryModelTest, ToggleChargingShowsTheReply) {
    makeSettled();
    // The reply changes the shown charging state at once, whereas isCharging keeps to what a
    // reading or a record has said. A reply of false shows idle, whether the service refused or
    // did not answer.
    model->commands()->toggleCharging();
    client->calls<daemon_method::toggleCharging>().back().reply(true);
    clock.runUntilIdle();
    EXPECT_EQ(model->chargingState(), ChargingState::charging);
    EXPECT_FALSE(model->isCharging()); // the next reading tells
    model->commands()->toggleCharging();
    client->calls<daemon_method::toggleCharging>().back().reply(false); // refused or timed out
    clock.runUntilIdle();
    EXPECT_EQ(model->chargingState(), ChargingState::idle);
}

// The temporary full charge is the override alone: the user's limit and mode stay as they are, saved
// and sent, and are in force again when it ends.
TEST_F(BatteryModelTest, TemporaryOverrideIsTheOverrideAloneAndKeepsTheUsersLimit) {
    makeSettled();
    model->settings()->setIsStorageModeEnabled(true);
    // The limit is 50 so that storage mode stays on; another value would switch it off before the
    // override is tried.
    model->settings()->setCustomChargeLimit(50);
    // The second lets the pushes of these two edits go out, and clearing them leaves the list to
    // the override alone.
    clock.advance(seconds(1));
    client->sentSettings.clear();

    model->toggleTemporaryOverride();
    EXPECT_TRUE(model->settings()->isTemporaryOverrideEnabled());
    EXPECT_EQ(model->settings()->customChargeLimit(), 50);
    EXPECT_TRUE(model->settings()->isStorageModeEnabled());
    EXPECT_EQ(notices->visualLogicRuns, 1);
    ASSERT_EQ(client->sentSettings.size(), 1u); // at once
    EXPECT_TRUE(client->sentSettings.front().isTemporaryOverride);
    EXPECT_EQ(client->sentSettings.front().customChargeLimit, 50);
    EXPECT_EQ(savedSettings::load(*preferences)->customChargeLimit, 50) << "the saved limit is the user's";
    clock.advance(milliseconds(500));
    EXPECT_EQ(client->sentSettings.size(), 2u); // and again after the debounce

    model->toggleTemporaryOverride();
    EXPECT_FALSE(model->settings()->isTemporaryOverrideEnabled());
    EXPECT_EQ(model->settings()->customChargeLimit(), 50);
    // The clock has not moved since this second switch, so the end of the override is also sent at
    // once and does not wait for the debounce.
    EXPECT_FALSE(client->sentSettings.back().isTemporaryOverride);
}

// A limit chosen while the temporary full charge runs is the user's limit from then on; the service's
// record during the charge shows the user's limit, which changes nothing.
TEST_F(BatteryModelTest, ALimitChosenDuringTheTemporaryOverrideIsTheUsersLimitAfterIt) {
    makeSettled();
    model->settings()->setCustomChargeLimit(80);
    model->toggleTemporaryOverride();
    ASSERT_EQ(model->settings()->customChargeLimit(), 80);

    model->settings()->setCustomChargeLimit(90);
    // Five seconds end the quiet time of the edit, so the service's record is free to be adopted.
    // It carries the same 90 and must not end the override.
    clock.advance(seconds(5));
    KXBatteryState during = agreeingState();
    during.customChargeLimit = 90;
    push(during);
    EXPECT_TRUE(model->settings()->isTemporaryOverrideEnabled());

    model->toggleTemporaryOverride();
    EXPECT_FALSE(model->settings()->isTemporaryOverrideEnabled());
    // An override that remembered the limit from its start would put back 80 here and in the saved
    // record.
    EXPECT_EQ(model->settings()->customChargeLimit(), 90);
    EXPECT_EQ(savedSettings::load(*preferences)->customChargeLimit, 90);
}

TEST_F(BatteryModelTest, ToggleAppleModeStampsAndPushes) {
    makeSettled();
    // The clock is not moved after this call, so the stamp and the single push belong to the
    // switch itself and not to the debounce.
    model->toggleAppleRecommendedMode();
    EXPECT_FALSE(model->settings()->isAppleRecommendedModeEnabled());
    EXPECT_EQ(model->settings()->profileEditedAt(), now());
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_FALSE(client->sentSettings.front().isAppleRecommendedMode);
    EXPECT_EQ(notices->visualLogicRuns, 1);
}

TEST_F(BatteryModelTest, RepliesAfterTheModelIsGoneDoNothing) {
    make();
    auto* keptClient = client;
    // The client dies with the model; take a completion out first.
    model->commands()->startCalibration();
    // The completions are copied out because the client that holds them is destroyed together with
    // the model.
    ResultReply late = keptClient->calls<daemon_method::startCalibration>().back().reply;
    HistoryReply lateHistory = keptClient->calls<daemon_method::getAnalyticsHistory>().back().reply;
    model.reset();
    // These answers arrive for a model that no longer exists, and they must notice that by
    // themselves. The ten seconds on the clock then run whatever they or the model's timers may
    // have left in the queue.
    late(false, kUnavailable);
    lateHistory({KXHistorySnapshot{}});
    clock.advance(seconds(10));
    SUCCEED();
}

// MARK: - Drain report

TEST_F(BatteryModelTest, DrainAdviceOnlyAboveNormalSeverity) {
    makeSettled();
    EXPECT_EQ(model->service()->powerDrainReport(), std::nullopt);
    EXPECT_TRUE(model->service()->drainRecommendations().empty());

    PowerDrainReport report;
    report.drainRateWatts = 45;
    // A drain of 45 W brings no advice while the severity is normal: the severity decides, not the
    // watts. The report itself can still be read.
    report.severity = DrainSeverity::normal;
    model->service()->setPowerDrainJSON(report.jsonString());
    ASSERT_TRUE(model->service()->powerDrainReport());
    EXPECT_TRUE(model->service()->drainRecommendations().empty());

    report.severity = DrainSeverity::elevated;
    model->service()->setPowerDrainJSON(report.jsonString());
    // The expected count is taken from the engine that writes the advice, so the test does not
    // depend on its number of texts.
    EXPECT_EQ(model->service()->drainRecommendations().size(), PowerDrainEngine::generateDrainInsights(report).size());
    EXPECT_FALSE(model->service()->drainRecommendations().empty());

    // A text that is not JSON gives no advice, rather than leaving that of the report before it on
    // show.
    model->service()->setPowerDrainJSON(QStringLiteral("{not json"));
    EXPECT_TRUE(model->service()->drainRecommendations().empty());
}

} // namespace

namespace {

// The views bind by property name; a write through the meta-object runs the same handlers.
TEST_F(BatteryModelTest, ViewsReadAndWriteThroughTheMetaObject) {
    makeSettled();
    ASSERT_TRUE(model->settings()->setProperty("customChargeLimit", 70.0));
    EXPECT_EQ(model->settings()->customChargeLimit(), 70);
    EXPECT_EQ(model->settings()->profileEditedAt(), now());
    // The write goes through the same setter as a call would, so the band preset also moves the
    // hysteresis to 8.
    ASSERT_TRUE(model->settings()->setProperty("sailingBandMode", QVariant::fromValue(SailingBandMode::wide)));
    EXPECT_EQ(model->settings()->property("customHysteresis").toDouble(), 8);
    // A limit of 70 belongs to no preset profile, so the active one is custom.
    EXPECT_EQ(model->settings()->property("activeChargeProfile").value<ChargeProfile>(), ChargeProfile::custom);
    EXPECT_FALSE(model->commands()->property("calibrationError").isValid()); // none reads as undefined

    KXHistorySnapshot sample;
    sample.percentage = 64;
    model->service()->setHistory({sample});
    // History samples reach the views as a list of maps with the field names as keys, so a view
    // can read them without knowing the record type.
    const QVariantList history = model->service()->property("history").toList();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.front().toMap().value(QStringLiteral("percentage")).toDouble(), 64);

    // value gives a null pointer when the property holds another type, and the comparison with the
    // model's own object would then stop the test.
    auto* live = model->property("live").value<BatteryLiveState*>();
    ASSERT_EQ(live, model->live());
    EXPECT_EQ(live->property("thermalStateName").toString(), QStringLiteral("Nominal"));
    // Both writes fall within one debounce, so a single push carries the limit and the new band.
    clock.advance(seconds(1));
    ASSERT_EQ(client->sentSettings.size(), 1u);
    EXPECT_EQ(client->sentSettings.front().customHysteresis, 8);
}

} // namespace
