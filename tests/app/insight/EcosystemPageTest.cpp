#include "Brenmoralix/pages/insight/AccountPageModel.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"
#include "Brenmoralix/pages/insight/FleetGridModel.h"
#include "tests/app/RowChanges.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace {

using SyncState = CloudSyncStatus::State;

const QString kThisMac = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
const QString kStudio = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000002");
const QString kAir = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000003");
const QString kPhone = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000004");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

SharedBatteryState device(std::optional<QString> id, std::optional<QString> name, double percentage,
                          std::optional<QString> group = std::nullopt,
                          std::optional<QString> platform = QStringLiteral("macOS")) {
    SharedBatteryState state;
    state.deviceID = std::move(id);
    state.deviceName = std::move(name);
    state.percentage = percentage;
    state.fleetGroup = std::move(group);
    state.platform = std::move(platform);
    return state;
}

// The status card's label, detail, symbol and colour for each state of the sync.
TEST(EcosystemRules, TheStatusShowsWhatTheSyncDoes) {
    const struct {
        CloudSyncStatus sync;
        const char* text;
        const char* detail;
        const char* symbol;
        const char* tone;
    } cases[] = {
        {{SyncState::active, {}}, "CloudKit Active", "", "icloud.fill", "blue"},
        // A reason left over from an earlier failure is not shown once the sync works.
        {{SyncState::active, QStringLiteral("old")}, "CloudKit Active", "", "icloud.fill", "blue"},
        {{SyncState::failing, QStringLiteral("not allowed")},
         "CloudKit Sync Failing",
         "not allowed",
         "exclamationmark.icloud.fill",
         "orange"},
        {{SyncState::off, QStringLiteral("No cloud database is set up.")},
         "CloudKit Sync Off",
         "No cloud database is set up.",
         "icloud.slash",
         "secondary"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ecosystem::statusText(c.sync), QString::fromUtf8(c.text));
        EXPECT_EQ(ecosystem::statusDetail(c.sync), QString::fromUtf8(c.detail)) << c.text;
        EXPECT_EQ(ecosystem::statusSymbol(c.sync), QString::fromUtf8(c.symbol));
        EXPECT_EQ(ecosystem::statusTone(c.sync), QString::fromUtf8(c.tone));
    }
}

class EcosystemPageModelTest : public testing::Test {
protected:
    void signIn(bool on) {
        EcosystemInputs inputs = page.inputs();
        inputs.isSignedIn = on;
        page.setInputs(inputs);
    }

    AccountPageModel account;
    FleetGridModel fleetGrid{{}};
    EcosystemPageModel page{account, fleetGrid};
    QSignalSpy syncs{&page, &EcosystemPageModel::syncRequested};
};

// This Mac's status goes to the cloud each time the page comes on screen signed in, and once when the
// user signs in while it shows; never while signed out, on a sign-out or off screen.
TEST_F(EcosystemPageModelTest, ThisMacsStatusIsSentOnScreenAndOnSignIn) {
    page.appeared();
    EXPECT_EQ(syncs.size(), 0) << "signed out";
    signIn(true);
    EXPECT_EQ(syncs.size(), 1) << "signed in while shown";
    signIn(true);
    EXPECT_EQ(syncs.size(), 1) << "no change";
    signIn(false);
    EXPECT_EQ(syncs.size(), 1) << "signed out";
    signIn(true);
    EXPECT_EQ(syncs.size(), 2);
    page.disappeared();
    signIn(false);
    signIn(true);
    EXPECT_EQ(syncs.size(), 2) << "off screen";
    page.appeared();
    EXPECT_EQ(syncs.size(), 3) << "on screen again, signed in";
}

// The diagnostics open with an Alt-click only, from the menu or the keyboard, and start hidden each
// time the page comes on screen; the report and its button follow.
TEST_F(EcosystemPageModelTest, TheDiagnosticsOpenWithAltClickMenuOrKeyboardAndStartHidden) {
    QSignalSpy runs(&page, &EcosystemPageModel::diagnosticsRequested);
    page.appeared();
    page.statusLabelClicked(Qt::NoModifier);
    page.statusLabelClicked(Qt::ControlModifier);
    EXPECT_FALSE(page.showDiagnostics());
    EXPECT_EQ(page.diagnosticsMenuText(), QStringLiteral("Show Sync Diagnostics"));
    page.statusLabelClicked(Qt::AltModifier);
    EXPECT_TRUE(page.showDiagnostics());
    EXPECT_EQ(page.diagnosticsMenuText(), QStringLiteral("Hide Sync Diagnostics"));
    page.statusLabelClicked(Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_FALSE(page.showDiagnostics());
    page.toggleDiagnostics();
    EXPECT_TRUE(page.showDiagnostics());
    page.runDiagnostics();
    EXPECT_EQ(runs.size(), 1);
    page.disappeared();
    page.appeared();
    EXPECT_FALSE(page.showDiagnostics());
}

// Figures that are not finite numbers are unknown: never 100, never a number made of them.
TEST(FleetRules, FiguresThatAreNotNumbersShowAsUnknown) {
    const struct {
        double value;
        const char* percent;
        double fraction;
        const char* tone;
        const char* limit;
    } cases[] = {
        {57.4, "57%", 0.574, "accent", "Limit 57%"},    {80, "80%", 0.8, "accent", "Limit 80%"},
        {80.6, "81%", 0.806, "green", "Limit 80%"},     {30, "30%", 0.3, "danger", "Limit 30%"},
        {130, "130%", 1.0, "green", "Limit 130%"},      {-5, "-5%", 0.0, "danger", "Limit -5%"},
        {kNaN, "—", 0.0, "secondary", "Limit —"},       {kInfinity, "—", 0.0, "secondary", "Limit —"},
        {-kInfinity, "—", 0.0, "secondary", "Limit —"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fleet::percentText(c.value), QString::fromUtf8(c.percent)) << c.value;
        EXPECT_DOUBLE_EQ(fleet::barFraction(c.value), c.fraction) << c.value;
        EXPECT_EQ(fleet::chargeTone(c.value), QString::fromUtf8(c.tone)) << c.value;
        EXPECT_EQ(fleet::limitText(c.value), QString::fromUtf8(c.limit)) << c.value;
    }
    // Past the integers no whole percentage can show a limit.
    EXPECT_EQ(fleet::limitText(1e300), QStringLiteral("Limit —"));
    EXPECT_EQ(fleet::wholePercent(2147483647.9), 2147483647);
    EXPECT_EQ(fleet::wholePercent(2147483648.0), std::nullopt);
    EXPECT_EQ(fleet::wholePercent(-2147483648.5), -2147483648);
}

TEST(FleetRules, NamesIconsAndThermalColours) {
    const struct {
        std::optional<QString> name;
        std::optional<QString> platform;
        const char* shown;
        const char* icon;
    } cases[] = {
        {QStringLiteral("Studio"), QStringLiteral("macOS"), "Studio", "macbook"},
        {std::nullopt, QStringLiteral("iOS"), "iPhone", "iphone"},
        {std::nullopt, QStringLiteral("watchOS"), "Apple Watch", "applewatch"},
        {std::nullopt, QStringLiteral("macOS"), "Mac", "macbook"},
        {std::nullopt, QStringLiteral("tvOS"), "Unknown Device", "macbook"},
        {std::nullopt, std::nullopt, "Unknown Device", "macbook"},
    };
    for (const auto& c : cases) {
        const SharedBatteryState state = device(kStudio, c.name, 50, std::nullopt, c.platform);
        EXPECT_EQ(fleet::deviceName(state), QString::fromUtf8(c.shown));
        EXPECT_EQ(fleet::deviceIcon(c.platform), QString::fromUtf8(c.icon));
    }
    EXPECT_EQ(fleet::thermalTone(QStringLiteral("Serious")), QStringLiteral("orange"));
    EXPECT_EQ(fleet::thermalTone(QStringLiteral("Critical")), QStringLiteral("red"));
    EXPECT_EQ(fleet::thermalTone(QStringLiteral("Fair")), QStringLiteral("green"));
    SharedBatteryState unknown = device(kStudio, {}, 50);
    EXPECT_EQ(fleet::reportedLimit(unknown), std::nullopt);
    EXPECT_EQ(fleet::limitText(fleet::reportedLimit(unknown)), QStringLiteral("Limit —"));
}

// This Mac is known by its id: another device of the same name stays, the registry's entry is no
// device; groups come in name order, an empty group is none, and a group's average counts the
// known charges only.
TEST(FleetRules, ThisMacIsKnownByItsIdAndGroupsAreOrderedAndAveraged) {
    const std::vector<SharedBatteryState> fleet{
        device(kThisMac, QStringLiteral("Studio"), 40),
        device(kStudio, QStringLiteral("Studio"), 33.3, QStringLiteral("Work")),
        device(QStringLiteral("REGISTRY"), std::nullopt, 0, std::nullopt, std::nullopt),
        device(kAir, QStringLiteral("Air"), 66.7, QStringLiteral("Work")),
        device(kPhone, std::nullopt, kNaN, QStringLiteral("Home"), QStringLiteral("iOS")),
        device(std::nullopt, QStringLiteral("Old Mac"), 20, QString()),
    };
    const auto others = fleet::otherDevices(fleet, kThisMac);
    ASSERT_EQ(others.size(), 4u);
    EXPECT_EQ(others[0].deviceID, kStudio);
    const auto loose = fleet::ungrouped(others);
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0].deviceName, QStringLiteral("Old Mac"));
    const auto groups = fleet::grouped(others);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.begin()->first, QStringLiteral("Home"));
    EXPECT_EQ(fleet::groupAverage(groups.at(QStringLiteral("Work"))), QStringLiteral("Avg 50%"));
    EXPECT_EQ(fleet::groupAverage(groups.at(QStringLiteral("Home"))), QStringLiteral("Avg —"));
    std::vector<SharedBatteryState> work = groups.at(QStringLiteral("Work"));
    EXPECT_EQ(fleet::chargingCount(work), 0);
    work[1].isCharging = true;
    EXPECT_EQ(fleet::chargingCount(work), 1);
}

// Each card's context menu: none on this Mac's card or on a device whose record cannot be named; the
// groups, the current group and, for another Mac, its limit.
TEST(FleetRules, TheContextMenuOfEachCard) {
    const QStringList groups{QStringLiteral("Home"), QStringLiteral("Work"), QStringLiteral("Personal")};
    const struct {
        const char* what;
        SharedBatteryState card;
        fleet::ContextMenu menu;
    } cases[] = {
        {"this Mac", device(kThisMac, QStringLiteral("Mine"), 50), {}},
        {"another Mac", device(kStudio, QStringLiteral("Studio"), 50), {true, groups, {}, true}},
        {"a grouped Mac",
         device(kStudio, QStringLiteral("Studio"), 50, QStringLiteral("Work")),
         {true, groups, QStringLiteral("Current: Work"), true}},
        {"a phone", device(kPhone, {}, 50, std::nullopt, QStringLiteral("iOS")), {true, groups, {}, false}},
        {"no id", device(std::nullopt, QStringLiteral("Old"), 50), {}},
        {"the registry", device(QStringLiteral("REGISTRY"), {}, 0), {}},
        {"a path", device(QStringLiteral("../x"), {}, 0), {}},
    };
    for (const auto& c : cases) {
        const fleet::ContextMenu menu = fleet::contextMenu(c.card, kThisMac);
        EXPECT_EQ(menu, c.menu) << c.what;
    }
}

class FleetGridModelTest : public testing::Test {
protected:
    FleetGridModelTest() {
        FleetGridInputs inputs;
        inputs.thisDeviceID = kThisMac;
        inputs.thisMacName = QStringLiteral("Ada’s Mac");
        inputs.percentage = 72.6;
        inputs.charging = true;
        inputs.chargeLimit = kNaN;
        inputs.fleet = {device(kThisMac, QStringLiteral("Ada’s Mac"), 72.6),
                        device(kStudio, QStringLiteral("Studio"), 50),
                        device(kAir, QStringLiteral("Air"), kNaN, QStringLiteral("Home"))};
        grid.setInputs(inputs);
    }

    static QVariantMap cardAt(const KeyedRows* cards, int row) {
        return cards->rows().at(row).value(QStringLiteral("device")).toMap();
    }
    static QStringList cardNames(const KeyedRows* cards) {
        QStringList names;
        for (int row = 0; row < cards->count(); ++row)
            names.append(cardAt(cards, row).value(QStringLiteral("name")).toString());
        return names;
    }
    QStringList groupNames() {
        QStringList names;
        for (const QVariantMap& group : grid.groups()->rows())
            names.append(group.value(QStringLiteral("name")).toString());
        return names;
    }

    struct SaveCall {
        QString deviceID;
        std::optional<QString> group;
        FleetGridModel::Answer answer;
    };
    std::vector<SaveCall> saves;
    struct LimitCall {
        QString deviceID;
        double limit;
        FleetGridModel::Answer answer;
    };
    std::vector<LimitCall> limits;
    FleetGridModel grid{{[this](const QString& id, const std::optional<QString>& group, FleetGridModel::Answer answer) {
                             saves.push_back({id, group, std::move(answer)});
                         },
                         [this](const QString& id, double limit, FleetGridModel::Answer answer) {
                             limits.push_back({id, limit, std::move(answer)});
                         }}};
};

TEST_F(FleetGridModelTest, ThisMacsCardComesFromTheModelAndUnknownFiguresStayUnknown) {
    const QVariantMap mine = grid.thisMac();
    EXPECT_EQ(mine.value(QStringLiteral("name")).toString(), QStringLiteral("Ada’s Mac"));
    EXPECT_EQ(mine.value(QStringLiteral("percentText")).toString(), QStringLiteral("73%"));
    EXPECT_TRUE(mine.value(QStringLiteral("charging")).toBool());
    EXPECT_EQ(mine.value(QStringLiteral("limitText")).toString(), QStringLiteral("Limit —"));
    EXPECT_FALSE(mine.value(QStringLiteral("hasMenu")).toBool());
    EXPECT_EQ(cardNames(grid.ungroupedCards()), QStringList{QStringLiteral("Studio")});
    const QVariantMap home = grid.groups()->rows().at(0);
    EXPECT_EQ(home.value(QStringLiteral("cards")).value<KeyedRows*>(), grid.groupCards(QStringLiteral("Home")));
    const QVariantMap air = cardAt(grid.groupCards(QStringLiteral("Home")), 0);
    EXPECT_EQ(air.value(QStringLiteral("percentText")).toString(), QStringLiteral("—"));
    EXPECT_EQ(air.value(QStringLiteral("fraction")).toDouble(), 0);
    EXPECT_EQ(home.value(QStringLiteral("average")).toString(), QStringLiteral("Avg —"));
}

// A fleet fetch that brings nothing the grid shows (new save times, remote-control keys, the
// followed Mac's full read) announces nothing: no card, section or figure changes, and the page has
// nothing to draw.
TEST_F(FleetGridModelTest, AFleetThatShowsNothingNewAnnouncesNothing) {
    QSignalSpy thisMac(&grid, &FleetGridModel::thisMacChanged);
    QSignalSpy notice(&grid, &FleetGridModel::noticeChanged);
    RowChanges ungrouped(grid.ungroupedCards());
    RowChanges groups(grid.groups());
    RowChanges home(grid.groupCards(QStringLiteral("Home")));
    FleetGridInputs next = grid.inputs();
    for (SharedBatteryState& state : next.fleet) {
        state.lastUpdate = platform::WallTime(std::chrono::seconds(1'800'000'000));
        state.commandTimestamp = state.lastUpdate;
        state.remoteLowBatteryLimit = 15;
        state.timeToEmpty = 120;
    }
    grid.setInputs(next);
    ASSERT_EQ(grid.inputs().fleet[1].lastUpdate, next.fleet[1].lastUpdate) << "the grid took the new inputs";
    EXPECT_EQ(thisMac.count(), 0);
    EXPECT_EQ(notice.count(), 0);
    EXPECT_EQ(ungrouped.take(), QStringList());
    EXPECT_EQ(groups.take(), QStringList());
    EXPECT_EQ(home.take(), QStringList());
}

// A Mac whose figures change has its own card changed in place, and its group's summary; a Mac that
// moves to a group moves its card alone. No card is made again and no list is reset.
TEST_F(FleetGridModelTest, AChangedMacUpdatesItsOwnCardOnly) {
    FleetGridInputs next = grid.inputs();
    next.fleet.push_back(device(kPhone, QStringLiteral("Phone"), 20, std::nullopt, QStringLiteral("iOS")));
    grid.setInputs(next);
    ASSERT_EQ(cardNames(grid.ungroupedCards()), (QStringList{QStringLiteral("Studio"), QStringLiteral("Phone")}));
    QSignalSpy thisMac(&grid, &FleetGridModel::thisMacChanged);
    RowChanges ungrouped(grid.ungroupedCards());
    RowChanges groups(grid.groups());
    RowChanges home(grid.groupCards(QStringLiteral("Home")));

    next.fleet[1].percentage = 61;
    grid.setInputs(next);
    EXPECT_EQ(ungrouped.take(), QStringList{QStringLiteral("changed 0 [device]")});
    EXPECT_EQ(cardAt(grid.ungroupedCards(), 0).value(QStringLiteral("percentText")).toString(), QStringLiteral("61%"));
    EXPECT_EQ(groups.take(), QStringList());
    EXPECT_EQ(home.take(), QStringList());

    // A grouped Mac: its card and its section's average, not the section's cards.
    next.fleet[2].percentage = 40;
    grid.setInputs(next);
    EXPECT_EQ(home.take(), QStringList{QStringLiteral("changed 0 [device]")});
    EXPECT_EQ(groups.take(), QStringList{QStringLiteral("changed 0 [average]")});
    EXPECT_EQ(grid.groups()->rows().at(0).value(QStringLiteral("average")).toString(), QStringLiteral("Avg 40%"));
    EXPECT_EQ(ungrouped.take(), QStringList());

    // Another Mac put the Studio into "Work": its card leaves the grid for a new section.
    next.fleet[1].fleetGroup = QStringLiteral("Work");
    grid.setInputs(next);
    EXPECT_EQ(ungrouped.take(), QStringList{QStringLiteral("removed 0")});
    EXPECT_EQ(groups.take(), QStringList{QStringLiteral("inserted 1")});
    EXPECT_EQ(home.take(), QStringList());
    EXPECT_EQ(cardNames(grid.groupCards(QStringLiteral("Work"))), QStringList{QStringLiteral("Studio")});
    EXPECT_EQ(thisMac.count(), 0);

    // This Mac's own reading changes its card alone.
    next.percentage = 80;
    grid.setInputs(next);
    EXPECT_EQ(thisMac.count(), 1);
    EXPECT_EQ(ungrouped.take(), QStringList());
    EXPECT_EQ(groups.take(), QStringList());
}

// A group shows at once; saved, the model's list takes it; failed, the card is back where it was
// and the grid says why.
TEST_F(FleetGridModelTest, AGroupShowsAtOnceAndAFailedSaveLeavesTheGridAsItWas) {
    std::vector<std::pair<QString, std::optional<QString>>> saved;
    // As the application's binding does: the model's list takes the saved group.
    QObject::connect(&grid, &FleetGridModel::groupSaved, [&](const QString& id, const std::optional<QString>& group) {
        saved.emplace_back(id, group);
        FleetGridInputs inputs = grid.inputs();
        for (SharedBatteryState& state : inputs.fleet)
            if (state.deviceID == id)
                state.fleetGroup = group;
        grid.setInputs(inputs);
    });
    grid.assignGroup(kStudio, QStringLiteral("Work"));
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].deviceID, kStudio);
    EXPECT_EQ(saves[0].group, QStringLiteral("Work"));
    EXPECT_EQ(grid.ungroupedCards()->count(), 0);
    EXPECT_EQ(groupNames(), (QStringList{QStringLiteral("Home"), QStringLiteral("Work")}));
    saves[0].answer(QStringLiteral("not allowed"));
    EXPECT_EQ(cardNames(grid.ungroupedCards()), QStringList{QStringLiteral("Studio")});
    EXPECT_EQ(groupNames(), QStringList{QStringLiteral("Home")});
    EXPECT_EQ(grid.notice(), QStringLiteral("The group of “Studio” could not be saved: not allowed"));
    EXPECT_TRUE(grid.noticeIsError());
    EXPECT_TRUE(saved.empty());

    // Removing the only device of a group; the save succeeds and the model's list takes it.
    grid.assignGroup(kAir, QString());
    EXPECT_TRUE(grid.notice().isEmpty());
    EXPECT_EQ(grid.groups()->count(), 0);
    saves[1].answer(std::nullopt);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].first, kAir);
    EXPECT_FALSE(saved[0].second);
    EXPECT_EQ(grid.groups()->count(), 0);
    EXPECT_EQ(cardNames(grid.ungroupedCards()), (QStringList{QStringLiteral("Studio"), QStringLiteral("Air")}));
}

// Only a device of the fleet with a record of its own takes a group: nothing is sent for this Mac,
// the registry, an unknown id or a device without one.
TEST_F(FleetGridModelTest, OnlyARegisteredDevicesRecordIsNamed) {
    FleetGridInputs inputs = grid.inputs();
    inputs.fleet.push_back(device(QStringLiteral("REGISTRY"), {}, 0));
    inputs.fleet.push_back(device(std::nullopt, QStringLiteral("Old"), 10));
    grid.setInputs(inputs);
    for (const QString& id :
         {kThisMac, QStringLiteral("REGISTRY"), QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000FF"), QString()}) {
        grid.assignGroup(id, QStringLiteral("Home"));
        EXPECT_TRUE(grid.noticeIsError()) << id.toStdString();
    }
    EXPECT_TRUE(saves.empty());
}

TEST_F(FleetGridModelTest, AnotherMacsLimitIsSentWithinItsRangeAndAFailureSaysSo) {
    for (double refused : {19.9, 100.5, kNaN})
        grid.setChargeLimit(kStudio, refused);
    EXPECT_TRUE(limits.empty());
    EXPECT_EQ(grid.notice(), QStringLiteral("A charge limit lies between 20% and 100%."));
    grid.setChargeLimit(kStudio, 70);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].deviceID, kStudio);
    EXPECT_EQ(limits[0].limit, 70);
    limits[0].answer(std::nullopt);
    EXPECT_EQ(grid.notice(), QStringLiteral("A limit of 70% was sent to “Studio”."));
    EXPECT_FALSE(grid.noticeIsError());
    grid.setChargeLimit(kStudio, 20);
    limits[1].answer(QStringLiteral("Not sent: no database and no nearby peer"));
    EXPECT_EQ(grid.notice(), QStringLiteral("The limit could not be sent to “Studio”: Not sent: no database and no "
                                            "nearby peer"));
    EXPECT_TRUE(grid.noticeIsError());
    grid.dismissNotice();
    EXPECT_TRUE(grid.notice().isEmpty());
}

} // namespace
