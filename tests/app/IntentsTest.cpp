/*
 * Checks the way of an action from a word on the command line to the sentence the user reads. The
 * first tests compare plain values: the catalogue of actions, the settings record each one builds
 * from the saved one, the parsed arguments and the status and help texts. The runner tests then
 * send actions over a fake link, where a request stays open until the test releases its reply, and
 * a manual clock decides when callbacks and timeouts run. So each of them sends first, then
 * fetches the open request from the link, answers it and runs the clock before it looks at the
 * outcome.
 */
#include "Brenmoralix/shell/BrenmoralixIntents.h"
#include "Brenmoralix/shell/ControlTool.h"
#include "Brenmoralix/shell/IntentRunner.h"
#include "tests/app/FakeDaemon.h"

#include "core/contract/CalibrationPhase.h"
#include "core/model/SavedSettings.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using platform::seconds;

namespace {

// Records are compared as parsed objects, so the order of the keys in the text does not matter and
// a field added to the record later is compared without a change here.
QJsonObject json(const DaemonSettings& settings) {
    return QJsonDocument::fromJson(settings.toJson().value()).object();
}

// A user who changed nearly everything away from the defaults.
DaemonSettings customised() {
    // Serves to expose an action that starts from the defaults instead of the saved record: it
    // would lose values such as the limit of 65 or the rule named Night.
    DaemonSettings saved = DaemonSettings::defaults();
    saved.isAppleRecommendedMode = false;
    saved.isStorageModeEnabled = true;
    saved.customChargeLimit = 65;
    saved.customHysteresis = 6;
    saved.notifyOnLimit = false;
    saved.notifyOnHeat = false;
    saved.notifyOnCycle = true;
    saved.notifyOnLowBattery = false;
    saved.lowBatteryLimit = 35;
    saved.isSmartContextEnabled = true;
    saved.magsafeLEDEnabled = true;
    saved.stopChargingOnSleep = true;
    // The rules are text inside the record, so their quotes must survive being escaped and read
    // back when the record itself becomes JSON.
    saved.scheduleRulesJSON = QStringLiteral(R"([{"id":"a","name":"Night"}])");
    saved.forceAdvancedControl = false;
    saved.calibrationAutomation = {true, CalibrationAutomationSettings::WindowMode::custom, 1, 5};
    return saved;
}

TEST(IntentsTest, ValuesAreClampedToTwentyToAHundred) {
    // Both bounds are allowed values: 20 and 100 pass unchanged, while 15 and -5 rise to 20. The
    // last row does not fit an int, so the clamp has to come before the narrowing: the lower 32
    // bits of 1 << 40 are all zero, and a value narrowed first would come out as 20 instead of
    // 100.
    const struct {
        qint64 given;
        int sent;
    } cases[] = {{15, 20}, {20, 20}, {85, 85}, {100, 100}, {120, 100}, {-5, 20}, {1LL << 40, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(clampIntentPercent(c.given), c.sent) << c.given;
}

TEST(IntentsTest, TheCatalogueNamesEachActionAndItsParameter) {
    const struct {
        const char* verb;
        IntentKind kind;
        const char* title;
        int defaultValue; // 0: no parameter
        const char* question;
        bool confirms;
    } cases[] = {
        {"set-limit", IntentKind::setChargeLimit, "Set Brenmoralix Charge Limit", 80,
         "What charge limit do you want to set?", false},
        {"storage-mode", IntentKind::storageMode, "Enable Brenmoralix Storage Mode", 0, "", false},
        {"normal-mode", IntentKind::normalMode, "Resume Brenmoralix Normal Mode", 0, "", true},
        {"top-up", IntentKind::temporaryOverride, "Brenmoralix Top Up to 100%", 0, "", false},
        {"discharge", IntentKind::discharge, "Brenmoralix Discharge to Target", 50,
         "What percentage do you want to discharge to?", true},
        {"stop-discharge", IntentKind::stopDischarge, "Stop Brenmoralix Discharge", 0, "", false},
    };
    // Makes the table complete: an action added to the catalogue fails here until it has a row of
    // its own.
    ASSERT_EQ(brenmoralixIntents().size(), std::size(cases));
    for (const auto& c : cases) {
        const IntentDefinition* intent = intentForVerb(QString::fromLatin1(c.verb));
        ASSERT_NE(intent, nullptr) << c.verb;
        EXPECT_EQ(intent->kind, c.kind) << c.verb;
        EXPECT_EQ(intent->title, QString::fromUtf8(c.title));
        EXPECT_EQ(intent->parameter.has_value(), c.defaultValue != 0) << c.verb;
        if (intent->parameter) {
            EXPECT_EQ(intent->parameter->defaultValue, c.defaultValue) << c.verb;
            EXPECT_EQ(intent->parameter->question, QString::fromLatin1(c.question));
        }
        // An action asks before it runs exactly when it has a confirmation text. In this table
        // those are the normal mode and the discharge.
        EXPECT_EQ(!intent->confirmation.isEmpty(), c.confirms) << c.verb;
    }
    // The lookup is by exact case, and a verb it does not know gives null, so callers have to
    // check the pointer.
    EXPECT_EQ(intentForVerb(QStringLiteral("Set-Limit")), nullptr);
}

// Each settings action changes only which limit is in force; everything else stays the user's. A
// top-up is the override alone: the user's limit stays, to hold again once the battery is full.
TEST(IntentsTest, ASettingsActionChangesOnlyItsOwnFieldsOfTheSavedRecord) {
    // The limit column is 0 for actions that take no value. The saved record has storage mode on
    // and a limit of 65. Setting a limit of 85 therefore also has to switch storage off, storage
    // mode brings its own limit of 50 and the normal mode 80, and only the top-up sends the 65
    // back unchanged.
    const struct {
        IntentKind kind;
        int limit;
        bool appleRecommended, temporaryOverride, storage;
        double sentLimit;
    } cases[] = {
        {IntentKind::setChargeLimit, 85, true, false, false, 85.0},
        {IntentKind::storageMode, 0, false, false, true, 50.0},
        {IntentKind::normalMode, 0, true, false, false, 80.0},
        {IntentKind::temporaryOverride, 0, true, true, false, 65.0},
    };
    const DaemonSettings saved = customised();
    for (const auto& c : cases) {
        const DaemonSettings sent = settingsForIntent(c.kind, saved, c.limit);
        EXPECT_EQ(sent.isAppleRecommendedMode, c.appleRecommended);
        EXPECT_EQ(sent.isTemporaryOverride, c.temporaryOverride);
        EXPECT_EQ(sent.isStorageModeEnabled, c.storage);
        EXPECT_EQ(sent.customChargeLimit, c.sentLimit);

        // Takes the four fields checked above out of both records and compares what is left, so
        // the many fields an action must not touch need not be listed.
        QJsonObject rest = json(sent);
        QJsonObject expected = json(saved);
        for (const char* own :
             {"isAppleRecommendedMode", "isTemporaryOverride", "isStorageModeEnabled", "customChargeLimit"}) {
            rest.remove(QLatin1String(own));
            expected.remove(QLatin1String(own));
        }
        EXPECT_EQ(rest, expected) << "the record changed more than its own fields";
    }
}

TEST(IntentsTest, AnActionStartsFromTheSavedRecordOrTheApplicationsStartValues) {
    platform::MemoryPreferences preferences;
    QString error;
    // With nothing saved yet the result is the defaults, and that is no error. Only a record that
    // exists and cannot be read is one.
    const auto nothingSaved = startingSettings(preferences, &error);
    ASSERT_TRUE(nothingSaved);
    EXPECT_EQ(json(*nothingSaved), json(DaemonSettings::defaults()));

    savedSettings::store(preferences, customised());
    const auto saved = startingSettings(preferences, &error);
    ASSERT_TRUE(saved);
    EXPECT_EQ(json(*saved), json(customised()));

    // Valid JSON, but with text where the limit should be a number. Starting from the defaults
    // here would let the next action overwrite the user's settings.
    preferences.setString(QString(savedSettings::kKey), QStringLiteral("{\"customChargeLimit\": \"high\"}"));
    EXPECT_FALSE(startingSettings(preferences, &error)) << "an unreadable record must not become the defaults";
    EXPECT_FALSE(error.isEmpty());

    // Replaces the text under the same key with a number, which is a different failure from text
    // that does not parse: the message names the type that was found.
    preferences.setInteger(QString(savedSettings::kKey), 70);
    EXPECT_FALSE(startingSettings(preferences, &error));
    EXPECT_EQ(error, QStringLiteral("the saved settings are a whole number, not the settings' text"));
}

TEST(IntentsTest, TheSavedRecordComesBackWhole) {
    platform::MemoryPreferences preferences;
    QString error;
    // Here an empty store is a failure with a message, unlike in startingSettings above. Falling
    // back to the defaults is therefore the work of startingSettings, and load leaves the choice
    // to its caller.
    EXPECT_FALSE(savedSettings::load(preferences, &error));
    EXPECT_FALSE(error.isEmpty());

    ASSERT_TRUE(savedSettings::store(preferences, customised()));
    // The error argument may be left out when the caller does not need the reason.
    const auto loaded = savedSettings::load(preferences);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(json(*loaded), json(customised()));

    preferences.setString(QString(savedSettings::kKey), QStringLiteral("{\"customChargeLimit\": \"high\"}"));
    EXPECT_FALSE(savedSettings::load(preferences, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ControlToolTest, ParsesAVerbItsValueAndTheConfirmation) {
    using Kind = ControlCommand::Kind;
    // The parser accepts whole numbers from 0 to 100 and passes them on as given: 0 stays 0 here,
    // and raising it to 20 is the work of clampIntentPercent. Values outside that range, such as
    // -5 and 101, are usage errors and are not clamped. The confirmation may stand before or after
    // the verb, but goes only with an action, so it is refused beside status.
    const struct {
        QStringList arguments;
        Kind kind;
        const char* verb;
        std::optional<qint64> value;
        bool confirmed;
    } cases[] = {
        {{"set-limit", "85"}, Kind::run, "set-limit", 85, false},
        {{"set-limit"}, Kind::run, "set-limit", std::nullopt, false},
        {{"set-limit", "0"}, Kind::run, "set-limit", 0, false},
        {{"set-limit", "100"}, Kind::run, "set-limit", 100, false},
        {{"set-limit", "-5"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"set-limit", "101"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"discharge", "-1", "--yes"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"--yes", "discharge", "30"}, Kind::run, "discharge", 30, true},
        {{"discharge", "30", "-y"}, Kind::run, "discharge", 30, true},
        {{"top-up"}, Kind::run, "top-up", std::nullopt, false},
        {{"storage-mode", "--help"}, Kind::help, "storage-mode", std::nullopt, false},
        {{"--help"}, Kind::help, nullptr, std::nullopt, false},
        {{"stop-discharge"}, Kind::run, "stop-discharge", std::nullopt, false},
        {{"--version"}, Kind::version, nullptr, std::nullopt, false},
        {{}, Kind::usageError, nullptr, std::nullopt, false},
        {{"charge"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"set-limit", "85.5"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"set-limit", "lots"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"set-limit", "80", "90"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"top-up", "100"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"--force", "top-up"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"status"}, Kind::status, nullptr, std::nullopt, false},
        {{"status", "80"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"--yes", "status"}, Kind::usageError, nullptr, std::nullopt, false},
        {{"status", "--help"}, Kind::statusHelp, nullptr, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const ControlCommand command = parseControlArguments(c.arguments);
        const std::string shown = c.arguments.join(' ').toStdString();
        EXPECT_EQ(command.kind, c.kind) << shown;
        if (c.kind == Kind::usageError) {
            EXPECT_FALSE(command.error.isEmpty()) << shown;
            continue;
        }
        // Help without a verb has no intent, and fromLatin1 of a null pointer is an empty string,
        // so both sides are empty and the comparison holds for that row too.
        if (c.kind == Kind::help) {
            // After a verb, its own help.
            EXPECT_EQ(command.intent ? command.intent->verb : QString(), QString::fromLatin1(c.verb)) << shown;
            continue;
        }
        // For the version, the status and the status help, the kind is all this table checks.
        if (c.kind != Kind::run)
            continue;
        ASSERT_NE(command.intent, nullptr) << shown;
        EXPECT_EQ(command.intent->verb, QString::fromLatin1(c.verb));
        // A value left out stays std::nullopt and does not turn into the default, so it can be
        // told apart from a 0 that was typed.
        EXPECT_EQ(command.value, c.value) << shown;
        EXPECT_EQ(command.confirmed, c.confirmed) << shown;
    }
}

// The charge and the limit always; a mode, an override or unsaved settings only while in force.
TEST(ControlToolTest, TheStatusSaysTheChargeTheLimitAndWhatIsInForce) {
    // The numbers show how the text is worked out: 79.6 is rounded to 80, and charging starts
    // again below the limit less the hysteresis, 80 - 5 = 75.
    KXBatteryState held;
    held.percentage = 79.6;
    held.powerSource = QStringLiteral("AC");
    held.customChargeLimit = 80;
    held.customHysteresis = 5;
    // A copy of the first record with every optional line switched on, so the expected text below
    // also fixes the order in which those lines appear.
    KXBatteryState busy = held;
    busy.isCharging = true;
    // Charging and the power source are separate fields and are worded separately: together they
    // give "charging on battery".
    busy.powerSource = QStringLiteral("Battery");
    busy.isDischargeActive = true;
    busy.dischargeTarget = 50;
    busy.isSailingModeActive = true;
    // Sailing has a limit and a hysteresis of its own. The range runs from 80 - 10 = 70 up to 80,
    // whatever the normal hysteresis of 5 says.
    busy.sailingLimit = 80;
    busy.sailingHysteresis = 10;
    busy.calibrationPhase = rawValue(CalibrationPhase::dischargingToLow);
    busy.chargeOverrideReason = QStringLiteral("Travel Day");
    busy.settingsSaveFailure = QStringLiteral("No space left on device");
    KXBatteryState completed = held;
    // An unknown source adds no words about power after "not charging", and a calibration that has
    // completed is no longer in force, so it gets no line.
    completed.powerSource = QStringLiteral("Unknown");
    completed.calibrationPhase = rawValue(CalibrationPhase::completed);

    EXPECT_EQ(controlToolStatus(held), QStringLiteral("Battery: 80%, not charging on the power adapter.\n"
                                                      "Limit: 80% (charging again below 75%)."));
    EXPECT_EQ(controlToolStatus(busy),
              QStringLiteral("Battery: 80%, charging on battery.\n"
                             "Limit: 80% (charging again below 75%).\n"
                             "Discharging to 50%.\n"
                             "Sailing between 70% and 80%.\n"
                             "Calibration: discharging to 10%.\n"
                             "Override in force: Travel Day.\n"
                             "The service could not save its settings (No space left on device): they hold until "
                             "it restarts."));
    EXPECT_EQ(controlToolStatus(completed),
              QStringLiteral("Battery: 80%, not charging.\nLimit: 80% (charging again below 75%)."));
    // A laptop started without its battery: the record's charge is its start value, not a reading.
    EXPECT_EQ(controlToolStatus(held, /*batteryFound=*/false),
              QStringLiteral("Battery: no battery found; the service waits for one to appear.\n"
                             "Limit: 80% (charging again below 75%)."));
}

TEST(ControlToolTest, TheHelpUsesTheActionsTitlesAndParameterTexts) {
    const QString help = controlToolHelp();
    // The expected texts come from the catalogue itself, so a new or reworded action is covered
    // here without a change.
    for (const IntentDefinition& intent : brenmoralixIntents()) {
        EXPECT_TRUE(help.contains(intent.verb));
        EXPECT_TRUE(help.contains(intent.title)) << intent.title.toStdString();
        if (intent.parameter) {
            EXPECT_TRUE(help.contains(intent.parameter->title));
            EXPECT_TRUE(help.contains(intent.parameter->description));
        }
    }
}

// Each action's own help names its usage and says what it does, not the general list.
TEST(ControlToolTest, EachActionHasItsOwnHelp) {
    for (const IntentDefinition& intent : brenmoralixIntents()) {
        const QString help = controlToolHelp(intent);
        // The usage shows the option only for actions that ask first: "brenmoralixctl [--yes]
        // discharge", but "brenmoralixctl top-up".
        EXPECT_TRUE(help.contains(QStringLiteral("brenmoralixctl") +
                                  (intent.confirmation.isEmpty() ? QString() : QStringLiteral(" [--yes]")) + u' ' +
                                  intent.verb))
            << help.toStdString();
        EXPECT_TRUE(help.contains(intent.summary)) << help.toStdString();
        // Any text contains the empty string, so the check above proves something only when the
        // summary is not empty.
        EXPECT_FALSE(intent.summary.isEmpty()) << intent.verb.toStdString();
        EXPECT_FALSE(help.contains(QStringLiteral("Actions:"))) << help.toStdString();
    }
}

// Holds one runner on a fake connector and collects each outcome it reports. Keeping them all in a
// list, and not just the last, is what lets the tests show that an action reports exactly once.
class IntentRunnerTest : public ::testing::Test {
protected:
    // Code that asks for the shared scheduler gets the manual clock too, so no real timer takes
    // part. The members are built before this body runs, so the clock already exists.
    IntentRunnerTest() { platform::Scheduler::setShared(&clock); }
    // The body of a destructor runs before the members go, so the shared pointer is cleared while
    // the clock is still alive.
    ~IntentRunnerTest() override { platform::Scheduler::setShared(nullptr); }

    // The link opened last, so it may be called only after an action has connected. Each action is
    // expected to have a link of its own: that is why the tests find exactly one request even on
    // the second pass of a loop.
    FakeLink& link() { return *connector.links->back(); }
    void record(const IntentRunner::Outcome& outcome) { outcomes.push_back(outcome); }

    // The runner is built from the connector and the clock, so both have to stay declared before
    // it.
    platform::ManualScheduler clock;
    FakeConnector connector;
    IntentRunner runner{connector, clock};
    std::vector<IntentRunner::Outcome> outcomes;
};

TEST_F(IntentRunnerTest, ASettingsRecordSucceedsOnlyOnceTheServiceAnswersAfterIt) {
    runner.sendSettings(settingsForIntent(IntentKind::setChargeLimit, customised(), 85), QStringLiteral("done"),
                        [this](const auto& outcome) { record(outcome); });
    ASSERT_EQ(link().settingsJson().size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(link().settingsJson().front().toUtf8()).object().value("customChargeLimit"), 85);
    // The action's success hangs on this second request and not on the settings message: an answer
    // to a request sent after the record shows that the service is there and has got past it.
    auto requests = link().callsTo(DaemonSelector::getBatteryState);
    ASSERT_EQ(requests.size(), 1u);
    clock.runUntilIdle();
    EXPECT_TRUE(outcomes.empty()) << "reported before the service answered";

    // Releases the reply the fake was holding. The outcome is read only after the clock has run,
    // as the callback may be queued on it.
    requests.front()->reply();
    clock.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes.front().success);
    EXPECT_EQ(outcomes.front().message, QStringLiteral("done"));

    // A late failure changes nothing.
    link().invalidate();
    // Ten seconds is past the reply timeout of 5 s, so this would also show a timer left running
    // after the success.
    clock.advance(seconds(10));
    EXPECT_EQ(outcomes.size(), 1u);
}

// A full disk on the service's side: the limit holds but is not saved, and the action says so
// rather than "done".
TEST_F(IntentRunnerTest, ASettingsRecordTheServiceCouldNotSaveFailsAndSaysWhy) {
    runner.sendSettings(settingsForIntent(IntentKind::setChargeLimit, customised(), 70),
                        QStringLiteral("Charge limit set to 70%."), [this](const auto& outcome) { record(outcome); });
    // The failure travels inside an ordinary state reply and not as an error on the link. The
    // runner has to look at this field even though the request itself succeeded.
    KXBatteryState state;
    state.settingsSaveFailure = QStringLiteral("Cannot save preferences: No space left on device");
    // Sets what the fake will answer with, so it has to come before the replies are released
    // below.
    link().answer<StateReply>(state);
    for (FakeLink::Call* call : link().callsTo(DaemonSelector::getBatteryState))
        call->reply();
    clock.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes.front().success);
    // The caller's success text is kept as the first sentence, because the limit does hold for
    // now. The reason is added after it.
    EXPECT_EQ(outcomes.front().message,
              QStringLiteral("Charge limit set to 70%. But the service could not save it (Cannot save preferences: No "
                             "space left on device): it holds until the service restarts, and is saved as soon as "
                             "the disk takes it."));
}

TEST_F(IntentRunnerTest, AStateReadingSaysWhatTheServiceAnswered) {
    // The caller passes the function that turns the state into the message, so the runner needs no
    // wording of its own for a reading: 64 percent becomes "64".
    runner.readState([](const KXBatteryState& state) { return QString::number(state.percentage); },
                     [this](const auto& outcome) { record(outcome); });
    KXBatteryState state;
    state.percentage = 64;
    // This prepares the answer but does not deliver it. The outcomes stay empty even after the
    // clock has run, until reply() is called on the request.
    link().answer<StateReply>(state);
    const auto requests = link().callsTo(DaemonSelector::getBatteryState);
    ASSERT_EQ(requests.size(), 1u);
    clock.runUntilIdle();
    EXPECT_TRUE(outcomes.empty()) << "reported before the service answered";
    requests.front()->reply();
    clock.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes.front().success);
    EXPECT_EQ(outcomes.front().message, QStringLiteral("64"));
}

TEST_F(IntentRunnerTest, NoServiceNoAnswerAndATransportErrorEachFailOnceWithAClearMessage) {
    // Each start clears the list and sends a new action through the same runner, so the test also
    // shows that one failure does not spoil the next action.
    const auto start = [this] {
        outcomes.clear();
        runner.sendSettings(DaemonSettings::defaults(), QStringLiteral("done"),
                            [this](const auto& outcome) { record(outcome); });
    };
    start();
    // The link goes before anything was answered. The message gives the cause in brackets and then
    // what the user can check.
    link().invalidate();
    clock.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes.front().success);
    EXPECT_EQ(outcomes.front().message.toStdString(),
              "Cannot reach the Brenmoralix service (the connection was invalidated). Check that it is installed and "
              "running.");

    start();
    // Tests both sides of the limit: after 4.9 s nothing is reported, and a further 0.1 s reaches
    // the 5 s that the message names.
    clock.advance(seconds(IntentRunner::kReplyTimeout - 0.1));
    EXPECT_TRUE(outcomes.empty());
    clock.advance(seconds(0.1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.front().message, QStringLiteral("The Brenmoralix service did not answer within 5 s."));

    start();
    // Calls the request's own error handler, as a transport failure would. This is a different way
    // in from the invalidated link above, and the message tells the two apart.
    link()
        .callsTo(DaemonSelector::getBatteryState)
        .front()
        ->onError({platform::ipc::ErrorCode::ConnectionInterrupted, {}});
    // Goes on past the reply timeout, so a second report from a timer still running would show in
    // the count.
    clock.advance(seconds(10));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.front().message,
              QStringLiteral("Cannot reach the Brenmoralix service (the connection was interrupted). Check that "
                             "it is installed and running."));
}

TEST_F(IntentRunnerTest, ADischargeReportsTheServicesRefusal) {
    // The second pass sends the same request again with the opposite answer, so the two outcomes
    // differ only by what the service said.
    for (const bool accepted : {true, false}) {
        outcomes.clear();
        runner.startDischarge(30, QStringLiteral("Discharging to 30%."),
                              [this](const auto& outcome) { record(outcome); });
        auto requests = link().callsTo(DaemonSelector::startDischargeMode);
        ASSERT_EQ(requests.size(), 1u);
        // The target goes to the service as the first argument of the call, as a double.
        EXPECT_EQ(requests.front()->argument<double>(0), 30);
        EXPECT_TRUE(link().settingsJson().empty()) << "a discharge sends no settings record";
        // The reply is a flag with an optional reason, and the reason comes only with a refusal.
        // The runner then drops the caller's text and puts the service's reason after its own
        // words.
        link().answer<ResultReply>(
            accepted, accepted ? std::nullopt : std::optional<QString>(QStringLiteral("Calibration is running")));
        requests.front()->reply();
        clock.runUntilIdle();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes.front().success, accepted);
        EXPECT_EQ(outcomes.front().message,
                  accepted ? QStringLiteral("Discharging to 30%.")
                           : QStringLiteral("The Brenmoralix service refused the discharge: Calibration is running"));
    }
}

// Stopping a discharge reports the service's answer; the normal mode ends a discharge before its
// record, and its outcome does not depend on whether one was running.
TEST_F(IntentRunnerTest, StopDischargeAndTheNormalModeEndTheDischarge) {
    // With nothing to stop, the service answers false with a reason, and for this action that is a
    // failure. The normal mode at the end sends the same request but does not treat it that way.
    for (const bool running : {true, false}) {
        outcomes.clear();
        runner.stopDischarge(QStringLiteral("Discharge stopped."), [this](const auto& outcome) { record(outcome); });
        auto requests = link().callsTo(DaemonSelector::cancelDischargeMode);
        ASSERT_EQ(requests.size(), 1u);
        link().answer<ResultReply>(
            running, running ? std::nullopt : std::optional<QString>(QStringLiteral("No active discharge session.")));
        requests.front()->reply();
        clock.runUntilIdle();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes.front().success, running);
        EXPECT_EQ(outcomes.front().message,
                  running
                      ? QStringLiteral("Discharge stopped.")
                      : QStringLiteral("The Brenmoralix service stopped no discharge: No active discharge session."));
    }

    outcomes.clear();
    // The last argument asks for a discharge to be ended along with the record. It is left out in
    // the other tests, which send a record alone.
    runner.sendSettings(
        settingsForIntent(IntentKind::normalMode, customised()), QStringLiteral("done"),
        [this](const auto& outcome) { record(outcome); }, true);
    // No reply has been released and the clock has not run, yet both messages are already out. The
    // record therefore does not wait for the answer to the cancellation, and a service with no
    // discharge running cannot hold it back.
    EXPECT_EQ(link().callsTo(DaemonSelector::cancelDischargeMode).size(), 1u);
    EXPECT_EQ(link().settingsJson().size(), 1u);
}

} // namespace
