/*
 * Checks how keywords in calendar events switch a charge limit override on and off, from matching
 * a single word up to periodic detection. Events go into an in-memory store, rules go into the
 * manager, and each check publishes a limit or an empty value through a callback that the fixture
 * records. Time comes from a manual scheduler, so a test decides how far ahead an event lies and
 * when a detection tick runs. Dropping the manager and asking for it again acts as a relaunch over
 * the same preferences and store.
 */
#include "core/model/CalendarContextManager.h"
#include "platform/calendar/MemoryEventStore.h"
#include "tests/core/automation/AutomationFixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace automation;
using platform::ManualScheduler;
using platform::MemoryPreferences;
using platform::calendar::AuthorizationStatus;
using platform::calendar::Event;
using platform::calendar::MemoryEventStore;

// The last value, isBuiltIn, is false because the manager refuses to add built-in rules.
CalendarTriggerRule trigger(int n, QStringList keywords, qint64 limit, qint64 lookAhead, bool enabled = true) {
    return CalendarTriggerRule{
        uuid(n), QStringLiteral("trigger %1").arg(n), std::move(keywords), limit, lookAhead, enabled, false};
}

// A null id leaves the identifier unset, which is how a test gets an event that needs a generated
// one. The event lasts one hour, so one that started half an hour ago is still running.
Event event(const char* id, const char* title, WallTime start, const char* location = nullptr) {
    Event e;
    if (id)
        e.identifier = QString::fromLatin1(id);
    e.calendarIdentifier = QStringLiteral("work");
    e.title = QString::fromUtf8(title);
    if (location)
        e.location = QString::fromUtf8(location);
    e.start = start;
    e.end = start + hours(1);
    return e;
}

// The table fixes where a word ends and which plurals count. "flight" finds "Flights" and "fly"
// finds "flies", but "gate" does not find "GATEWAY" or "Investigate", where it is part of a longer
// word. "Gates and gateways" matches through its first word alone. Spaces around a keyword are
// ignored, a hyphen ends a word, and an empty keyword matches nothing. In a keyword of two words
// the first gets no plural, so "flight to" misses "Flights to".
TEST(CalendarTriggerRuleTest, KeywordsMatchWholeWordsAndTheirPluralsWithoutRegardToCase) {
    struct Case {
        const char* keyword;
        const char* text;
        bool match;
    } cases[] = {
        {"gate", "Meet at gate B12", true},
        {"gate", "Investigate the logs", false},
        {"Gate", "GATEWAY REVIEW", false},
        {"gate ", "gate", true},
        {"fly", "Fly to Rome", true},
        {"fly", "Butterfly garden", false},
        {"flight", "Flight to Lisbon", true},
        {"flight", "Flights to Rome", true},
        {"trip", "Business trips review", true},
        {"hotel", "Hotels in Oslo", true},
        {"conference", "Conferences 2027", true},
        {"fly", "Who flies first?", true},
        {"holiday", "Holidays", true},
        {"flight", "Flightless birds", false},
        {"gate", "Gates and gateways", true},
        {"flight to", "Flights to Lisbon", false},
        {"terminal", "Trip Airport Terminal 2", true},
        {"flight to", "FLIGHT TO LISBON", true},
        {"hotel", "hotel-check-in", true},
        {"", "anything", false},
        {"trip", "Trip", true},
        {"café", "Café Müller", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(containsWholeWord(QString::fromUtf8(c.text), QString::fromUtf8(c.keyword)), c.match)
            << c.keyword << " in " << c.text;
}

TEST(CalendarTriggerRuleTest, JsonFormRefusesLimitsOutOfRange) {
    const CalendarTriggerRule rule = trigger(3, {QStringLiteral("flight")}, 90, 6);
    const QByteArray text = *contract::json::encode(rule);
    EXPECT_EQ(contract::json::decode<CalendarTriggerRule>(text), rule);
    // The replacement relies on the encoder writing no space after the colon. If that form
    // changed, the text would stay valid, decoding would succeed and this check would fail.
    EXPECT_FALSE(contract::json::decode<CalendarTriggerRule>(
        QByteArray(text).replace("\"chargeLimit\":90", "\"chargeLimit\":10")));
    // isBuiltIn is a required field: a rule without it is refused and not taken as a custom one.
    EXPECT_FALSE(contract::json::decode<CalendarTriggerRule>(QByteArray(text).replace(",\"isBuiltIn\":false", "")));
    EXPECT_EQ(CalendarTriggerRule::travel().name, QStringLiteral("Travel Day"));
    EXPECT_TRUE(CalendarTriggerRule::travel().isBuiltIn);
}

// The manager is declared last, so it is destroyed first, while the scheduler it uses and the list
// its callback appends to still exist. Keep that order when adding members.
class CalendarManagerTest : public ::testing::Test {
protected:
    CalendarManagerTest()
        : preferences_(std::make_shared<MemoryPreferences>()), store_(std::make_shared<MemoryEventStore>()) {}

    // The manager is built at the first call, so a test can change the store or the preferences
    // before it exists. After a reset, the next call builds a new one from whatever the members
    // hold then.
    CalendarContextManager& manager() {
        if (!manager_)
            manager_ = std::make_unique<CalendarContextManager>(
                scheduler_, preferences_, store_, [this](std::optional<double> limit) { published_.push_back(limit); });
        return *manager_;
    }
    WallTime now() const { return scheduler_.wallNow(); }

    ManualScheduler scheduler_;
    std::shared_ptr<MemoryPreferences> preferences_;
    std::shared_ptr<MemoryEventStore> store_;
    std::vector<std::optional<double>> published_;
    std::unique_ptr<CalendarContextManager> manager_;
};

TEST_F(CalendarManagerTest, LookAheadWindowsDecideWhichEventsCount) {
    // The window is in hours, and an event counts if it starts within it or is still running. With
    // a window of 2, a start in 1.9 hours is found and one in 2.5 hours is not. The event that
    // began 0.5 hours ago is found because it has half an hour left.
    struct Case {
        qint64 lookAhead;
        double startsInHours;
        bool detected;
    } cases[] = {
        {2, 1.5, true}, {2, 1.9, true},  {2, 2.5, false}, {6, 3, true},      {6, 8, false},
        {12, 11, true}, {12, 13, false}, {24, 23, true},  {24, 24.5, false}, {2, -0.5, true},
    };
    for (const Case& c : cases) {
        // The old manager goes before the preferences are replaced, so the next one starts without
        // the previous case's rule. Otherwise a rule with a 24 hour window could detect the event
        // of a 2 hour case.
        manager_.reset();
        preferences_ = std::make_shared<MemoryPreferences>();
        store_->setEvents({event("lisbon", "Flight to Lisbon",
                                 now() + duration_cast<seconds>(duration<double>(c.startsInHours * 3600)))});
        manager().addTriggerRule(trigger(1, {QStringLiteral("flight")}, 90, c.lookAhead));
        // Clearing here means the entry read below was published by checkNow. It has to publish in
        // the undetected cases too, since back() needs an entry.
        published_.clear();
        EXPECT_EQ(manager().checkNow(), c.detected) << c.lookAhead << " h, event in " << c.startsInHours << " h";
        EXPECT_EQ(published_.back(), c.detected ? std::optional<double>(90) : std::nullopt);
    }
}

// Rule order decides before event order: the trip starts an hour earlier and matches rule 2, yet
// rule 1 wins through the later offsite event. Both matches come from the location, as neither
// title holds a keyword.
TEST_F(CalendarManagerTest, TheFirstMatchingRuleWinsAndClaimedEventsAreLeftToTheTravelPlan) {
    store_->setEvents({event("trip", "Trip", now() + hours(3), "Airport Terminal 2"),
                       event("offsite", "Offsite", now() + hours(4), "Hotel Aurora")});
    manager().addTriggerRule(trigger(1, {QStringLiteral("hotel")}, 70, 6));
    manager().addTriggerRule(trigger(2, {QStringLiteral("terminal")}, 95, 6));
    EXPECT_TRUE(manager().checkNow());
    EXPECT_EQ(manager().activeCalendarRule()->id, uuid(1));
    // The identifiers passed in are those of claimed events. Without the offsite event rule 1 has
    // nothing to match, so the trip and rule 2 come next.
    EXPECT_TRUE(manager().checkNow({QStringLiteral("offsite")}));
    EXPECT_EQ(manager().activeCalendarRule()->id, uuid(2)) << "the claimed event is left alone";
    EXPECT_FALSE(manager().checkNow({QStringLiteral("offsite"), QStringLiteral("trip")}));
    EXPECT_EQ(published_.back(), std::nullopt);
    EXPECT_EQ(manager().harvestCandidates(48)->candidates.size(), 2u)
        << "the harvest lists claimed events all the same";
}

// A check that could not look at the calendar returns false like one that found nothing, but it
// publishes nothing and leaves the active rule in place. A brief read failure would otherwise drop
// the limit while the event is still ahead.
TEST_F(CalendarManagerTest, WithoutAccessOrWhenTheCalendarCannotBeReadTheOverrideStays) {
    store_->setEvents({event("a", "Flight", now() + hours(1))});
    manager().addTriggerRule(trigger(1, {QStringLiteral("flight")}, 100, 6));
    ASSERT_TRUE(manager().checkNow());
    // Counted after the successful check, so the comparison below covers both the failed read and
    // the denied access.
    const std::size_t publications = published_.size();

    store_->setReadable(false);
    EXPECT_FALSE(manager().checkNow());
    EXPECT_FALSE(manager().harvestCandidates(48).has_value()) << "a failed read is not an empty calendar";
    store_->setReadable(true);
    store_->setAuthorizationStatus(AuthorizationStatus::denied);
    EXPECT_FALSE(manager().checkNow());
    EXPECT_FALSE(manager().harvestCandidates(48).has_value());
    EXPECT_EQ(published_.size(), publications);
    EXPECT_TRUE(manager().activeCalendarRule().has_value());

    store_->setAuthorizationStatus(AuthorizationStatus::fullAccess);
    store_->setEvents({});
    // An empty optional means the calendar was not read; an empty list with complete set means it
    // was read and holds nothing. A caller that mixed them up would take unread events for deleted
    // ones.
    ASSERT_TRUE(manager().harvestCandidates(48).has_value());
    EXPECT_TRUE(manager().harvestCandidates(48)->candidates.empty()) << "read, and empty";
    EXPECT_TRUE(manager().harvestCandidates(48)->complete);
    store_->setFilesNotRead(1);
    EXPECT_FALSE(manager().harvestCandidates(48)->complete) << "a file that was not read is not a deleted event";
}

TEST_F(CalendarManagerTest, NoEnabledRuleClearsTheOverrideWithoutReadingTheCalendar) {
    manager().addTriggerRule(trigger(1, {QStringLiteral("flight")}, 100, 6, false));
    // Taken after the rule was added, so the comparison covers the check alone.
    const int reads = store_->readCount();
    EXPECT_FALSE(manager().checkNow());
    EXPECT_EQ(store_->readCount(), reads);
    EXPECT_EQ(published_.back(), std::nullopt);
}

// Travel days are the travel planning's: the built-in rule is never detected, even with a travel
// event ahead and no custom rule, and never stored.
TEST_F(CalendarManagerTest, TheTravelDayRuleIsNeverDetected) {
    store_->setEvents({event("a", "Flight to Lisbon", now() + hours(2)), event("b", "Vacation", now() + hours(10))});
    EXPECT_FALSE(manager().checkNow());
    EXPECT_FALSE(manager().activeCalendarRule().has_value());
    EXPECT_EQ(published_.back(), std::nullopt);
    // Adding the built-in rule is refused with false, and the list stays empty.
    EXPECT_FALSE(manager().addTriggerRule(CalendarTriggerRule::travel()));
    EXPECT_TRUE(manager().triggerRules().empty());
}

// The event lies 2 h 59 min ahead at launch, 2 h 29 min after one tick and 1 h 59 min after two,
// so the second tick is the first to find it within the rule's 2 hours. The minute taken off keeps
// that tick clear of the exact edge of the window.
TEST_F(CalendarManagerTest, DetectionRunsEvery1800SecondsAndResumesAtLaunchWhenAccessWasGranted) {
    manager().addTriggerRule(trigger(1, {QStringLiteral("flight")}, 100, 2));
    store_->setEvents({event("a", "Flight", now() + hours(3) - minutes(1))});
    // The rule was added through the manager dropped here, so detecting the flight later also
    // shows that rules are read back from the preferences.
    manager_.reset();
    manager().resumeDetectionIfAuthorized();
    EXPECT_TRUE(manager().isDetecting());
    EXPECT_TRUE(manager().calendarAccessGranted());
    EXPECT_FALSE(manager().activeCalendarRule().has_value());
    scheduler_.advance(seconds(1800));
    EXPECT_FALSE(manager().activeCalendarRule().has_value()) << "2.5 h ahead";
    scheduler_.advance(seconds(1800));
    EXPECT_TRUE(manager().activeCalendarRule().has_value()) << "the flight came within 2 h";
    // Stopping also ends the override: the active rule is cleared and an empty limit published,
    // since no later tick would do it.
    manager().stopPeriodicDetection();
    EXPECT_FALSE(manager().activeCalendarRule().has_value());
    EXPECT_EQ(published_.back(), std::nullopt);

    store_->setAuthorizationStatus(AuthorizationStatus::notDetermined);
    manager_.reset();
    manager().resumeDetectionIfAuthorized();
    EXPECT_FALSE(manager().isDetecting());
}

TEST_F(CalendarManagerTest, AccessRequestsStartDetectionOnAGrantOnly) {
    store_->setAuthorizationStatus(AuthorizationStatus::notDetermined);
    std::optional<bool> answer;
    manager().requestAccess([&](bool granted) { answer = granted; });
    // The answer arrives through the scheduler and not inside requestAccess, so the queue has to
    // run before it can be checked. Running it until idle does not move the clock.
    scheduler_.runUntilIdle();
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(manager().calendarAccessGranted());
    EXPECT_TRUE(manager().isDetecting());

    manager_.reset();
    store_->setAuthorizationStatus(AuthorizationStatus::denied);
    manager().requestAccess([&](bool granted) { answer = granted; });
    scheduler_.runUntilIdle();
    // The answer was true from the first request, so false here shows that the callback ran again
    // on a denial.
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(manager().isDetecting());

    manager_.reset();
    store_->setAuthorizationStatus(AuthorizationStatus::notDetermined);
    store_->setRequestError(QStringLiteral("no prompt"));
    LogCapture log;
    manager().requestAccess([&](bool granted) { answer = granted; });
    scheduler_.runUntilIdle();
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(log.contains(QStringLiteral("access request failed — no prompt")));
}

// Both events have the same title, so a generated identifier cannot rest on the title alone: the
// two must differ from each other, yet come out the same at the second harvest. One that changed
// between harvests would make a known event look new.
TEST_F(CalendarManagerTest, AnEventWithoutAnIdentifierKeepsTheSameOneAtEveryHarvest) {
    store_->setEvents({event(nullptr, "Flight", now() + hours(5)), event(nullptr, "Flight", now() + hours(6))});
    const auto first = manager().harvestCandidates(48)->candidates;
    const auto second = manager().harvestCandidates(48)->candidates;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].eventIdentifier, second[0].eventIdentifier);
    EXPECT_NE(first[0].eventIdentifier, first[1].eventIdentifier);
    EXPECT_TRUE(first[0].eventIdentifier.startsWith(QStringLiteral("generated-")));
    EXPECT_EQ(first[0].title, QStringLiteral("Flight"));
}

// Rules come in from other devices' commands: their number and size are bounded, so that a peer
// cannot fill the preferences with them.
TEST_F(CalendarManagerTest, ImportedRulesAreBoundedInNumberAndSize) {
    // 44 batches of 250 offer 11000 rules with distinct ids from 1000 to 11999. They go in batches
    // because a single text is limited in size as well, and one with all of them would be refused
    // whole.
    for (int batch = 0; batch < 44; ++batch) {
        std::vector<CalendarTriggerRule> rules;
        for (int n = 0; n < 250; ++n)
            rules.push_back(trigger(1000 + batch * 250 + n, {QStringLiteral("k")}, 80, 6));
        manager().importRulesFromJSON(QString::fromUtf8(*contract::json::encodeArray(rules)));
    }
    EXPECT_EQ(manager().triggerRules().size(), std::size_t(CalendarContextManager::kMaximumTriggerRules));
    // A rule already kept is still replaced when the rules are full.
    CalendarTriggerRule changed = manager().triggerRules().back();
    changed.chargeLimit = 60;
    EXPECT_TRUE(manager().importRulesFromJSON(
        QString::fromUtf8(*contract::json::encodeArray(std::vector<CalendarTriggerRule>{changed}))));
    EXPECT_EQ(manager().triggerRules().back().chargeLimit, 60);

    // Freeing one place first makes sure the next rule is left out for its size and not because
    // the list is full.
    manager().removeTriggerRules({0});
    const CalendarTriggerRule huge = trigger(7, {QString(8 * 1024, u'k')}, 80, 6);
    // The import reports success although it kept nothing: true means the text was accepted as a
    // list, not that its rules were added.
    EXPECT_TRUE(manager().importRulesFromJSON(
        QString::fromUtf8(*contract::json::encodeArray(std::vector<CalendarTriggerRule>{huge}))));
    EXPECT_EQ(manager().triggerRules().size(), std::size_t(CalendarContextManager::kMaximumTriggerRules - 1))
        << "a rule larger than any a user writes is left out";
    // Blanks before an empty list are valid JSON, so only the length can be the reason for the
    // refusal.
    EXPECT_FALSE(manager().importRulesFromJSON(QString(600 * 1024, u' ') + QStringLiteral("[]")))
        << "a text larger than the rules it may hold";
}

TEST_F(CalendarManagerTest, ImportMergesByIdAndLeavesOutBadAndBuiltInRules) {
    manager().addTriggerRule(trigger(1, {QStringLiteral("a")}, 80, 6));
    manager().addTriggerRule(trigger(2, {QStringLiteral("b")}, 80, 6));
    CalendarTriggerRule changed = trigger(1, {QStringLiteral("changed")}, 60, 12);
    CalendarTriggerRule builtIn = CalendarTriggerRule::travel();
    const QByteArray tooLow = *contract::json::encode(trigger(4, {QStringLiteral("x")}, 80, 6));
    // The closing bracket is cut off so that a fourth element, its limit edited down to 5, can be
    // added by hand. The list then holds a changed rule, a new one, a built-in one and one out of
    // range.
    const QString text =
        QString::fromUtf8(*contract::json::encodeArray(std::vector<CalendarTriggerRule>{
                              changed, trigger(3, {QStringLiteral("c")}, 90, 2), builtIn}))
            .chopped(1) +
        u',' + QString::fromUtf8(QByteArray(tooLow).replace("\"chargeLimit\":80", "\"chargeLimit\":5")) + u']';
    // Bad elements are left out one by one without failing the import, so the two good ones still
    // take effect.
    EXPECT_TRUE(manager().importRulesFromJSON(text));
    ASSERT_EQ(manager().triggerRules().size(), 3u);
    EXPECT_EQ(manager().triggerRules()[0], changed) << "replaced in place";
    EXPECT_EQ(manager().triggerRules()[1].id, uuid(2)) << "kept";
    EXPECT_EQ(manager().triggerRules()[2].id, uuid(3)) << "appended";
    EXPECT_FALSE(manager().importRulesFromJSON(QStringLiteral("not json")));

    const QString exported = manager().exportCustomRulesJSON();
    manager_.reset();
    EXPECT_EQ(manager().triggerRules().size(), 3u) << "stored";
    EXPECT_EQ(manager().exportCustomRulesJSON(), exported);
    // The indices are positions in the list before the call. Removing them one after another from
    // the front would shift the rest and leave a rule behind.
    manager().removeTriggerRules({0, 1, 2});
    EXPECT_EQ(manager().exportCustomRulesJSON(), QStringLiteral("[]"));
    EXPECT_FALSE(manager().addTriggerRule(CalendarTriggerRule::travel()));
}

TEST_F(CalendarManagerTest, UpcomingMatchesListEachEventOnceByStart) {
    Event untitled = event("u", "", now() + hours(2));
    // With no title the event can match through its location alone, and the list shows "Event" in
    // place of the missing title.
    untitled.title.reset();
    untitled.location = QStringLiteral("Gate 4");
    // The events are stored out of order, starting in 20, 1 and 2 hours, and are expected back as
    // 1, 2 and 20.
    store_->setEvents({event("late", "Flight home", now() + hours(20)),
                       event("early", "Hotel check-in", now() + hours(1)), untitled});
    manager().addTriggerRule(trigger(1, {QStringLiteral("flight"), QStringLiteral("gate")}, 100, 24));
    manager().addTriggerRule(trigger(2, {QStringLiteral("hotel"), QStringLiteral("flight")}, 90, 24));
    const auto matches = manager().scanUpcomingMatches(24);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].eventTitle, QStringLiteral("Hotel check-in"));
    EXPECT_EQ(matches[0].rule.id, uuid(2));
    EXPECT_EQ(matches[1].eventTitle, QStringLiteral("Event"));
    EXPECT_EQ(matches[2].rule.id, uuid(1)) << "matched by both, listed under the earlier rule";
}

} // namespace
