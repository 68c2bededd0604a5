/*
 * Covers the dashboard's sidebar table, the way from a tag to a page, the update banner, and which
 * page models count as on screen. A tab chosen in the sidebar or sent by a notice becomes the
 * selected tag, and the tag decides the page; an unknown tag leads to the placeholder. Notices
 * reach the model through one shared object and take effect only between appeared() and
 * disappeared(). The sidebar's form outlives the model in the preferences, while the selected tab
 * starts over each time the dashboard appears.
 */
#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"

#include "platform/prefs/MemoryPreferences.h"
#include "platform/symbols/SymbolTable.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantMap>

#include <vector>

namespace {

TEST(DashboardSidebar, ListsTheTenPagesInThreeSections) {
    // Title and tag are separate: the entry titled Thresholds carries the tag Settings, and Health
    // Trends carries Health. Routing goes by the tag, so a title can change without touching the
    // pages.
    const struct {
        const char* section;
        const char* title;
        const char* icon;
        const char* tag;
    } expected[] = {
        {"Intelligence", "Overview", "chart.bar.fill", "Overview"},
        {"Intelligence", "Health Trends", "bolt.heart.fill", "Health"},
        {"Intelligence", "Thermal History", "thermometer", "Thermal"},
        {"Intelligence", "Ecosystem Sync", "iphone.radiowaves.left.and.right", "Ecosystem"},
        {"Tools", "Power Flow", "bolt.horizontal.fill", "PowerFlow"},
        {"Tools", "Calibration", "arrow.triangle.2.circlepath", "Calibration"},
        {"Tools", "Scheduler", "calendar.badge.clock", "Scheduler"},
        {"Tools", "Automation", "wand.and.stars", "Automation"},
        {"Settings", "Thresholds", "slider.horizontal.3", "Settings"},
        {"Settings", "Notifications", "bell.badge.fill", "Notifications"},
    };
    const auto& entries = dashboard::sidebarEntries();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].section, QString::fromUtf8(expected[i].section));
        EXPECT_EQ(entries[i].title, QString::fromUtf8(expected[i].title));
        EXPECT_EQ(entries[i].icon, QString::fromUtf8(expected[i].icon));
        EXPECT_EQ(entries[i].tag, QString::fromUtf8(expected[i].tag));
        // An icon name is only a string, so a misspelt one would show up here rather than as a gap
        // in the sidebar.
        EXPECT_TRUE(platform::symbols::glyph(entries[i].icon)) << expected[i].icon << " has no glyph";
        // Every entry opens a page of its own.
        EXPECT_NE(dashboard::pageFor(entries[i].tag), DashboardPage::none) << expected[i].tag;
    }
    // Index 8 is the ninth entry, Thresholds, which takes its colour from the theme.
    EXPECT_EQ(entries[8].color, KXTheme::instance().accent());
    // These symbols are not in the sidebar table, so the loop above does not cover them.
    for (const char* symbol : {"sidebar.left", "arrow.down.circle.fill", "xmark", "sun.max", "moon", "power"})
        EXPECT_TRUE(platform::symbols::glyph(QString::fromLatin1(symbol))) << symbol;
}

TEST(DashboardRouting, EachTagOpensItsPageAndAnythingElseThePlaceholder) {
    // The last five rows miss on purpose: no tag, a tag one letter short of Scheduler, a lowercase
    // first letter, a title in place of its tag, and an empty string. Tags are matched whole and
    // by case, and a miss gives none instead of falling back to the overview.
    const struct {
        std::optional<QString> tag;
        DashboardPage page;
    } cases[] = {
        {QStringLiteral("Overview"), DashboardPage::overview},
        {QStringLiteral("Health"), DashboardPage::health},
        {QStringLiteral("Thermal"), DashboardPage::thermal},
        {QStringLiteral("Settings"), DashboardPage::settings},
        {QStringLiteral("Notifications"), DashboardPage::notifications},
        {QStringLiteral("Ecosystem"), DashboardPage::ecosystem},
        {QStringLiteral("PowerFlow"), DashboardPage::powerFlow},
        {QStringLiteral("Calibration"), DashboardPage::calibration},
        {QStringLiteral("Scheduler"), DashboardPage::scheduler},
        {QStringLiteral("Automation"), DashboardPage::automation},
        {std::nullopt, DashboardPage::none},
        {QStringLiteral("Schedule"), DashboardPage::none},
        {QStringLiteral("overview"), DashboardPage::none},
        {QStringLiteral("Thresholds"), DashboardPage::none},
        {QString(), DashboardPage::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dashboard::pageFor(c.tag), c.page) << c.tag.value_or(QStringLiteral("<nil>")).toStdString();
}

TEST(DashboardNavigation, OnlyAStringTabSwitchesThePage) {
    // Only the type of the value is judged at this step. The string Nowhere passes although no
    // page has that tag, while the number 3 is refused and not turned into text. Whether a page
    // exists is settled later by pageFor.
    const struct {
        const char* name;
        QVariant userInfo;
        std::optional<QString> tab;
    } cases[] = {
        {"string", QVariantMap{{QStringLiteral("tab"), QStringLiteral("Scheduler")}}, QStringLiteral("Scheduler")},
        {"unknown string", QVariantMap{{QStringLiteral("tab"), QStringLiteral("Nowhere")}}, QStringLiteral("Nowhere")},
        {"number", QVariantMap{{QStringLiteral("tab"), 3}}, std::nullopt},
        {"no tab", QVariantMap{{QStringLiteral("page"), QStringLiteral("Health")}}, std::nullopt},
        {"no user info", QVariant(), std::nullopt},
        {"not a map", QVariant(QStringLiteral("Health")), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dashboard::navigateTab(c.userInfo), c.tab) << c.name;
}

TEST(DashboardBanner, OpensOnlyHttpsAddresses) {
    // An https scheme alone is not enough: the row with nothing after it is refused, just like a
    // missing or empty address.
    const struct {
        std::optional<QString> address;
        bool opens;
    } cases[] = {
        {QStringLiteral("https://downloads.brenmoralix.app/Brenmoralix-2.1.dmg"), true},
        {QStringLiteral("http://downloads.brenmoralix.app/Brenmoralix-2.1.dmg"), false},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("not a url at all"), false},
        {QStringLiteral("https://"), false},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dashboard::openableAddress(c.address).has_value(), c.opens)
            << c.address.value_or(QStringLiteral("<nil>")).toStdString();
}

// Gives a test a model with its own preferences and a list in place of a browser. The model comes
// last because it is built on the preferences and its callback writes to opened. That callback
// captures this, so the struct has to stay where it was built.
struct Dashboard {
    platform::MemoryPreferences preferences;
    std::vector<QUrl> opened;
    DashboardModel model{preferences, [this](const QUrl& url) { opened.push_back(url); }};
};

TEST(DashboardBanner, ShowsOnlyAnAvailableNamedVersion) {
    // The banner needs both the flag and a version, since its text names the version.
    const struct {
        const char* name;
        bool available;
        std::optional<QString> version;
        bool shown;
    } cases[] = {
        {"available", true, QStringLiteral("2.1"), true},
        {"available without a version", true, std::nullopt, false},
        {"not available", false, QStringLiteral("2.1"), false},
    };
    for (const auto& c : cases) {
        // A new dashboard for each case, so that no inputs carry over from the case before.
        Dashboard dashboard;
        dashboard.model.setInputs({c.available, c.version, std::nullopt, std::nullopt});
        EXPECT_EQ(dashboard.model.bannerVisible(), c.shown) << c.name;
    }
    Dashboard dashboard;
    // The inputs are the available flag, the version, the download address and the address of the
    // notes. The last is missing here, so the notes are not offered.
    dashboard.model.setInputs(
        {true, QStringLiteral("2.1.0-rc"), QStringLiteral("https://downloads.brenmoralix.app/b"), std::nullopt});
    EXPECT_EQ(dashboard.model.bannerText(), QStringLiteral("Brenmoralix 2.1.0-rc is available"));
    EXPECT_EQ(dashboard.model.bannerAccessibleName(), QStringLiteral("Brenmoralix 2.1.0-rc is available. Download."));
    EXPECT_FALSE(dashboard.model.bannerHasNotes());
    // Called although no notes are offered: it must do nothing, which the empty list confirms
    // before the download adds its address.
    dashboard.model.openNotes();
    EXPECT_TRUE(dashboard.opened.empty());
    dashboard.model.download();
    ASSERT_EQ(dashboard.opened.size(), 1u);
    EXPECT_EQ(dashboard.opened[0], QUrl(QStringLiteral("https://downloads.brenmoralix.app/b")));

    // The two addresses are judged separately: the http download opens nothing and the count stays
    // at 1, while the https notes raise it to 2.
    dashboard.model.setInputs({true, QStringLiteral("2.1"), QStringLiteral("http://downloads.brenmoralix.app/b"),
                               QStringLiteral("https://downloads.brenmoralix.app/notes")});
    EXPECT_TRUE(dashboard.model.bannerHasNotes());
    dashboard.model.download();
    EXPECT_EQ(dashboard.opened.size(), 1u) << "an http address opens nothing";
    dashboard.model.openNotes();
    ASSERT_EQ(dashboard.opened.size(), 2u);

    int dismissals = 0;
    // Dismissing is passed on as a signal, so whoever owns the update state can act on it.
    QObject::connect(&dashboard.model, &DashboardModel::dismissRequested, [&] { ++dismissals; });
    dashboard.model.dismissUpdate();
    EXPECT_EQ(dismissals, 1);
}

TEST(DashboardModelState, StartsOnTheOverviewAndFollowsTheSidebarAndNotices) {
    Dashboard dashboard;
    DashboardModel& model = dashboard.model;
    EXPECT_EQ(model.selectedTab(), QStringLiteral("Overview"));
    EXPECT_EQ(model.page(), DashboardPage::overview);

    // A notice while no dashboard is on screen changes nothing.
    NavigateNotice::instance().post(QVariantMap{{QStringLiteral("tab"), QStringLiteral("Health")}});
    EXPECT_EQ(model.page(), DashboardPage::overview);

    // From here on the model follows notices; the one posted before had no effect and is not
    // caught up on.
    model.appeared();
    int changes = 0;
    // Connected after appeared(), so the count leaves out the change that appearing announces. The
    // first selection brings it to 1 and the repeated one must leave it there.
    QObject::connect(&model, &PageViewModel::changed, [&] { ++changes; });
    model.select(QStringLiteral("Settings"));
    EXPECT_EQ(model.page(), DashboardPage::settings);
    model.select(QStringLiteral("Settings"));
    EXPECT_EQ(changes, 1) << "pressing the selected entry again changes nothing";

    NavigateNotice::instance().post(QVariantMap{{QStringLiteral("tab"), QStringLiteral("Scheduler")}});
    EXPECT_EQ(model.page(), DashboardPage::scheduler);
    // A number is no tab, so the notice is dropped and the scheduler page stays.
    NavigateNotice::instance().post(QVariantMap{{QStringLiteral("tab"), 7}});
    EXPECT_EQ(model.page(), DashboardPage::scheduler);
    // Schedule is a string and is therefore accepted as the selected tab, but it belongs to no
    // page. The page becomes none and the placeholder text takes its place.
    NavigateNotice::instance().post(QVariantMap{{QStringLiteral("tab"), QStringLiteral("Schedule")}});
    EXPECT_EQ(model.page(), DashboardPage::none);
    EXPECT_EQ(model.selectedTab(), QStringLiteral("Schedule"));
    EXPECT_EQ(model.placeholderText(), QStringLiteral("Select an item to view insights"));

    // A dashboard built again starts on the overview.
    model.disappeared();
    // The tab selected before closing was Schedule; appearing again replaces it with the overview.
    model.appeared();
    EXPECT_EQ(model.page(), DashboardPage::overview);
}

TEST(DashboardModelState, TheSidebarsFormIsKeptAcrossLaunches) {
    platform::MemoryPreferences preferences;
    {
        // The inner scope ends this model before the next one is built, so the collapsed form can
        // only come from the preferences. With nothing stored yet, the sidebar starts expanded.
        DashboardModel model(preferences, {});
        EXPECT_TRUE(model.sidebarExpanded());
        EXPECT_EQ(model.sidebarWidth(), 280);
        // The tooltip names what the button will do next, not the present form, so it says
        // Collapse while the sidebar is expanded.
        EXPECT_EQ(model.expandButtonTooltip(), QStringLiteral("Collapse Sidebar"));
        model.toggleSidebar();
        EXPECT_EQ(model.sidebarWidth(), 52);
        EXPECT_EQ(model.expandButtonTooltip(), QStringLiteral("Expand Sidebar"));
    }
    // The key is spelled out here, so renaming it in the model, which would lose the users' stored
    // choice, fails this line.
    EXPECT_EQ(preferences.boolValue(QStringLiteral("bx.sidebarExpanded")), false);
    DashboardModel relaunched(preferences, {});
    EXPECT_FALSE(relaunched.sidebarExpanded());
}

TEST(DashboardModelState, SectionsGroupTheEntriesForTheView) {
    Dashboard dashboard;
    const QVariantList sections = dashboard.model.sidebarSections();
    ASSERT_EQ(sections.size(), 3);
    // The counts add up to ten, one for each sidebar entry, so grouping neither drops nor repeats
    // any.
    const int counts[] = {4, 4, 2};
    const char* titles[] = {"Intelligence", "Tools", "Settings"};
    for (int i = 0; i < 3; ++i) {
        // The view gets each section as a map with a title and a list of items. These key names
        // are part of what it relies on.
        const QVariantMap section = sections[i].toMap();
        EXPECT_EQ(section.value(QStringLiteral("title")).toString(), QString::fromLatin1(titles[i]));
        EXPECT_EQ(section.value(QStringLiteral("items")).toList().size(), counts[i]);
    }
}

// The models of the page the user sees are on screen, every other page's are not, and a page that
// comes on screen is told so before the dashboard announces the switch that builds its view.
TEST(DashboardPagesOnScreen, OnlyTheShownPagesModelsAreOnScreenAndTheyHearItFirst) {
    platform::MemoryPreferences preferences;
    DashboardModel dashboard(preferences, {});
    PageViewModel overview, settings, ecosystem, fleet;
    // Two models share the ecosystem page, so one page can bring several models on screen
    // together. The tracker is declared after the dashboard and the models it is given, and so is
    // destroyed before them.
    DashboardPagesOnScreen pages(dashboard, {{DashboardPage::overview, &overview},
                                             {DashboardPage::settings, &settings},
                                             {DashboardPage::ecosystem, &ecosystem},
                                             {DashboardPage::ecosystem, &fleet}});
    // Reads the four flags in the fixed order overview, settings, ecosystem, fleet; the expected
    // rows below follow it.
    const auto onScreen = [&] {
        return std::vector<bool>{overview.isOnScreen(), settings.isOnScreen(), ecosystem.isOnScreen(),
                                 fleet.isOnScreen()};
    };
    EXPECT_EQ(onScreen(), (std::vector<bool>{false, false, false, false})) << "the dashboard is closed";

    std::vector<std::vector<bool>> seenAtChange;
    // Takes the snapshot while the signal is being delivered. Reading the flags after select()
    // would also pass if the models were told too late, after the view had been built.
    QObject::connect(&dashboard, &PageViewModel::changed, [&] { seenAtChange.push_back(onScreen()); });
    dashboard.appeared();
    dashboard.select(QStringLiteral("Settings"));
    dashboard.select(QStringLiteral("Ecosystem"));
    dashboard.select(QStringLiteral("NoSuchPage"));
    // One row for each change: appearing shows the overview, then come settings, then both
    // ecosystem models, then none for the unknown tag. In each row the page before is already off
    // screen, and four rows in all mean that each step announces itself once.
    EXPECT_EQ(seenAtChange, (std::vector<std::vector<bool>>{{true, false, false, false},
                                                            {false, true, false, false},
                                                            {false, false, true, true},
                                                            {false, false, false, false}}));

    // Leaves the unknown page first, so that closing has a shown page to take off screen.
    dashboard.select(QStringLiteral("Overview"));
    EXPECT_EQ(dashboard.shownPage(), DashboardPage::overview);
    dashboard.disappeared();
    // While the dashboard is closed shownPage is none, unlike page(), which already names the
    // overview before the dashboard has appeared.
    EXPECT_EQ(dashboard.shownPage(), DashboardPage::none);
    EXPECT_EQ(onScreen(), (std::vector<bool>{false, false, false, false}));
    // A selection while closed shows nothing.
    QSignalSpy shownChanged(&dashboard, &DashboardModel::shownPageChanged);
    dashboard.select(QStringLiteral("Settings"));
    EXPECT_EQ(shownChanged.count(), 0);
    EXPECT_FALSE(settings.isOnScreen());
}

} // namespace
