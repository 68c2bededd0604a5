/*
 * Checks when a charge schedule rule holds, what it does to the user's limit, and how rules are
 * stored and sent as JSON. The first tests treat a rule as a plain value and ask about weekdays,
 * clock changes, texts, overlaps and ranges. The later ones run a manager on a manual clock that
 * starts on a Monday at 08:30 in Berlin, with a fake target recording what it is told. Evaluations
 * and list writes are queued on the scheduler, so a test runs the queue or moves the clock before
 * it looks at the result. The limit from before a run of automation is kept in the preferences,
 * which outlive a manager.
 */
#include "core/contract/StoredRecordList.h"
#include "tests/core/automation/AutomationFixtures.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace automation;
using platform::ManualScheduler;
using platform::MemoryPreferences;

// Days count from Sunday as 1, unlike QDate::dayOfWeek, where Monday is 1 and Sunday is 7. Mixing
// the two would shift rules to the wrong day.
constexpr qint64 Sun = 1, Mon = 2, Tue = 3, Wed = 4, Thu = 5, Fri = 6, Sat = 7;

// The zone is what the manager is built with, while the instant is absolute. One instant can
// therefore be tested as a Tuesday in Berlin and a Monday in New York.
struct ActivationCase {
    const char* what;
    const char* zone;
    ChargeScheduleRule rule;
    WallTime at;
    bool active;
};

// A window that passes midnight belongs to the day it starts on. Monday 22 to 6 holds on Tuesday
// at 03:00 but not on Monday at 03:00, which would be Sunday's night. The end hour is excluded,
// and equal start and end hours mean the whole day.
class RuleActivation : public ::testing::TestWithParam<ActivationCase> {};

// The manager is asked about a given instant, so evaluation is not started and the clock stays
// where it is. Matching goes by the local hour shown at that instant. On 25 October in Berlin
// 00:30 and 01:30 UTC both read 02:30, so a rule from 2 to 3 holds twice. On 29 March 01:00 UTC
// already reads 03:00, so the same rule does not hold at all.
TEST_P(RuleActivation, FollowsTheLocalWeekdayAndHour) {
    const ActivationCase& c = GetParam();
    ManualScheduler scheduler;
    ChargeScheduleManager manager(scheduler, std::make_shared<MemoryPreferences>(), QTimeZone(c.zone));
    manager.addRule(c.rule);
    EXPECT_EQ(manager.resolvedActiveRule(c.at).has_value(), c.active) << c.what;
}

// 2026-01-05 is a Monday. Berlin springs forward on 29 March (02:00 -> 03:00) and falls back on
// 25 October (03:00 -> 02:00); New York on 8 March and 1 November (02:00 -> 01:00).
INSTANTIATE_TEST_SUITE_P(
    Table, RuleActivation,
    ::testing::Values(
        ActivationCase{"weekday window, inside", "Europe/Berlin", rule(1, {Mon, Tue, Wed, Thu, Fri}, 9, 17, 80),
                       local("Europe/Berlin", 2026, 1, 5, 9), true},
        ActivationCase{"weekday window, end hour excluded", "Europe/Berlin",
                       rule(1, {Mon, Tue, Wed, Thu, Fri}, 9, 17, 80), local("Europe/Berlin", 2026, 1, 5, 17), false},
        ActivationCase{"weekday window, on a Saturday", "Europe/Berlin", rule(1, {Mon, Tue, Wed, Thu, Fri}, 9, 17, 80),
                       local("Europe/Berlin", 2026, 1, 10, 10), false},
        ActivationCase{"overnight Monday 22-6, Monday 22:00", "Europe/Berlin", rule(1, {Mon}, 22, 6, 80),
                       local("Europe/Berlin", 2026, 1, 5, 22), true},
        ActivationCase{"overnight Monday 22-6, Tuesday 03:00", "Europe/Berlin", rule(1, {Mon}, 22, 6, 80),
                       local("Europe/Berlin", 2026, 1, 6, 3), true},
        ActivationCase{"overnight Monday 22-6, Tuesday 06:00", "Europe/Berlin", rule(1, {Mon}, 22, 6, 80),
                       local("Europe/Berlin", 2026, 1, 6, 6), false},
        ActivationCase{"overnight Monday 22-6, not Monday 03:00 (Sunday night)", "Europe/Berlin",
                       rule(1, {Mon}, 22, 6, 80), local("Europe/Berlin", 2026, 1, 5, 3), false},
        ActivationCase{"overnight Saturday 22-6 wraps into Sunday", "Europe/Berlin", rule(1, {Sat}, 22, 6, 80),
                       local("Europe/Berlin", 2026, 1, 11, 2), true},
        ActivationCase{"start equals end: the whole day", "Europe/Berlin", rule(1, {Mon}, 8, 8, 80),
                       local("Europe/Berlin", 2026, 1, 5, 0), true},
        ActivationCase{"start equals end: not the next day", "Europe/Berlin", rule(1, {Mon}, 8, 8, 80),
                       local("Europe/Berlin", 2026, 1, 6, 7), false},
        ActivationCase{"0 to 24 until midnight", "Europe/Berlin", rule(1, {Wed}, 0, 24, 80),
                       local("Europe/Berlin", 2026, 1, 7, 23, 59), true},
        ActivationCase{"disabled rule", "Europe/Berlin", rule(1, {Mon}, 0, 24, 80, std::nullopt, false),
                       local("Europe/Berlin", 2026, 1, 5, 12), false},
        ActivationCase{"Berlin spring: 01:30 CET", "Europe/Berlin", rule(1, {Sun}, 1, 3, 80), utc(2026, 3, 29, 0, 30),
                       true},
        ActivationCase{"Berlin spring: next hour is 03:30 CEST", "Europe/Berlin", rule(1, {Sun}, 1, 3, 80),
                       utc(2026, 3, 29, 1, 30), false},
        ActivationCase{"Berlin spring: the skipped hour never holds", "Europe/Berlin", rule(1, {Sun}, 2, 3, 80),
                       utc(2026, 3, 29, 1, 0), false},
        ActivationCase{"Berlin autumn: first 02:30 (CEST)", "Europe/Berlin", rule(1, {Sun}, 2, 3, 80),
                       utc(2026, 10, 25, 0, 30), true},
        ActivationCase{"Berlin autumn: second 02:30 (CET)", "Europe/Berlin", rule(1, {Sun}, 2, 3, 80),
                       utc(2026, 10, 25, 1, 30), true},
        ActivationCase{"Berlin autumn: 03:00 CET", "Europe/Berlin", rule(1, {Sun}, 2, 3, 80), utc(2026, 10, 25, 2, 0),
                       false},
        ActivationCase{"New York: weekday 09:00 EST", "America/New_York", rule(1, {Fri}, 9, 17, 80),
                       utc(2026, 3, 6, 14), true},
        ActivationCase{"New York: 09:00 EDT after the change", "America/New_York", rule(1, {Mon}, 9, 17, 80),
                       utc(2026, 3, 9, 13), true},
        ActivationCase{"New York: 08:00 EDT is outside", "America/New_York", rule(1, {Mon}, 9, 17, 80),
                       utc(2026, 3, 9, 12), false},
        ActivationCase{"New York spring: 03:00 EDT follows 01:59 EST", "America/New_York", rule(1, {Sun}, 3, 4, 80),
                       utc(2026, 3, 8, 7), true},
        ActivationCase{"New York autumn: first 01:30 (EDT)", "America/New_York", rule(1, {Sun}, 1, 2, 80),
                       utc(2026, 11, 1, 5, 30), true},
        ActivationCase{"New York autumn: second 01:30 (EST)", "America/New_York", rule(1, {Sun}, 1, 2, 80),
                       utc(2026, 11, 1, 6, 30), true},
        ActivationCase{"New York autumn: 02:00 EST", "America/New_York", rule(1, {Sun}, 1, 2, 80),
                       utc(2026, 11, 1, 7, 0), false},
        ActivationCase{"the same instant is Tuesday in Berlin", "Europe/Berlin", rule(1, {Tue}, 0, 2, 80),
                       utc(2026, 1, 5, 23, 30), true},
        ActivationCase{"and still Monday in New York", "America/New_York", rule(1, {Mon}, 18, 19, 80),
                       utc(2026, 1, 5, 23, 30), true}));

// The day text depends on which days are present, not on their order or on repeats: seven days
// with one doubled still read "Every day", and Thu, Sun, Tue come out sorted from Sunday. No days
// give an empty text. Hour 24 is shown as 12 AM, just like hour 0, and hour 12 as 12 PM.
TEST(ChargeScheduleRuleTest, DisplayTexts) {
    EXPECT_EQ(rule(1, {Sat, Sun}, 9, 18, 80).daysDisplayString(), QStringLiteral("Weekends"));
    EXPECT_EQ(rule(1, {Fri, Mon, Tue, Wed, Thu}, 9, 18, 80).daysDisplayString(), QStringLiteral("Weekdays"));
    EXPECT_EQ(rule(1, {1, 2, 3, 4, 5, 6, 7, 7}, 9, 18, 80).daysDisplayString(), QStringLiteral("Every day"));
    EXPECT_EQ(rule(1, {Thu, Sun, Tue}, 9, 18, 80).daysDisplayString(), QStringLiteral("Sun, Tue, Thu"));
    EXPECT_EQ(rule(1, {}, 9, 18, 80).daysDisplayString(), QString());
    EXPECT_EQ(rule(1, {Mon}, 9, 18, 80).timeRangeString(), QStringLiteral("9 AM \u2013 6 PM"));
    EXPECT_EQ(rule(1, {Mon}, 23, 7, 80).timeRangeString(), QStringLiteral("11 PM \u2013 7 AM"));
    EXPECT_EQ(rule(1, {Mon}, 0, 24, 80).timeRangeString(), QStringLiteral("12 AM \u2013 12 AM"));
    EXPECT_EQ(rule(1, {Mon}, 12, 13, 80).timeRangeString(), QStringLiteral("12 PM \u2013 1 PM"));
}

// Monday 22 to 6 covers Monday from 22 and Tuesday until 6, so it shares the hour from 5 with a
// Tuesday rule from 5 to 7 and nothing with a Monday rule at those hours. The week wraps as well:
// Saturday 23 to 2 meets a Sunday rule from 1 to 2.
TEST(ChargeScheduleRuleTest, OverlapsCountRealHoursOfTheWeek) {
    struct Case {
        const char* what;
        ChargeScheduleRule a, b;
        bool overlap;
    } cases[] = {
        {"back to back", rule(1, {Mon}, 9, 12, 80), rule(2, {Mon}, 12, 14, 80), false},
        {"shared hour", rule(1, {Mon}, 9, 12, 80), rule(2, {Mon}, 11, 14, 80), true},
        {"different days", rule(1, {Mon}, 9, 12, 80), rule(2, {Tue}, 9, 12, 80), false},
        {"whole day against any hour", rule(1, {Mon}, 8, 8, 80), rule(2, {Mon}, 3, 4, 80), true},
        {"overnight reaches into the next day", rule(1, {Mon}, 22, 6, 80), rule(2, {Tue}, 5, 7, 80), true},
        {"overnight leaves its own morning alone", rule(1, {Mon}, 22, 6, 80), rule(2, {Mon}, 5, 7, 80), false},
        {"Saturday night into Sunday", rule(1, {Sat}, 23, 2, 80), rule(2, {Sun}, 1, 2, 80), true},
        {"a disabled rule overlaps nothing", rule(1, {Mon}, 9, 12, 80, std::nullopt, false), rule(2, {Mon}, 9, 12, 80),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.overlaps(c.b), c.overlap) << c.what;
        // Asked the other way round too, since the answer must not depend on which rule is asked.
        // In the last case this puts the disabled rule on the argument side.
        EXPECT_EQ(c.b.overlaps(c.a), c.overlap) << c.what;
    }
}

TEST(ChargeScheduleRuleTest, JsonFormAndRangeChecks) {
    const ChargeScheduleRule full = rule(7, {Mon, Fri}, 22, 6, 60, 40);
    const QByteArray text = *contract::json::encode(full);
    // The id is written without the braces that QUuid::toString adds by default.
    EXPECT_TRUE(text.contains("\"id\":\"00000000-0000-0000-0000-000000000007\""));
    EXPECT_EQ(contract::json::decode<ChargeScheduleRule>(text), full);
    // An unset discharge target is left out of the text altogether and not written as null.
    EXPECT_FALSE(contract::json::encode(rule(7, {Mon}, 1, 2, 60))->contains("dischargeTarget"));

    const auto decodes = [](const char* json) { return contract::json::decode<ChargeScheduleRule>(json).has_value(); };
    // The unknown key "extra" must not make the rule unreadable, so a text with more fields than
    // this code knows still decodes.
    const char* sound = R"({"id":"2B6E1F1C-6A55-4F7B-9F0A-1D2C3B4A5E6F","name":"n","daysOfWeek":[2],)"
                        R"("startHour":9,"endHour":17,"chargeLimit":80,"isEnabled":true,"extra":1})";
    EXPECT_TRUE(decodes(sound));
    EXPECT_FALSE(decodes(R"({"id":"2B6E1F1C-6A55-4F7B-9F0A-1D2C3B4A5E6F","name":"n","daysOfWeek":[2],)"
                         R"("startHour":9,"endHour":17,"chargeLimit":80})"))
        << "isEnabled is required";
    // A text that is not a UUID is refused as an id, so the rule does not come in with a null one.
    EXPECT_FALSE(decodes(R"({"id":"x","name":"n","daysOfWeek":[2],"startHour":9,"endHour":17,)"
                         R"("chargeLimit":80,"isEnabled":true})"));
    // An empty problem text means the rule is valid. The checks step just past the bounds: days
    // run from 1 to 7, the limit from 20 to 100, the start hour up to 23 and the end hour up to
    // 24. Hour 24 is allowed as an end, where it means midnight, but not as a start.
    EXPECT_FALSE(rule(1, {0}, 9, 17, 80).problem().isEmpty());
    EXPECT_FALSE(rule(1, {8}, 9, 17, 80).problem().isEmpty());
    EXPECT_FALSE(rule(1, {Mon}, 9, 17, 19).problem().isEmpty());
    EXPECT_FALSE(rule(1, {Mon}, 9, 17, 101).problem().isEmpty());
    EXPECT_FALSE(rule(1, {Mon}, 24, 17, 80).problem().isEmpty());
    EXPECT_FALSE(rule(1, {Mon}, 9, 25, 80).problem().isEmpty());
    EXPECT_TRUE(rule(1, {Sun, Sat}, 0, 24, 20).problem().isEmpty());
}

// The manager is the last member and so the first destroyed, while the scheduler and the
// preferences it may still write to are alive.
class ScheduleManagerTest : public ::testing::Test {
protected:
    ScheduleManagerTest()
        : scheduler_(local("Europe/Berlin", 2026, 1, 5, 8, 30)), preferences_(std::make_shared<MemoryPreferences>()),
          target_(std::make_shared<FakeScheduleTarget>()) {}

    // Built at first use with a fixed zone, so the results don't depend on the machine's own.
    // Tests that need no target or no fixed zone fill manager_ themselves and do not go through
    // here.
    ChargeScheduleManager& manager() {
        if (!manager_) {
            manager_ = std::make_unique<ChargeScheduleManager>(scheduler_, preferences_, QTimeZone("Europe/Berlin"));
            manager_->setTarget(target_);
        }
        return *manager_;
    }
    // Moves the clock to a local time in Berlin, running the evaluations on the way.
    void walkTo(int m, int d, int h, int min = 0) {
        // The distance is taken from the current wall time, so the given time must not lie before
        // it. From 08:30, walkTo(1, 5, 9, 0) advances 30 minutes.
        scheduler_.advance(local("Europe/Berlin", 2026, m, d, h, min) - scheduler_.wallNow());
    }

    ManualScheduler scheduler_;
    std::shared_ptr<MemoryPreferences> preferences_;
    std::shared_ptr<FakeScheduleTarget> target_;
    std::unique_ptr<ChargeScheduleManager> manager_;
};

// The user's 80 is saved when the first rule takes hold and not again when the second follows.
// Saving at each change of rule would give back 60 at 14:00 and not 80.
TEST_F(ScheduleManagerTest, ARunOfRulesSavesTheLimitOnceAndGivesItBackWhenItEnds) {
    manager().addRule(rule(1, {Mon}, 9, 12, 60));
    manager().addRule(rule(2, {Mon}, 12, 14, 50));
    manager().startEvaluating();
    scheduler_.runUntilIdle();
    EXPECT_TRUE(target_->writes.empty()) << "08:30: nothing holds";

    walkTo(1, 5, 9, 0);
    EXPECT_EQ(target_->limit, 60);
    EXPECT_EQ(manager().activeRule()->id, uuid(1));
    // Setting the field directly leaves no entry in writes. The 70 is not taken as the new limit
    // to restore either: the run still ends at 80.
    target_->limit = 70; // the user moves the slider: the rule writes its limit again at the next tick
    walkTo(1, 5, 9, 1);
    EXPECT_EQ(target_->limit, 60);
    walkTo(1, 5, 12, 0);
    EXPECT_EQ(target_->limit, 50) << "rule to rule";
    walkTo(1, 5, 14, 0);
    EXPECT_EQ(target_->limit, 80) << "the limit from before the run";
    EXPECT_FALSE(manager().activeRule().has_value());
    // Emptied so that the check after six more hours sees just the writes made while no rule held.
    target_->writes.clear();
    walkTo(1, 5, 20, 0);
    EXPECT_TRUE(target_->writes.empty()) << "none to none writes nothing";
}

TEST_F(ScheduleManagerTest, TheEarlierOfTwoMatchingRulesWins) {
    manager().addRule(rule(1, {Mon}, 8, 10, 55));
    manager().addRule(rule(2, {Mon}, 8, 10, 65));
    manager().startEvaluating();
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 55);
    // The two rules count as one pair, not once from each side.
    ASSERT_EQ(manager().conflictingRulePairs().size(), 1u);
    EXPECT_EQ(manager().conflictsForRule(manager().rules()[0]).size(), 1u);
}

TEST_F(ScheduleManagerTest, DischargeStartsOnceWhenARunBeginsWithItsTargetClamped) {
    // The target is clamped to 20 to 95 before it is compared with the charge. 99 becomes 95,
    // which is below a charge of 97, so a discharge starts; compared unclamped, 97 would not be
    // above 99 and nothing would happen. A charge equal to the target, a discharge already running
    // or a rule without a target starts none.
    struct Case {
        std::optional<qint64> target;
        double charge;
        bool alreadyDischarging;
        std::vector<double> expected;
    } cases[] = {
        {10, 60, false, {20}}, {99, 97, false, {95}},         {40, 40, false, {}},
        {40, 60, true, {}},    {std::nullopt, 60, false, {}},
    };
    for (const Case& c : cases) {
        manager_.reset();
        preferences_ = std::make_shared<MemoryPreferences>();
        target_ = std::make_shared<FakeScheduleTarget>();
        target_->charge = c.charge;
        target_->dischargeActive = c.alreadyDischarging;
        manager().addRule(rule(1, {Mon}, 8, 9, 60, c.target));
        manager().addRule(rule(2, {Mon}, 9, 10, 60, 30));
        manager().startEvaluating();
        scheduler_.runUntilIdle();
        EXPECT_EQ(target_->discharges, c.expected);
        scheduler_.advance(minutes(60)); // straight into rule 2: no discharge for it
        // Rule 2 has a target of 30, well below a charge of 60, so it would start a discharge if
        // passing from rule to rule counted as a new run. The case without a first target shows
        // this best, as its list must stay empty.
        EXPECT_EQ(target_->discharges, c.expected);
        // The manager goes before the clock is set back to 08:30, so the next case begins with a
        // new manager and no run in progress.
        manager_.reset();
        scheduler_.setWallNow(local("Europe/Berlin", 2026, 1, 5, 8, 30));
    }
}

TEST_F(ScheduleManagerTest, AddingWaitsForTheNextTickWhileUpdatingAppliesAtOnce) {
    manager().startEvaluating();
    scheduler_.runUntilIdle();
    ChargeScheduleRule now = rule(1, {Mon}, 8, 9, 60);
    manager().addRule(now);
    // This runs the queued work without moving the clock. The limit stays at 80 although the rule
    // already covers 08:30, because adding does not ask for an evaluation.
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 80);
    now.chargeLimit = 65;
    EXPECT_TRUE(manager().updateRule(now));
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 65);
    EXPECT_FALSE(manager().updateRule(rule(9, {Mon}, 8, 9, 60))) << "no rule has that id";
    // Day 9 does not exist, so the rule is refused when it is added.
    EXPECT_FALSE(manager().addRule(rule(3, {9}, 8, 9, 60)));
    // Removing the active rule ends its run at once and brings back the limit of 80.
    manager().removeRules({0});
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 80);
}

TEST_F(ScheduleManagerTest, ACalendarOverrideWinsAndTheLimitFromBeforeItComesBack) {
    manager().startEvaluating();
    scheduler_.runUntilIdle();
    // The override replaces the user's 80 just as a rule does, so the 80 has to be saved here too,
    // although the manager has no rule at all.
    manager().setCalendarOverrideLimit(100);
    walkTo(1, 5, 8, 31);
    EXPECT_EQ(target_->limit, 100);
    manager().setCalendarOverrideLimit(std::nullopt);
    walkTo(1, 5, 8, 32);
    EXPECT_EQ(target_->limit, 80) << "mended: the battery does not stay at 100 % after the trip";
}

// A trigger that begins, changes or ends is in force at once, without waiting for the minute's tick;
// the same limit again evaluates nothing more.
TEST_F(ScheduleManagerTest, ACalendarOverrideThatChangesIsAppliedAtOnce) {
    manager().startEvaluating();
    scheduler_.runUntilIdle();
    const auto before = scheduler_.wallNow();
    // The steps go from no override to 95, on to 90 and back to none. The saved limit must survive
    // the change from 95 to 90, or the last step would give back 95 and not 80.
    for (const auto& [limit, expected] :
         std::vector<std::pair<std::optional<double>, double>>{{95, 95}, {90, 90}, {std::nullopt, 80}}) {
        manager().setCalendarOverrideLimit(limit);
        scheduler_.runUntilIdle();
        EXPECT_EQ(target_->limit, expected);
    }
    EXPECT_EQ(scheduler_.wallNow(), before) << "no time passed";
    target_->writes.clear();
    // The override is already empty, so this changes nothing and must not write the limit again.
    manager().setCalendarOverrideLimit(std::nullopt);
    scheduler_.runUntilIdle();
    EXPECT_TRUE(target_->writes.empty());
}

// The limit an override or a rule holds in place of the user's own is not the user's for good: the
// program quitting while it holds (a restart, a crash) still gives the user's limit back once no
// automation holds any more.
TEST_F(ScheduleManagerTest, TheUsersLimitComesBackAfterARestartDuringARun) {
    struct Case {
        const char* what;
        bool byOverride;
    } cases[] = {{"calendar override", true}, {"schedule rule", false}};
    for (const Case& c : cases) {
        manager_.reset();
        preferences_ = std::make_shared<MemoryPreferences>();
        // The target is shared by both cases and the first one leaves it at 70, so the limit is
        // put back for the second.
        target_->limit = 80;
        scheduler_.setWallNow(local("Europe/Berlin", 2026, 1, 5, 8, 30));
        if (!c.byOverride)
            manager().addRule(rule(1, {Mon}, 8, 9, 100));
        manager().startEvaluating();
        if (c.byOverride)
            manager().setCalendarOverrideLimit(100);
        // 61 seconds take the clock past a full minute, so a regular tick has run as well.
        scheduler_.advance(seconds(61));
        ASSERT_EQ(target_->limit, 100) << c.what;

        // The program ends while the automation holds; the model keeps 100 as its stored limit.
        manager_.reset();
        // The clock passes the end of the rule's window while no manager exists. The target still
        // reports 100, so the 80 can come only from what the first manager left in the
        // preferences.
        walkTo(1, 5, 9, 30);
        if (!c.byOverride)
            manager().removeRules({0});
        // Neither a rule nor an override is left at this point. Starting must evaluate all the
        // same, because the unfinished run is still to be closed; skipping it for an empty list
        // would leave the limit at 100.
        manager().startEvaluating();
        scheduler_.runUntilIdle();
        EXPECT_EQ(target_->limit, 80) << c.what << ": the user's limit is back";
        // Given back once only: a limit the user sets afterwards stays.
        target_->limit = 70;
        // Two minutes and a second leave room for two ticks. If the saved limit were not forgotten
        // once restored, one of them would turn 70 back into 80.
        scheduler_.advance(seconds(121));
        EXPECT_EQ(target_->limit, 70) << c.what;
    }
}

// Rule and override form one run: the 80 saved when the rule began at 09:00 is what comes back at
// 10:31, after both have ended. Saving again when the override took over would give back the
// rule's 60.
TEST_F(ScheduleManagerTest, AnOverrideOverARuleKeepsTheLimitFromBeforeTheWholeRun) {
    manager().addRule(rule(1, {Mon}, 9, 10, 60));
    manager().startEvaluating();
    walkTo(1, 5, 9, 0);
    EXPECT_EQ(target_->limit, 60);
    manager().setCalendarOverrideLimit(100);
    walkTo(1, 5, 9, 30);
    EXPECT_EQ(target_->limit, 100) << "the override wins over the rule";
    walkTo(1, 5, 10, 30);
    EXPECT_EQ(target_->limit, 100) << "the rule ended meanwhile: the override still holds";
    manager().setCalendarOverrideLimit(std::nullopt);
    walkTo(1, 5, 10, 31);
    EXPECT_EQ(target_->limit, 80);

    manager().setCalendarOverrideLimit(90);
    // The override now holds for almost a week, until a minute before the same rule's next Monday
    // window. At 09:00 the rule's 60 applies, and at 10:00 the limit returns to 80, so the
    // override's 90 was not mistaken for the user's limit.
    walkTo(1, 12, 8, 59);
    manager().setCalendarOverrideLimit(std::nullopt);
    walkTo(1, 12, 9, 0);
    EXPECT_EQ(target_->limit, 60) << "a rule that holds when the override ends takes over";
    walkTo(1, 12, 10, 0);
    EXPECT_EQ(target_->limit, 80);
}

// The 60 s timer runs while an evaluation could change something, and stops once nothing is left:
// no rule, no override, no run of automation to end.
TEST_F(ScheduleManagerTest, TheTimerRunsOnlyWhileThereIsSomethingToEvaluate) {
    // The pending count covers whatever is queued, the delayed write of the rule list as well as
    // the timer. The queue is therefore run before each count, and what is left is the timer
    // alone.
    manager().startEvaluating();
    scheduler_.runUntilIdle();
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "no rules: nothing wakes every minute";

    ChargeScheduleRule off = rule(1, {Mon}, 8, 9, 60);
    off.isEnabled = false;
    manager().addRule(off);
    scheduler_.runUntilIdle(); // the list's write
    EXPECT_EQ(scheduler_.pendingCount(), 0u) << "a disabled rule holds nowhere";
    off.isEnabled = true;
    // Enabling the rule through an update has to start the timer as well as apply the limit, since
    // no timer was running for the disabled one.
    manager().updateRule(off);
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 60);
    EXPECT_EQ(scheduler_.pendingCount(), 1u);

    // The run has to be closed before the timer stops. In the other order the limit would stay at
    // 60 with nothing left to restore it.
    manager().removeRules({0});
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 80) << "the run ended with the last rule";
    EXPECT_EQ(scheduler_.pendingCount(), 0u);

    manager().setCalendarOverrideLimit(100);
    walkTo(1, 5, 8, 32);
    EXPECT_EQ(target_->limit, 100);
    EXPECT_EQ(scheduler_.pendingCount(), 1u) << "the override holds";
    manager().setCalendarOverrideLimit(std::nullopt);
    scheduler_.runUntilIdle();
    EXPECT_EQ(target_->limit, 80) << "given back at once";
    EXPECT_EQ(scheduler_.pendingCount(), 0u);
}

TEST_F(ScheduleManagerTest, StoredListsKeepTheirGoodElementsAndSetUnreadableBytesAside) {
    const QByteArray good = *contract::json::encode(rule(1, {Mon}, 9, 17, 60));
    // Encoding does not check ranges, so invalid rules can be written to the store this way; they
    // are refused when read. The missing field has to be cut out of the text by hand.
    const QByteArray badDay = *contract::json::encode(rule(2, {9}, 9, 17, 60));
    const QByteArray noEnabled = QByteArray(good).replace(",\"isEnabled\":true", "");
    const QByteArray badLimit = *contract::json::encode(rule(4, {Mon}, 9, 17, 120));
    // One good rule is mixed with three bad ones: day 9, no isEnabled and a limit of 120. Each bad
    // one is dropped with its own log entry, and the good one stays.
    preferences_->setBytes(ChargeScheduleManager::kDefaultsKey,
                           "[" + good + "," + badDay + "," + noEnabled + "," + badLimit + "]");
    // Capturing starts before the manager is built, so that messages logged while it reads the
    // stored list are caught.
    LogCapture log;
    ASSERT_EQ(manager().rules().size(), 1u);
    EXPECT_EQ(manager().rules()[0].id, uuid(1));
    EXPECT_EQ(log.captured().filter(QStringLiteral("dropped")).size(), 3);

    manager_.reset();
    // This text is broken as a whole, so no single rule can be rescued from it. The manager starts
    // with an empty list, and the bytes are kept under a second key; otherwise the write after the
    // next edit would destroy them.
    preferences_->setBytes(ChargeScheduleManager::kDefaultsKey, "[{\"id\": truncated");
    EXPECT_TRUE(manager().rules().empty());
    manager().addRule(rule(5, {Mon}, 9, 17, 60));
    scheduler_.runUntilIdle();
    EXPECT_EQ(preferences_->bytesValue(ChargeScheduleManager::kDefaultsKey + contract::kUnreadableSuffix),
              QByteArray("[{\"id\": truncated"));
    ASSERT_EQ(
        contract::json::decodeArray<ChargeScheduleRule>(*preferences_->bytesValue(ChargeScheduleManager::kDefaultsKey))
            ->size(),
        1u);
}

// Preferences that count the writes of each key.
class CountingPreferences final : public platform::Preferences {
public:
    std::optional<platform::PreferenceValue> value(const QString& key) const override {
        const auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<platform::PreferenceValue>(found->second);
    }
    QStringList keys() const override {
        QStringList all;
        for (const auto& [key, value] : values_)
            all.append(key);
        return all;
    }
    bool remove(const QString& key) override { return values_.erase(key) > 0; }
    // A key that was not written counts as 0. The lookup checks first because at() throws for a
    // missing key, and operator[] cannot be used in a const method.
    int writes(const QString& key) const { return writes_.count(key) ? writes_.at(key) : 0; }

protected:
    bool store(const QString& key, platform::PreferenceValue value) override {
        // Storing the value a key already has counts too, so a needless write of an unchanged list
        // would show up.
        ++writes_[key];
        values_[key] = std::move(value);
        return true;
    }

private:
    std::map<QString, platform::PreferenceValue> values_;
    std::map<QString, int> writes_;
};

// A burst of edits, a hundred rules added one by one and then changed and removed, writes the list
// once after the burst, and the list written is the whole of it; a write still pending when the
// manager goes is not lost.
TEST(ScheduleManagerSaving, ABurstOfEditsWritesTheListOnce) {
    ManualScheduler scheduler(local("Europe/Berlin", 2026, 1, 5, 8, 30));
    const auto preferences = std::make_shared<CountingPreferences>();
    // Reads the list back from the stored bytes, not from the manager. A missing or unreadable
    // list comes out empty, so the size checks fail cleanly in that case.
    const auto stored = [&] {
        return contract::json::decodeArray<ChargeScheduleRule>(
                   preferences->bytesValue(ChargeScheduleManager::kDefaultsKey).value_or(QByteArray()))
            .value_or(std::vector<ChargeScheduleRule>{});
    };
    {
        // The manager lives in an inner block so that its destruction, and the write it then
        // makes, can be checked while the preferences still exist.
        ChargeScheduleManager manager(scheduler, preferences, QTimeZone("Europe/Berlin"));
        // The remainders keep the hours between 0 and 23, so all hundred rules are valid. For n =
        // 23 the window runs from 23 to 0, across midnight.
        for (int n = 1; n <= 100; ++n)
            ASSERT_TRUE(manager.addRule(rule(n, {Mon}, n % 24, (n + 1) % 24, 60)));
        scheduler.runUntilIdle();
        EXPECT_EQ(preferences->writes(ChargeScheduleManager::kDefaultsKey), 1);
        EXPECT_EQ(stored().size(), 100u);

        // Position 10 becomes position 7 once the first three rules are removed, which is where
        // the changed limit of 70 is looked for below. The update and the removal share one write,
        // the second, and leave 97 rules.
        ChargeScheduleRule changed = manager.rules()[10];
        changed.chargeLimit = 70;
        ASSERT_TRUE(manager.updateRule(changed));
        manager.removeRules({0, 1, 2});
        scheduler.runUntilIdle();
        EXPECT_EQ(preferences->writes(ChargeScheduleManager::kDefaultsKey), 2);
        ASSERT_EQ(stored().size(), 97u);
        EXPECT_EQ(stored()[7].chargeLimit, 70);

        // The queue is not run after this removal, so its write is still pending when the block
        // ends. The destructor has to make it, leaving 96 rules after the third write.
        manager.removeRules({0});
    }
    EXPECT_EQ(preferences->writes(ChargeScheduleManager::kDefaultsKey), 3) << "the pending write, done as it went";
    EXPECT_EQ(stored().size(), 96u);
}

TEST_F(ScheduleManagerTest, RulesTravelAsTheSettingsRecordsJsonText) {
    manager().addRule(rule(1, {Mon}, 9, 17, 60));
    const auto text = manager().rulesJSON();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(contract::json::decodeArray<ChargeScheduleRule>(text->toUtf8())->front(), manager().rules()[0]);
    // Built without a zone and with its own empty preferences. An empty list is sent as "[]" and
    // not as a missing value.
    ChargeScheduleManager empty(scheduler_, std::make_shared<MemoryPreferences>());
    EXPECT_EQ(empty.rulesJSON(), QStringLiteral("[]"));
}

TEST_F(ScheduleManagerTest, WithoutATargetOnlyTheActiveRuleMoves) {
    // Built directly because manager() would attach the target. The fixture's target is not handed
    // over, so its list of writes must stay empty while the active rule is still worked out.
    manager_ = std::make_unique<ChargeScheduleManager>(scheduler_, preferences_, QTimeZone("Europe/Berlin"));
    manager_->addRule(rule(1, {Mon}, 8, 9, 60));
    manager_->startEvaluating();
    scheduler_.runUntilIdle();
    EXPECT_TRUE(manager_->activeRule().has_value());
    EXPECT_TRUE(target_->writes.empty());
    // Stopping clears the active rule even though its window, 8 to 9, has not ended.
    manager_->stopEvaluating();
    EXPECT_FALSE(manager_->activeRule().has_value());
}

// Without a fixed zone the rules follow the system's zone as it changes: the traveller who flies to
// New York has their 09:00 rule hold at 09:00 there, without a restart.
TEST_F(ScheduleManagerTest, RulesFollowTheSystemsZoneWhenItChanges) {
    // TZ belongs to the whole process, so the old value is put back at the end for the tests that
    // follow. The checks between use EXPECT and not ASSERT, which would return early and skip that
    // step.
    const QByteArray previous = qgetenv("TZ");
    // Needed besides the value, because qgetenv returns the same empty bytes for an unset variable
    // and an empty one.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    manager_ = std::make_unique<ChargeScheduleManager>(scheduler_, preferences_);
    manager_->setTarget(target_);
    manager_->addRule(rule(1, {Mon}, 9, 10, 60));
    manager_->startEvaluating();
    walkTo(1, 5, 9, 0);
    EXPECT_EQ(target_->limit, 60) << "09:00 in Berlin";
    walkTo(1, 5, 10, 0);
    EXPECT_FALSE(manager_->activeRule().has_value());

    // The machine is set to New York's zone: 14:30 in Berlin is 08:30 there, 15:00 is 09:00.
    qputenv("TZ", "America/New_York");
    // walkTo still takes Berlin times, as it names that zone itself and does not follow TZ. The
    // same manager goes on running: 14:30 in Berlin is 13:30 UTC and 08:30 in New York, half an
    // hour before the rule begins there.
    walkTo(1, 5, 14, 30);
    EXPECT_FALSE(manager_->activeRule().has_value()) << "08:30 in New York";
    walkTo(1, 5, 15, 0);
    EXPECT_TRUE(manager_->activeRule().has_value()) << "09:00 in New York";
    if (hadZone)
        qputenv("TZ", previous);
    else
        qunsetenv("TZ");
}

} // namespace
