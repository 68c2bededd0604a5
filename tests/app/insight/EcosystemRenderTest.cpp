/*
 * Drives the ecosystem page in a real window, once per theme, and checks both what it draws and
 * what it asks for. The fixture feeds inputs to the grid, page and account models before the
 * window is made, then selects the page so that it comes on screen. Tests find items by object
 * name and act on them through mouse, keyboard or invoked signals. What the page asks for comes
 * back through signal spies and through the grid's two callbacks, which record each request and
 * keep its answer. A test then plays the outside world by calling a kept answer or by handing
 * changed inputs to the page.
 */
#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"
#include "core/sync/DeviceStatusRecord.h"

#include "tests/app/QuickViewSupport.h"
#include "tests/support/DashboardWindow.h"

#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <limits>
#include <memory>

namespace {

using testsupport::artifactsDir;
using testsupport::collectNamed;
using testsupport::findItem;
using testsupport::sceneRect;
using testsupport::settle;
using testsupport::textProblems;

// The ids decide which card is this Mac and are what the recorded requests are compared with, so
// they have to differ from one another.
const QString kThisMac = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
const QString kStudio = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000002");
const QString kAir = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000003");

// Sets only the fields given and the platform; whatever else the state holds, such as an applied
// limit, keeps its default. A NaN percentage stands for a device without a reading.
SharedBatteryState mac(const QString& id, const QString& name, double percentage, bool charging,
                       std::optional<QString> group) {
    SharedBatteryState state;
    state.deviceID = id;
    state.deviceName = name;
    state.percentage = percentage;
    state.isCharging = charging;
    state.fleetGroup = std::move(group);
    state.platform = QStringLiteral("macOS");
    return state;
}

// The ecosystem page with three Macs: this one held at its limit, one charging in a group, and one
// that sent no reading.
class EcosystemRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    // The graphics API has to be chosen before the first window is made, hence once for the suite
    // rather than in SetUp. Software rendering lets the tests grab images without a GPU.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    // Inputs go in before the window is built, so the first frame already shows the three cards
    // and a signed-in account.
    void SetUp() override {
        FleetGridInputs fleet;
        fleet.thisDeviceID = kThisMac;
        fleet.thisMacName = QStringLiteral("Ada’s MacBook Pro");
        fleet.percentage = 80;
        fleet.chargeLimit = 80;
        // Another Mac's card comes from its record as its status save writes it.
        namespace k = devicesync::status::keys;
        // No field below holds the device id: kStudio goes in only through the record name. The
        // tests that send this card's limit therefore also rely on the id being read back from
        // that name.
        platform::cloud::Record record(devicesync::status::kRecordType,
                                       {devicesync::status::kZoneName, devicesync::status::recordName(kStudio)});
        // A fraction on purpose: this is the only Mac in Work, so the group's average is 45.4 and
        // its summary has to read "Avg 45%".
        record.setValue(k::percentage, 45.4);
        record.setValue(k::isCharging, true);
        record.setValue(k::thermalState, QStringLiteral("Serious"));
        record.setValue(k::deviceName, QStringLiteral("Studio Mac"));
        // The limit the card shows as "Limit 90%" and the value the limit dialog starts from.
        record.setValue(k::appliedChargeLimit, 90.0);
        record.setValue(k::platform, QStringLiteral("macOS"));
        record.setValue(k::fleetGroup, QStringLiteral("Work"));
        const SharedBatteryState studio = devicesync::status::stateFromRecord(record);
        fleet.fleet = {
            mac(kThisMac, QStringLiteral("Ada’s MacBook Pro"), 80, false, std::nullopt), studio,
            mac(kAir, QStringLiteral("Travel Air"), std::numeric_limits<double>::quiet_NaN(), false, std::nullopt)};
        grid.setInputs(fleet);
        EcosystemInputs inputs;
        inputs.isSignedIn = true;
        page.setInputs(inputs);
        AccountInputs signedIn;
        signedIn.isSignedIn = true;
        signedIn.displayName = QStringLiteral("Ada Lovelace");
        signedIn.email = QStringLiteral("ada@example.com");
        account.setInputs(signedIn);

        // The window takes the theme from the test's parameter and holds the page model by
        // pointer, so the page has to outlive it.
        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, dashboard, testsupport::DashboardPages{{{QStringLiteral("Ecosystem"), QVariant::fromValue(&page)}}},
            QSize(1000, 680), GetParam());
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null `window`.
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
        window = &shown->window();
        // Bringing the page on screen is what makes it request a sync; `syncs` has been listening
        // since the fixture was constructed and so counts it.
        dashboard.select(QStringLiteral("Ecosystem"));
        settle();
    }

    // A missing item is recorded as a failure that does not stop the test, and null is still
    // returned; hidden items are found too, so visibility is checked apart.
    QQuickItem* item(const QString& name) {
        QQuickItem* found = findItem(window->contentItem(), name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // All cards share one object name, so the card is told apart by the name in its `device` map.
    // Cards that are not visible are passed over, and null comes back without a recorded failure
    // when none matches.
    QQuickItem* card(const QString& name) {
        QList<QQuickItem*> cards;
        collectNamed(window->contentItem(), QStringLiteral("fleetCard"), cards);
        for (QQuickItem* each : cards) {
            if (each->isVisible() && each->property("device").toMap().value(QStringLiteral("name")) == name)
                return each;
        }
        return nullptr;
    }
    // Draws the whole page, top to bottom, and checks its texts where they are drawn.
    void draw(const QString& name) {
        auto* view = qobject_cast<QQuickItem*>(item(QStringLiteral("ecosystemView")));
        // A failed assertion here leaves only this helper, and the calling test carries on.
        ASSERT_NE(view, nullptr);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        // The theme is part of the file name so that the two runs do not overwrite each other's
        // picture, as in ecosystem-active-dark.png and ecosystem-active-light.png.
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/ecosystem-%1-%2.png").arg(name, theme)));
        const QStringList problems = textProblems(view);
        EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << ":\n" << problems.join('\n').toStdString();
    }
    // Scrolls the page so that `target` shows.
    void scrollTo(QQuickItem* target) {
        QQuickItem* view = item(QStringLiteral("ecosystemView"));
        // The view's content item is the part that scrolls, and that part has a content item of
        // its own which holds the page.
        auto* flickable = view->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(flickable, nullptr);
        // Measured within the scrolled content, the position does not depend on how far the page
        // is scrolled already.
        const QPointF inContent = target->mapToItem(flickable->property("contentItem").value<QQuickItem*>(), {0, 0});
        // Leaves 40 pixels above the target and never goes above the top: a target at 300 scrolls
        // to 260, one at 25 stays at 0.
        flickable->setProperty("contentY", std::max(0.0, inContent.y() - 40));
        settle();
    }
    // Presses Tab until the item holding the keyboard is the one `wanted` looks for; false when a
    // long walk never reaches it.
    bool tabUntilFocused(const std::function<bool(QQuickItem*)>& wanted) {
        // Tab is pressed before the first look, so an item that already has the focus counts only
        // once the walk comes round to it. The bound ends the walk when the wanted item is not in
        // the tab chain.
        for (int step = 0; step < 200; ++step) {
            testsupport::pressTab(*window);
            settle();
            QQuickItem* focused = window->activeFocusItem();
            if (focused && wanted(focused))
                return true;
        }
        return false;
    }
    void rightClick(QQuickItem* target) {
        // Halfway across and 10 pixels down, so the click lands near the top edge of the target.
        // Scene coordinates are the window's own, which is why `at` serves as both positions in
        // the events.
        const QPointF at = target->mapToScene(QPointF(target->width() / 2, 10));
        const QPointF global = window->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::RightButton, Qt::RightButton, {});
        QGuiApplication::sendEvent(window, &press);
        // The button being released is named as the cause but is no longer among those held, hence
        // NoButton.
        QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::RightButton, Qt::NoButton, {});
        QGuiApplication::sendEvent(window, &release);
        settle();
    }

    // One entry per request, written as "id=group"; a card taken out of its group would give "id="
    // with nothing after it.
    std::vector<QString> groupSaves;
    std::vector<std::pair<QString, double>> limitsSent;
    // Answers are kept rather than called, so a test can look at the page while a request is still
    // pending and then decide how it ends.
    std::vector<FleetGridModel::Answer> answers;
    platform::MemoryPreferences preferences;
    // Members are destroyed in reverse order, so the window goes first, then the engine, then the
    // models they use. The page likewise needs the account and grid before it, and the callbacks
    // need the vectors above.
    DashboardModel dashboard{preferences, {}};
    AccountPageModel account;
    FleetGridModel grid{{[this](const QString& id, const std::optional<QString>& group, FleetGridModel::Answer answer) {
                             groupSaves.push_back(id + QLatin1Char('=') + group.value_or(QString()));
                             answers.push_back(std::move(answer));
                         },
                         [this](const QString& id, double limit, FleetGridModel::Answer answer) {
                             limitsSent.emplace_back(id, limit);
                             answers.push_back(std::move(answer));
                         }}};
    EcosystemPageModel page{account, grid};
    QSignalSpy syncs{&page, &EcosystemPageModel::syncRequested};
    QQmlEngine engine;
    std::unique_ptr<testsupport::DashboardWindow> shown;
    QQuickWindow* window = nullptr;
};

// The nearby channels' switches, on as they start: a click on each says the user turned it off, and
// each shows what the model then holds.
TEST_P(EcosystemRenderTest, TheNearbySwitchesSayTheUsersChoice) {
    QSignalSpy localNetwork{&page, &EcosystemPageModel::localNetworkSyncEdited};
    QSignalSpy bluetooth{&page, &EcosystemPageModel::bluetoothSyncEdited};
    for (const char* name : {"localNetworkSyncRow", "bluetoothSyncRow"}) {
        SCOPED_TRACE(name);
        QQuickItem* row = item(QString::fromLatin1(name));
        ASSERT_NE(row, nullptr);
        // The click goes to a point in the window, so the row has to be scrolled into view before
        // that point is worked out.
        scrollTo(row);
        QQuickItem* toggle = findItem(row, QStringLiteral("toggleSwitch"));
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->property("checked").toBool()) << "on until the user turns it off";
        testsupport::click(*window, toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)));
        settle();
    }
    // One signal per switch also shows that a click on one does not report a change of the other.
    ASSERT_EQ(localNetwork.size(), 1);
    EXPECT_FALSE(localNetwork.at(0).at(0).toBool());
    ASSERT_EQ(bluetooth.size(), 1);
    EXPECT_FALSE(bluetooth.at(0).at(0).toBool());

    // Starts from the current inputs so that only the two switches change and the page stays
    // signed in. The clicks only reported a choice; this is the model being told the result.
    EcosystemInputs off = page.inputs();
    off.localNetworkSync = false;
    off.bluetoothSync = false;
    page.setInputs(off);
    settle();
    scrollTo(item(QStringLiteral("nearbyCard")));
    for (const char* name : {"localNetworkSyncRow", "bluetoothSyncRow"}) {
        QQuickItem* toggle = findItem(item(QString::fromLatin1(name)), QStringLiteral("toggleSwitch"));
        EXPECT_FALSE(toggle->property("checked").toBool()) << name;
        // Drawn once the knob has slid to the off end.
        QQuickItem* knob = findItem(toggle, QStringLiteral("switchKnob"));
        QElapsedTimer waited;
        waited.start();
        // The knob slides, so its place is polled for up to ten seconds; the exact check after the
        // loop fails if it is still moving or has stopped elsewhere.
        while (knob->x() > 2 && waited.elapsed() < 10000)
            settle();
        EXPECT_EQ(knob->x(), 2) << name;
    }
    draw(QStringLiteral("nearby-off"));
}

// The page's parts in order, every card as its device reports, drawn with no text cut off or
// overlapping; the status card says what the sync does.
TEST_P(EcosystemRenderTest, ThreeMacsWithTheirGroupsAndTheSyncStatus) {
    EXPECT_EQ(syncs.size(), 1) << "on screen signed in: this Mac's status is sent";
    ASSERT_NE(card(QStringLiteral("Ada’s MacBook Pro")), nullptr);
    ASSERT_NE(card(QStringLiteral("Studio Mac")), nullptr);
    ASSERT_NE(card(QStringLiteral("Travel Air")), nullptr);
    // The named child has to exist under `parent`, since its text is read without a check.
    const auto textOf = [](QQuickItem* parent, const char* name) {
        return findItem(parent, QString::fromLatin1(name))->property("text").toString();
    };
    QQuickItem* air = card(QStringLiteral("Travel Air"));
    // Travel Air's percentage is NaN: it has to show as a dash with an empty bar, not as a number.
    EXPECT_EQ(textOf(air, "fleetCardPercent"), QStringLiteral("—"));
    EXPECT_EQ(findItem(air, QStringLiteral("fleetCardBar"))->width(), 0);
    EXPECT_EQ(textOf(card(QStringLiteral("Studio Mac")), "fleetCardLimit"), QStringLiteral("Limit 90%"));
    EXPECT_NE(findItem(card(QStringLiteral("Studio Mac")), QStringLiteral("fleetCardCharging")), nullptr);
    EXPECT_EQ(textOf(item(QStringLiteral("fleetGroup-Work")), "fleetGroupSummary"),
              QStringLiteral("Avg 45% · 1 charging"));
    EXPECT_EQ(textOf(item(QStringLiteral("syncStatusCard")), "syncStatusText"), QStringLiteral("CloudKit Active"));
    // The button exists from the start but stays hidden until the diagnostics are opened, which
    // the keyboard test does with Ctrl+Alt+D.
    EXPECT_FALSE(item(QStringLiteral("runDiagnosticsButton"))->isVisible());
    draw(QStringLiteral("active"));

    // Only the sync state changes, so the same card goes from active to failing in place and its
    // detail line comes into view.
    EcosystemInputs failing = page.inputs();
    failing.sync = {CloudSyncStatus::State::failing, QStringLiteral("The cloud account cannot be reached.")};
    page.setInputs(failing);
    settle();
    EXPECT_EQ(textOf(item(QStringLiteral("syncStatusCard")), "syncStatusText"),
              QStringLiteral("CloudKit Sync Failing"));
    EXPECT_TRUE(item(QStringLiteral("syncStatusDetail"))->isVisible());
    draw(QStringLiteral("failing"));
}

// From the keyboard alone: Tab reaches the status label, whose Menu key opens its menu; Ctrl+Alt+D
// opens the diagnostics, Tab goes on to their button and Space runs them. The report shows whole.
TEST_P(EcosystemRenderTest, AKeyboardWalkReachesTheDiagnostics) {
    QSignalSpy runs(&page, &EcosystemPageModel::diagnosticsRequested);
    // Keys reach an item only while its window is active, and activation is asynchronous, so the
    // walk waits for it.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto tabUntil = [&](const QString& name) {
        return tabUntilFocused([&](QQuickItem* focused) { return focused->objectName() == name; });
    };
    ASSERT_TRUE(tabUntil(QStringLiteral("syncStatusLabel")));
    testsupport::keyClick(*window, Qt::Key_Menu);
    settle();
    QObject* menu = window->findChild<QObject*>(QStringLiteral("syncStatusMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->property("opened").toBool());
    // An open menu holds the keyboard, so it is closed before the shortcut and the next walk with
    // Tab.
    testsupport::keyClick(*window, Qt::Key_Escape);
    settle();

    testsupport::keyClick(*window, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    settle();
    EXPECT_TRUE(page.showDiagnostics());
    ASSERT_TRUE(tabUntil(QStringLiteral("runDiagnosticsButton")));
    testsupport::keyClick(*window, Qt::Key_Space);
    settle();
    EXPECT_EQ(runs.size(), 1);

    // A heading and twelve lines too long for one row, so the report has to wrap and grow in
    // height.
    QStringList lines{QStringLiteral("=== Brenmoralix Sync Diagnostics (macOS) ===")};
    for (int line = 0; line < 12; ++line)
        lines.append(QStringLiteral("zones=[BrenmoralixSync, _defaultZone] customZone=YES probe %1 of a long line "
                                    "that wraps across the card's whole width without being cut")
                         .arg(line));
    EcosystemInputs inputs = page.inputs();
    inputs.diagnosticReport = lines.join(QLatin1Char('\n'));
    page.setInputs(inputs);
    settle();
    QQuickItem* report = item(QStringLiteral("diagnosticReport"));
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->isVisible());
    scrollTo(report);
    draw(QStringLiteral("diagnostics"));
    // Half a pixel is allowed for rounding: text 400.3 high fits an item of 400, while 400.6
    // counts as cut off.
    EXPECT_GE(report->height() + 0.5, report->property("contentHeight").toDouble());
    // The height check would miss a report that runs out sideways, so its right edge is held
    // inside the card.
    EXPECT_LE(sceneRect(report).right(), sceneRect(item(QStringLiteral("syncStatusCard"))).right());
}

// Another Mac's card: its menu assigns a group and sends a limit; a failed save says so and leaves
// the card where it was. This Mac's card has no menu.
TEST_P(EcosystemRenderTest, ACardsMenuAssignsAGroupAndSendsALimit) {
    QQuickItem* air = card(QStringLiteral("Travel Air"));
    ASSERT_NE(air, nullptr);
    rightClick(air);
    // Looked up after the right click, because a card's menu is made only when it opens.
    QObject* menu = air->findChild<QObject*>(QStringLiteral("fleetCardMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->property("opened").toBool());
    draw(QStringLiteral("card-menu"));
    QObject* home = air->findChild<QObject*>(QStringLiteral("groupChoice-Home"));
    ASSERT_NE(home, nullptr);
    // Emits the entry's signal directly, so this test does not depend on where the menu is laid
    // out; the colours test clicks the entry instead.
    QMetaObject::invokeMethod(home, "triggered");
    settle();
    ASSERT_EQ(groupSaves, std::vector<QString>{kAir + QStringLiteral("=Home")});
    EXPECT_NE(findItem(window->contentItem(), QStringLiteral("fleetGroup-Home")), nullptr) << "shown at once";
    // Calling the kept answer with a text reports a failure. No other Mac is in Home, so putting
    // the card back makes the whole group disappear, and the text ends up in the notice.
    answers.back()(QStringLiteral("The device is not registered for sync."));
    settle();
    EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("fleetGroup-Home")), nullptr) << "back where it was";
    EXPECT_EQ(item(QStringLiteral("fleetNotice"))->property("text").toString(),
              QStringLiteral("The group of “Travel Air” could not be saved: The device is not registered for sync."));
    draw(QStringLiteral("failed-group"));

    QQuickItem* mine = card(QStringLiteral("Ada’s MacBook Pro"));
    rightClick(mine);
    const QObject* mineMenu = mine->findChild<QObject*>(QStringLiteral("fleetCardMenu"));
    EXPECT_TRUE(mineMenu == nullptr || !mineMenu->property("opened").toBool()) << "made only as it opens";

    QQuickItem* studio = card(QStringLiteral("Studio Mac"));
    rightClick(studio);
    QObject* change = studio->findChild<QObject*>(QStringLiteral("changeLimitChoice"));
    ASSERT_NE(change, nullptr);
    QMetaObject::invokeMethod(change, "triggered");
    settle();
    QObject* dialog = window->findChild<QObject*>(QStringLiteral("limitDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("opened").toBool());
    QQuickItem* field = item(QStringLiteral("limitField"));
    ASSERT_NE(field, nullptr);
    // The field starts from the limit in the Studio record, so changing it to 70 shows that the
    // new value is sent and not the old one.
    EXPECT_EQ(field->property("value").toInt(), 90);
    field->setProperty("value", 70);
    draw(QStringLiteral("limit-dialog"));
    QMetaObject::invokeMethod(item(QStringLiteral("sendLimitButton")), "clicked");
    settle();
    ASSERT_EQ(limitsSent.size(), 1u);
    // The id has to be the one of the card whose menu opened the dialog, though the dialog is
    // looked up in the window and not in the card.
    EXPECT_EQ(limitsSent[0], std::make_pair(kStudio, 70.0));
}

// The limit dialog, opened by clicks on a card's menu, in the theme's colours whatever palette the
// popup resolves (here a light one given to the dialog itself, which the style's dialog and fields
// draw with): its face and its number field dark in dark mode and light in light mode, and every
// word in it at 4.5:1 on what is behind it.
TEST_P(EcosystemRenderTest, TheLimitDialogTakesTheThemesColours) {
    const bool dark = GetParam() == ThemeMode::dark;
    QObject* dialog = window->findChild<QObject*>(QStringLiteral("limitDialog"));
    ASSERT_NE(dialog, nullptr);
    auto* palette = dialog->property("palette").value<QObject*>();
    ASSERT_NE(palette, nullptr);
    // A palette built from one pale grey gives light colours for all six roles. In the dark run, a
    // dialog that drew with its own palette would come out light and fail; in the light run the
    // two agree.
    const QPalette light(QColor(239, 239, 239));
    for (const auto& [name, role] : {std::pair{"window", QPalette::Window},
                                     {"windowText", QPalette::WindowText},
                                     {"base", QPalette::Base},
                                     {"text", QPalette::Text},
                                     {"button", QPalette::Button},
                                     {"buttonText", QPalette::ButtonText}})
        palette->setProperty(name, light.color(role));

    QQuickItem* studio = card(QStringLiteral("Studio Mac"));
    ASSERT_NE(studio, nullptr);
    rightClick(studio);
    // Needed as an item and not just an object, because the click is aimed at its place in the
    // scene.
    auto* change = qobject_cast<QQuickItem*>(studio->findChild<QObject*>(QStringLiteral("changeLimitChoice")));
    ASSERT_NE(change, nullptr);
    // Drawing the window lays the menu's entries out where the click finds them.
    window->grabWindow();
    testsupport::click(*window, sceneRect(change).center());
    settle();
    ASSERT_TRUE(dialog->property("opened").toBool());
    draw(QStringLiteral("limit-dialog-opened"));

    const QImage image = window->grabWindow();
    // The background is one child of the popup's item; its parent also holds the words, so the
    // contrast check below searches from there.
    auto* face = dialog->property("background").value<QQuickItem*>();
    ASSERT_NE(face, nullptr);
    QQuickItem* popup = face->parentItem();
    // The fill covers more pixels than the text on it, so the commonest colour is taken as the
    // colour of the surface.
    const QColor faceColour = testsupport::commonestColour(image, sceneRect(face));
    // Lightness runs from 0 to 255 and is split at the middle: a grey of 32 counts as dark and
    // passes only in the dark run, one of 239 only in the light run.
    EXPECT_EQ(faceColour.lightness() < 128, dark) << faceColour.name().toStdString();
    QQuickItem* field = item(QStringLiteral("limitField"));
    ASSERT_NE(field, nullptr);
    const QColor fieldColour =
        testsupport::commonestColour(image, sceneRect(field->property("background").value<QQuickItem*>()));
    EXPECT_EQ(fieldColour.lightness() < 128, dark) << fieldColour.name().toStdString();
    // Guards against an empty pass: a search that found no texts would report no problems either.
    int judged = 0;
    const QStringList problems = testsupport::lowContrastTexts(image, popup, sceneRect(popup), &judged);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
    EXPECT_GE(judged, 5) << "the title, the note, the limit, Set Limit and Cancel";
}

// From the keyboard alone, as on a desktop whose pointer does not reach: Tab reaches another Mac's
// card, the Menu key opens its menu, the arrows and Return choose "Change Charge Limit…", the dialog
// takes the typed limit at once, and Tab and Space send it.
TEST_P(EcosystemRenderTest, AKeyboardWalkSendsAnotherMacsLimit) {
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QQuickItem* studio = card(QStringLiteral("Studio Mac"));
    ASSERT_NE(studio, nullptr);
    // Compared by pointer, because the cards share an object name and this Mac's card or Travel
    // Air could match first.
    ASSERT_TRUE(tabUntilFocused([&](QQuickItem* focused) { return focused == studio; }))
        << "Tab never reached the card";
    testsupport::keyClick(*window, Qt::Key_Menu);
    settle();
    QObject* menu = studio->findChild<QObject*>(QStringLiteral("fleetCardMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(menu->property("opened").toBool());
    // Gives an empty name when nothing has the focus, so the loop and checks below simply do not
    // match.
    const auto focusedName = [&] {
        QQuickItem* focused = window->activeFocusItem();
        return focused ? focused->objectName() : QString();
    };
    // Twice: the dialog takes the keyboard each time it opens, not only the first.
    const std::pair<Qt::Key, double> sends[] = {{Qt::Key_7, 70.0}, {Qt::Key_6, 60.0}};
    for (std::size_t opening = 0; opening < std::size(sends); ++opening) {
        // The first menu is already open from the walk above. For the second round the focus is
        // put back on the card, as the dialog had taken it.
        if (opening > 0) {
            studio->forceActiveFocus(Qt::TabFocusReason);
            settle();
            testsupport::keyClick(*window, Qt::Key_Menu);
            settle();
            ASSERT_TRUE(menu->property("opened").toBool());
        }
        // Looks before each press, so an entry that is already current is not stepped past, and
        // gives up after five presses.
        for (int step = 0; step < 5 && focusedName() != QStringLiteral("changeLimitChoice"); ++step) {
            testsupport::keyClick(*window, Qt::Key_Down);
            settle();
        }
        ASSERT_EQ(focusedName(), QStringLiteral("changeLimitChoice"));
        testsupport::keyClick(*window, Qt::Key_Return);
        settle();
        QObject* dialog = window->findChild<QObject*>(QStringLiteral("limitDialog"));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(dialog->property("opened").toBool());

        // The digits are typed without clicking or clearing the field. Sending 70 therefore needs
        // the field to have the focus on opening and the typed digits to replace the value already
        // there.
        testsupport::keyClick(*window, sends[opening].first);
        testsupport::keyClick(*window, Qt::Key_0);
        settle();
        testsupport::pressTab(*window);
        settle();
        EXPECT_EQ(focusedName(), QStringLiteral("sendLimitButton")) << "opening " << opening + 1;
        testsupport::keyClick(*window, Qt::Key_Space);
        settle();
        // Checked before indexing, and it also shows that each opening sends exactly one limit.
        ASSERT_EQ(limitsSent.size(), opening + 1);
        EXPECT_EQ(limitsSent[opening], std::make_pair(kStudio, sends[opening].second)) << "opening " << opening + 1;
        EXPECT_FALSE(dialog->property("opened").toBool());
    }
}

// Every test above runs once per theme. The generator gives the runs readable names ending in
// /light and /dark instead of numbers.
INSTANTIATE_TEST_SUITE_P(Themes, EcosystemRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "dark" : "light"; });

} // namespace
