/*
 * Checks the launch sheets' models on their own, without QML or a window: the fixed texts they
 * offer and the signals their actions raise. The tests of actions write the signals into one list
 * as they arrive, so a comparison with that list checks their order and number as well as their
 * values. The connections are direct, so the list is complete as soon as the call returns.
 */
#include "Brenmoralix/shell/LaunchSheets.h"

#include "platform/symbols/SymbolTable.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

TEST(LaunchSheets, TheComparisonRowsReadAsTitleColonSubtitle) {
    const struct {
        const char* icon;
        const char* title;
    } expected[] = {
        {"laptopcomputer", "Control your other Macs from this one"},
        {"slider.horizontal.below.square.and.square.filled", "Sub-80% limits (50%, 60%, 70%, custom)"},
        {"chart.xyaxis.line", "Advanced analytics + degradation rate"},
        {"brain", "AI replacement prediction"},
        {"calendar.badge.checkmark", "Smart Context — auto full charge on travel days"},
    };
    const auto& rows = MacOS264BannerModel::rows();
    // Fatal, because the loop below runs over the rows and uses the same index on the expected
    // table.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].icon, QString::fromUtf8(expected[i].icon));
        EXPECT_EQ(rows[i].title, QString::fromUtf8(expected[i].title));
        // Built from the row's own title and subtitle, so this proves how they are joined, not
        // what the subtitle says.
        EXPECT_EQ(rows[i].accessibleName, rows[i].title + QStringLiteral(": ") + rows[i].subtitle);
        EXPECT_TRUE(platform::symbols::glyph(rows[i].icon)) << expected[i].icon << " has no glyph";
    }
    EXPECT_EQ(rows[2].subtitle,
              QStringLiteral("Track your battery health trend as −%/month and predict replacement date."));
    // These two symbols are in no row, so the loop above has not looked for their glyphs.
    for (const char* symbol : {"bolt.ring.closed", "gauge.with.dots.needle.100percent"})
        EXPECT_TRUE(platform::symbols::glyph(QString::fromLatin1(symbol))) << symbol;
}

TEST(LaunchSheets, TheTipStepsReadAsNumberedSentences) {
    const auto& steps = SystemLimitTipModel::steps();
    ASSERT_EQ(steps.size(), 3u);
    // What applies here: the desktop's power settings, not a Mac's menu bar.
    const QStringList titles{QStringLiteral("Open your power settings"),
                             QStringLiteral("Find the battery's charge limit"), QStringLiteral("Set it to 100%")};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Numbers count from 1 while the index counts from 0, so the step at index 2 is "Step 3"
        // in the spoken name below.
        EXPECT_EQ(steps[i].number, int(i) + 1);
        EXPECT_EQ(steps[i].title, titles[int(i)]);
    }
    EXPECT_EQ(steps[1].subtitle, QStringLiteral("Look for a charge limit or charge threshold in the battery section."));
    for (const SheetRow& step : steps)
        EXPECT_FALSE(step.subtitle.contains(QStringLiteral("menu bar"))) << step.subtitle.toStdString();
    // The spoken name joins number, title and subtitle as "Step 3: title. subtitle", with the full
    // stop added after the title.
    EXPECT_EQ(steps[2].accessibleName,
              QStringLiteral("Step 3: Set it to 100%. This lets Brenmoralix take full control. Your chosen "
                             "limit in the app will be enforced instead."));
}

TEST(LaunchSheets, TheBannerButtonRecordsFirstAndClosesSecond) {
    MacOS264BannerModel banner;
    QStringList events;
    QObject::connect(&banner, &MacOS264BannerModel::dismissed, [&] { events << QStringLiteral("dismissed"); });
    QObject::connect(&banner, &MacOS264BannerModel::closeRequested, [&] { events << QStringLiteral("closed"); });
    banner.confirm();
    // The order is part of the check: whoever listens to dismissed hears it before the sheet is
    // asked to close.
    EXPECT_EQ(events, (QStringList{QStringLiteral("dismissed"), QStringLiteral("closed")}));
}

TEST(LaunchSheets, SkipHandsBackTheCheckboxAndOpeningTheSettingsLeavesTheSheetOpen) {
    int opened = 0;
    SystemLimitTipModel tip([&] { ++opened; });
    QStringList events;
    QObject::connect(&tip, &SystemLimitTipModel::dismissed, [&](bool dontShowAgain) {
        events << (dontShowAgain ? QStringLiteral("dismissed(true)") : QStringLiteral("dismissed(false)"));
    });
    QObject::connect(&tip, &SystemLimitTipModel::closeRequested, [&] { events << QStringLiteral("closed"); });

    EXPECT_FALSE(tip.dontShowAgain());
    // Ticked before the settings are opened, to show that opening them neither raises a signal nor
    // loses the tick.
    tip.setDontShowAgain(true);
    tip.openSystemSettings();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(tip.dontShowAgain());

    // The box is still ticked from above, so the first case also shows that unticking it takes
    // effect before the second ticks it again.
    const struct {
        bool ticked;
        const char* handedBack;
    } cases[] = {{false, "dismissed(false)"}, {true, "dismissed(true)"}};
    for (const auto& c : cases) {
        // Both rounds use the same model, so the list is emptied to hold only the signals of this
        // skip: first the box's state, then the request to close.
        events.clear();
        tip.setDontShowAgain(c.ticked);
        tip.skip();
        EXPECT_EQ(events, (QStringList{QString::fromLatin1(c.handedBack), QStringLiteral("closed")}));
    }
}

} // namespace
