/*
 * Checks the schedule page's rules and its two editors without a window. Free functions are run
 * over tables of cases, while the models are fed through setInputs, open and the setters and
 * watched through their signals. The page model announces a change by signal, and the test plays
 * its owner by handing the resulting rule back through setInputs. Days run from 1 for Sunday to 7
 * for Saturday, so 2 to 6 are the weekdays, and an end hour of 24 means midnight at the day's end.
 */
#include "Brenmoralix/pages/control/SchedulePageModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

using Days = std::vector<qint64>;

// Each call makes a new id, so two rules with equal contents still count as two. The discharge
// target is left empty.
ChargeScheduleRule rule(const char* name, Days days, qint64 start, qint64 end, qint64 limit = 80, bool enabled = true) {
    return {QUuid::createUuid(), QString::fromUtf8(name), std::move(days), start, end, limit, std::nullopt, enabled};
}

TEST(ScheduleOverlaps, TheBannerAndMarksFollowTheRulesHoursAndDays) {
    // An overnight rule runs into the next day. With every day chosen, 22–6 and 5–8 meet from 5 to
    // 6 each morning, whichever day the night began on.
    const Days everyDay{1, 2, 3, 4, 5, 6, 7};
    const struct {
        const char* what;
        ChargeScheduleRule first;
        ChargeScheduleRule second;
        bool overlap;
    } cases[] = {
        {"9–17 with 16–18", rule("a", {2}, 9, 17), rule("b", {2}, 16, 18), true},
        {"9–17 with 17–18", rule("a", {2}, 9, 17), rule("b", {2}, 17, 18), false},
        {"no common day", rule("a", {2}, 9, 17), rule("b", {3}, 16, 18), false},
        {"one switched off", rule("a", {2}, 9, 17), rule("b", {2}, 16, 18, 80, false), false},
        {"22–6 with 5–8", rule("a", everyDay, 22, 6), rule("b", everyDay, 5, 8), true},
        {"22–6 with 6–8", rule("a", everyDay, 22, 6), rule("b", everyDay, 6, 8), false},
        {"a whole day with any hour", rule("a", {4}, 0, 24), rule("b", {4}, 13, 14), true},
    };
    // The end hour is not part of a rule: 9–17 and 17–18 only touch, while 9–17 and 16–18 share
    // the hour from 16. Rules must also share a day and both be switched on.
    for (const auto& c : cases) {
        const std::set<QUuid> marked = schedulePage::overlappingRules({c.first, c.second});
        // The result is a set of ids, so an overlapping pair gives both rules and any other pair
        // gives none.
        EXPECT_EQ(marked.size(), c.overlap ? 2u : 0u) << c.what;
    }
}

TEST(ScheduleRows, SubtitleHeaderAndTriggerDetail) {
    const ChargeScheduleRule night = rule("Night Mode", {1, 2, 3, 4, 5, 6, 7}, 23, 7, 50);
    EXPECT_EQ(schedulePage::ruleSubtitle(night), "Every day  ·  11 PM – 7 AM  ·  50%");
    EXPECT_EQ(schedulePage::headerLine(night), "Active rule: Night Mode — 50% limit");

    CalendarTriggerRule trigger;
    trigger.chargeLimit = 90;
    trigger.lookAheadHours = 6;
    const struct {
        QStringList keywords;
        const char* detail;
    } cases[] = {
        {{"a", "b", "c"}, "a, b, c · 90% · 6h ahead"},
        {{"a", "b", "c", "d"}, "a, b, c\u2026 · 90% · 6h ahead"},
        {{}, " · 90% · 6h ahead"},
    };
    // Three keywords are shown in full; a fourth is replaced by an ellipsis. With no keywords the
    // text starts at the separator. Only the keywords change between cases, so the 90% and 6h stay
    // fixed.
    for (const auto& c : cases) {
        trigger.keywords = c.keywords;
        EXPECT_EQ(schedulePage::triggerDetail(trigger), QString::fromUtf8(c.detail));
    }
    EXPECT_EQ(schedulePage::triggerDetail(CalendarTriggerRule::travel()),
              "flight, fly, airport\u2026 · 100% · 12h ahead");
}

TEST(SchedulePage, APresetTappedTwiceAddsOneRuleAndStaysHighlighted) {
    SchedulePageModel page;
    QSignalSpy added(&page, &SchedulePageModel::ruleAdded);
    page.applyPreset(QStringLiteral("Night Mode"));
    ASSERT_EQ(added.count(), 1);
    // Handing the announced rule back as an input is what lets the page see that the preset's rule
    // already exists when it is tapped again.
    ScheduleInputs in;
    in.rules = {added.at(0).at(0).value<ChargeScheduleRule>()};
    page.setInputs(in);
    page.applyPreset(QStringLiteral("Night Mode"));
    EXPECT_EQ(added.count(), 1);

    const ChargeScheduleRule& night = in.rules.front();
    EXPECT_EQ(night.name, "Night Mode");
    EXPECT_EQ(night.startHour, 23);
    EXPECT_EQ(night.endHour, 7);
    EXPECT_EQ(night.chargeLimit, 50);
    // Night Mode is the second preset in the list, hence position 1.
    EXPECT_TRUE(page.presets().at(1).toMap().value("applied").toBool());

    page.applyPreset(QStringLiteral("Storage"));
    ASSERT_EQ(added.count(), 2);
    const auto storage = added.at(1).at(0).value<ChargeScheduleRule>();
    // The preset is called Storage but its rule is Storage Routine, so the two names cannot be
    // used for each other.
    EXPECT_EQ(storage.name, "Storage Routine");
    // Hours 0 to 24 on seven days cover all 168 hours of the week; a rule that read 24 as 0 would
    // cover none.
    EXPECT_EQ(storage.weekHours().count(), 7u * 24u);
    // The Night Mode rule is still among the inputs, so the highlight follows the preset last
    // applied and not merely the presence of its rule.
    EXPECT_FALSE(page.presets().at(1).toMap().value("applied").toBool());
}

TEST(SchedulePage, RowsAreToggledAndDeletedByTheirId) {
    SchedulePageModel page;
    QSignalSpy removed(&page, &SchedulePageModel::ruleRemoved);
    QSignalSpy updated(&page, &SchedulePageModel::ruleUpdated);
    ScheduleInputs in;
    in.rules = {rule("one", {2}, 1, 2), rule("two", {2}, 3, 4, 80, false), rule("three", {2}, 5, 6)};
    page.setInputs(in);
    const QVariantList rows = page.rules();
    // Rows carry their id as text, and the page must turn it back into the rule's QUuid for the
    // signal.
    page.deleteRule(rows.at(1).toMap().value("id").toString());
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toUuid(), in.rules[1].id);
    // The position counts from zero; an id that is not in the list gives no position instead of a
    // number that could be used as an index.
    EXPECT_EQ(schedulePage::positionOf(in.rules, in.rules[2].id), std::optional<std::size_t>(2));
    EXPECT_EQ(schedulePage::positionOf(in.rules, QUuid::createUuid()), std::nullopt);

    // The inputs have not been replaced since the delete, so the page still knows the second rule
    // and can toggle it. Deleting only announced the removal.
    page.toggleRule(rows.at(1).toMap().value("id").toString());
    ASSERT_EQ(updated.count(), 1);
    // The signal carries the rule with its switch already flipped: it was off in the inputs.
    EXPECT_TRUE(updated.at(0).at(0).value<ChargeScheduleRule>().isEnabled);
}

// The built-in travel rule is listed first, on and fixed: its switch cannot be used and a toggle of
// it asks nothing of the manager.
TEST(SchedulePage, TheTravelRowIsListedFirstOnAndFixed) {
    SchedulePageModel page;
    ScheduleInputs in;
    in.calendarAccessGranted = true;
    page.setInputs(in);
    // The inputs hold no triggers, so this row comes from the page itself. The user's own triggers
    // come after it.
    const QVariantMap travel = page.triggers().at(0).toMap();
    EXPECT_EQ(travel.value("name").toString(), "Travel Day");
    EXPECT_TRUE(travel.value("enabled").toBool());
    EXPECT_FALSE(travel.value("switchable").toBool());
    QSignalSpy updated(&page, &SchedulePageModel::triggerUpdated);
    // Calling the method directly shows that the model itself refuses the toggle, and does not
    // rely on the switch being disabled.
    page.toggleTrigger(travel.value("id").toString());
    EXPECT_EQ(updated.count(), 0);
}

// The header says which automation holds the limit now, a calendar trigger winning over a rule; until
// the service holds its limit the page says it is being set, and shows no Active mark.
TEST(SchedulePage, TheHeaderSaysWhichOverrideIsInForceOnceTheServiceHoldsItsLimit) {
    const ChargeScheduleRule night = rule("Night Mode", {1, 2, 3, 4, 5, 6, 7}, 23, 7, 50);
    CalendarTriggerRule flights;
    flights.name = QStringLiteral("Flights");
    flights.chargeLimit = 100;
    // An empty applied limit means that none has been reported, which reads as still being set.
    // When a rule and a trigger are both active, the comparison uses the trigger's limit: 50
    // applied matches Night Mode, yet Flights wants 100, so the header says it is being set.
    const struct {
        bool rule, trigger;
        std::optional<double> applied;
        const char* header;
        bool inForce; // the green dot, and the trigger's Active mark
    } cases[] = {
        {true, false, 50, "Active rule: Night Mode — 50% limit", true},
        {true, false, 80, "Rule Night Mode is setting the limit to 50%…", false},
        {true, false, std::nullopt, "Rule Night Mode is setting the limit to 50%…", false},
        {true, true, 100, "Calendar trigger Flights holds the limit at 100% (over Night Mode)", true},
        {true, true, 50, "Calendar trigger Flights is setting the limit to 100%…", false},
        {false, true, 100, "Calendar trigger Flights holds the limit at 100%", true},
        {false, true, 75, "Calendar trigger Flights is setting the limit to 100%…", false},
        {false, false, 75, "Automatically apply charge limits on specific days and times.", false},
    };
    for (const auto& c : cases) {
        // A new page for each case keeps the previous inputs from affecting the result.
        SchedulePageModel page;
        ScheduleInputs in;
        in.calendarAccessGranted = true;
        if (c.rule)
            in.activeRule = night;
        if (c.trigger) {
            // The trigger goes in twice: the list gives it a row to carry the mark, and
            // activeTrigger says that it is the one in force.
            in.triggers = {flights};
            in.activeTrigger = flights;
        }
        in.appliedLimit = c.applied;
        page.setInputs(in);
        EXPECT_EQ(page.headerLine(), QString::fromUtf8(c.header));
        EXPECT_EQ(page.hasActiveRule() || page.hasActiveTrigger(), c.inForce) << c.header;
        if (c.trigger) {
            EXPECT_EQ(page.hasActiveTrigger(), c.inForce) << c.header;
            // Position 0 is the built-in travel row, so Flights is at 1.
            EXPECT_EQ(page.triggers().at(1).toMap().value("activeMark").toString().isEmpty(), !c.inForce) << c.header;
        }
    }
}

TEST(RuleEditor, TheTimeNoteAndSaveFollowTheHoursDaysAndDischarge) {
    // Saving needs at least one day and different start and end hours. The discharge target counts
    // only when discharge is on, and may equal the limit but not exceed it: 60 with a limit of 60
    // can be saved, 60 with 50 cannot. In the whole-day case the same 60 over 50 is accepted
    // because discharge is off.
    const struct {
        const char* what;
        std::set<qint64> days;
        qint64 start, end, limit;
        bool discharge;
        qint64 target;
        const char* note;
        bool canSave;
    } cases[] = {
        {"a day window", {2}, 9, 17, 80, false, 60, "", true},
        {"overnight", {2}, 22, 6, 80, false, 60, "Overnight rule — active from 10 PM to 6 AM next day.", true},
        {"until midnight", {2}, 9, 24, 80, false, 60, "Overnight rule — active from 9 AM to 12 AM next day.", true},
        {"same hour", {2}, 9, 9, 80, false, 60, "Start and end time cannot be the same.", false},
        {"the whole day", {2}, 0, 24, 50, false, 60, "Active all day, from 12 AM to 12 AM the next day.", true},
        {"no days", {}, 9, 17, 80, false, 60, "", false},
        {"discharge below the limit", {2}, 9, 17, 80, true, 60, "", true},
        {"discharge at the limit", {2}, 9, 17, 60, true, 60, "", true},
        {"discharge above the limit", {2}, 9, 17, 50, true, 60, "", false},
    };
    for (const auto& c : cases) {
        ruleEditor::Fields fields;
        fields.days = c.days;
        fields.startHour = c.start;
        fields.endHour = c.end;
        fields.chargeLimit = c.limit;
        fields.enableDischarge = c.discharge;
        fields.dischargeTarget = c.target;
        // The note speaks only of the hours. Missing days and a discharge target above the limit
        // block saving with no note here.
        EXPECT_EQ(ruleEditor::timeNote(fields).text, QString::fromUtf8(c.note)) << c.what;
        EXPECT_EQ(ruleEditor::canSave(fields), c.canSave) << c.what;
    }
}

TEST(RuleEditor, SavesANewRuleUnderItsDefaultNameAndAnEditedOneWithItsIdAndSwitch) {
    RuleEditorModel editor;
    QSignalSpy saved(&editor, &RuleEditorModel::saved);
    // Opening without a rule starts a new one from the defaults, weekdays at 80%, which also
    // supply its name.
    editor.open(std::nullopt);
    editor.save();
    ASSERT_EQ(saved.count(), 1);
    auto made = saved.at(0).at(0).value<ChargeScheduleRule>();
    EXPECT_EQ(made.name, "Weekdays 80%");
    EXPECT_EQ(made.daysOfWeek, (Days{2, 3, 4, 5, 6}));
    EXPECT_EQ(made.dischargeTarget, std::nullopt);
    EXPECT_TRUE(made.isEnabled);
    // The second argument tells a new rule from an edited one: true here, false for the storage
    // rule below.
    EXPECT_TRUE(saved.at(0).at(1).toBool());
    EXPECT_FALSE(editor.isOpen());

    editor.open(std::nullopt);
    // Opening again brings back the default weekdays, so this first loop clears all five and the
    // next one turns on only Monday, Wednesday and Friday.
    for (const int day : {2, 3, 4, 5, 6})
        editor.toggleDay(day);
    for (const int day : {2, 4, 6})
        editor.toggleDay(day);
    // The fraction is cut off, not rounded: 65.7 becomes 65.
    editor.setChargeLimit(65.7);
    editor.save();
    EXPECT_EQ(saved.at(1).at(0).value<ChargeScheduleRule>().name, "Mon, Wed, Fri 65%");

    // The application's own whole-day storage rule, switched off, with a discharge target.
    ChargeScheduleRule storage = rule("Storage Routine", {1, 2, 3, 4, 5, 6, 7}, 0, 24, 50, false);
    // 45 lies below the rule's limit of 50, so the opened rule can be saved as it is. Having a
    // target at all is what turns the discharge switch on.
    storage.dischargeTarget = 45;
    editor.open(storage);
    EXPECT_TRUE(editor.canSave());
    EXPECT_TRUE(editor.enableDischarge());
    EXPECT_EQ(editor.dischargeTarget(), 45);
    // With discharge off the saved rule must have no target, even though the editor was opened
    // with 45.
    editor.setEnableDischarge(false);
    editor.save();
    made = saved.at(2).at(0).value<ChargeScheduleRule>();
    // The id and the off switch come through the edit; a new id would make this a different rule.
    EXPECT_EQ(made.id, storage.id);
    EXPECT_FALSE(made.isEnabled);
    EXPECT_EQ(made.dischargeTarget, std::nullopt);
    EXPECT_FALSE(saved.at(2).at(1).toBool());
}

TEST(TriggerEditor, KeywordsAreSplitTrimmedAndLowerCased) {
    // Text is cut at commas, then each piece is trimmed of blanks and tabs, and empty pieces are
    // dropped. So " Flight , , AIRPORT,, gate" gives three keywords in their typed order, and
    // commas alone give none.
    const struct {
        const char* text;
        QStringList keywords;
    } cases[] = {
        {" Flight , , AIRPORT,, gate", {"flight", "airport", "gate"}},
        {"a, b", {"a", "b"}},
        {"\tboarding\t,  Gate  ", {"boarding", "gate"}},
        {", ,  ,", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(triggerEditor::splitKeywords(QString::fromUtf8(c.text)), c.keywords) << c.text;
}

TEST(TriggerEditor, CommasAloneAreRefusedAndAnEditKeepsTheSwitch) {
    TriggerEditorModel editor;
    QSignalSpy saved(&editor, &TriggerEditorModel::saved);
    editor.open(std::nullopt);
    EXPECT_FALSE(editor.canSave());
    EXPECT_TRUE(editor.keywordsProblem().isEmpty()); // nothing typed yet
    // The text is no longer empty but still yields no keyword, so this time the editor gives a
    // reason as well as refusing.
    editor.setKeywordsText(QStringLiteral(" , ,"));
    EXPECT_FALSE(editor.canSave());
    EXPECT_FALSE(editor.keywordsProblem().isEmpty());
    // Saving checks the fields again by itself, so a call that bypasses the button announces
    // nothing.
    editor.save();
    EXPECT_EQ(saved.count(), 0);

    CalendarTriggerRule off;
    off.id = QUuid::createUuid();
    off.name = QStringLiteral("Trips");
    off.keywords = {QStringLiteral("a"), QStringLiteral("b")};
    off.isEnabled = false;
    editor.open(off);
    // Keywords are joined with a comma and a space, which the splitting undoes, so opening and
    // saving leaves them unchanged.
    EXPECT_EQ(editor.keywordsText(), "a, b");
    editor.save();
    ASSERT_EQ(saved.count(), 1);
    const auto made = saved.at(0).at(0).value<CalendarTriggerRule>();
    EXPECT_EQ(made.id, off.id);
    EXPECT_FALSE(made.isEnabled);
    EXPECT_FALSE(made.isBuiltIn);

    editor.open(std::nullopt);
    editor.setKeywordsText(QStringLiteral("gate"));
    editor.save();
    // No name was typed, so the trigger gets this default one; a keyword alone is enough to save.
    EXPECT_EQ(saved.at(1).at(0).value<CalendarTriggerRule>().name, "Custom Trigger");
}

} // namespace
