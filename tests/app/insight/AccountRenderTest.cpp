/*
 * Draws the account block of the ecosystem page in a real dashboard window, once per theme, and
 * checks what shows, how its text fits and what a click sends back. A test pushes AccountInputs
 * into the page model, lets the scene settle, then finds items by object name under the window's
 * content item. Control comes back the other way through model signals, which a QSignalSpy counts
 * after a click. Pictures go to the artifacts directory as a by-product; they are not compared
 * with stored ones.
 */
#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"

#include "tests/app/QuickViewSupport.h"
#include "tests/support/DashboardWindow.h"

#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>

#include <memory>

namespace {

using testsupport::artifactsDir;
using testsupport::findItem;
using testsupport::sceneRect;
using testsupport::settle;
using testsupport::textProblems;

// The ecosystem page's account block as the dashboard shows it, in each of its forms.
class AccountRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    // Qt takes the graphics API only before the first QQuickWindow is made, so this is set for the
    // whole suite, ahead of the window each SetUp builds.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, dashboard,
            testsupport::DashboardPages{{{QStringLiteral("Ecosystem"), QVariant::fromValue(&ecosystem)}}},
            QSize(1000, 680), GetParam());
        // A fatal failure here skips the test body, so `window` is not used while still null.
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
        window = &shown->window();
        dashboard.select(QStringLiteral("Ecosystem"));
        settle();
    }

    QQuickItem* item(const char* name) { return findItem(window->contentItem(), QString::fromLatin1(name)); }

    // The ASSERT leaves only this helper: after an empty grab the calling test goes on. The form
    // and theme make up the file name, as in account-failed-dark.png.
    void save(const QString& name) {
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/account-%1-%2.png").arg(name, theme)));
    }

    // The order of these members matters. `dashboard` and `ecosystem` are built from the members
    // above them, and destruction runs in reverse, so the window goes first, then the engine, and
    // the models they show last.
    platform::MemoryPreferences preferences;
    DashboardModel dashboard{preferences, {}};
    AccountPageModel page;
    FleetGridModel grid{{}};
    EcosystemPageModel ecosystem{page, grid};
    QQmlEngine engine;
    std::unique_ptr<testsupport::DashboardWindow> shown;
    QQuickWindow* window = nullptr;
};

// An empty optional stands for a detail the sign-in did not supply; the private relay form has no
// name, and the name prompt test has neither name nor email.
AccountInputs signedIn(std::optional<QString> name, std::optional<QString> email) {
    AccountInputs inputs;
    inputs.isSignedIn = true;
    inputs.displayName = std::move(name);
    inputs.email = std::move(email);
    inputs.userID = QStringLiteral("001234.test-subject.abcd");
    return inputs;
}

// Every form of the block drawn to the test output, with no text cut off or overlapping.
TEST_P(AccountRenderTest, EveryFormOfTheAccountBlock) {
    ASSERT_NE(item("ecosystemView"), nullptr);
    AccountInputs failed;
    failed.errorMessage = QStringLiteral("Sign in verification failed: Token has expired.");
    AccountInputs refused;
    refused.errorMessage = QStringLiteral("Sign in with Apple failed (error 1004). See troubleshooting steps below.");
    refused.isSystemAuthError = true;
    refused.systemErrorCode = 1004;
    AccountInputs loading;
    loading.isLoading = true;
    const struct {
        const char* name;
        AccountInputs inputs;
        const char* shown;
    } forms[] = {
        {"signed-out", {}, "signInRow"},
        {"signing-in", loading, "signInRow"},
        {"failed", failed, "accountError"},
        {"checklist", refused, "troubleshooting"},
        {"signed-in", signedIn(QStringLiteral("Jane Appleseed"), QStringLiteral("jane@example.com")), "accountCard"},
        {"private-relay", signedIn({}, QStringLiteral("x7h2k@privaterelay.appleid.com")), "privateRelayMark"},
    };
    // The forms follow one another on the same page and window, so each is also reached by a
    // change from the one before it.
    for (const auto& form : forms) {
        page.setInputs(form.inputs);
        settle();
        // Drawing the picture lays the scene out as it shows.
        save(QString::fromLatin1(form.name));
        // This local hides the fixture's `shown`, the window's owner, for the rest of the loop
        // body.
        QQuickItem* shown = item(form.shown);
        ASSERT_NE(shown, nullptr) << form.name;
        EXPECT_TRUE(shown->isVisible()) << form.name;
        // The whole ecosystem view is searched, so a form that pushes its neighbours into each
        // other fails too.
        const QStringList problems = textProblems(item("ecosystemView"));
        EXPECT_TRUE(problems.isEmpty()) << form.name << ":\n" << problems.join('\n').toStdString();
        if (QLatin1String(form.shown) == QLatin1String("accountError")) {
            // The error's words read at 4.5:1 on the card, as every text does (the plain red read
            // at 3.2:1).
            const QImage image = window->grabWindow();
            // Counts the texts examined. Without the check for exactly one, an empty list of faint
            // texts would also pass when no text had been looked at.
            int judged = 0;
            // The bounds are in device-independent units, as item positions are: at a pixel ratio
            // of 2, a grab 2000 pixels wide gives a width of 1000.
            const QStringList low = testsupport::lowContrastTexts(
                image, shown, QRectF(QPointF(0, 0), image.deviceIndependentSize()), &judged);
            EXPECT_EQ(judged, 1);
            EXPECT_TRUE(low.isEmpty()) << low.join('\n').toStdString();
        }
        if (form.inputs.isSystemAuthError) {
            // The title holds the first sentence of the error message, without its full stop or
            // the pointer to the steps below.
            EXPECT_EQ(item("troubleshootTitle")->property("text").toString(),
                      QStringLiteral("Sign in with Apple failed (error 1004)"));
        }
    }
}

// The name prompt after a sign-in without a name: drawn, then Return in its field saves the name
// without the white space around it.
TEST_P(AccountRenderTest, TheNamePromptSavesWhatIsTyped) {
    QSignalSpy entered(&page, &AccountPageModel::displayNameEntered);
    // Signed-out inputs go first, so that the next call is a change from signed out to signed in.
    page.setInputs({});
    page.setInputs(signedIn({}, {}));
    settle();
    QQuickItem* field = item("displayNameField");
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isVisible());
    save(QStringLiteral("name-prompt"));
    EXPECT_TRUE(textProblems(field->parentItem()).isEmpty());

    // The text is set directly, with no key events; two spaces on either side give the trimming
    // something to remove.
    field->setProperty("text", QStringLiteral("  Jane  "));
    QQuickItem* continueButton = item("continueButton");
    ASSERT_NE(continueButton, nullptr);
    testsupport::click(*window, sceneRect(continueButton).center());
    settle();
    // Fatal, because the next line indexes the first emission.
    ASSERT_EQ(entered.size(), 1);
    EXPECT_EQ(entered[0][0].toString(), QStringLiteral("Jane"));
    EXPECT_FALSE(page.promptShown());
}

// While a sign-in waits for the browser, the row offers to stop waiting; a click on it asks once.
TEST_P(AccountRenderTest, AWaitingSignInOffersCancel) {
    QSignalSpy cancelled(&page, &AccountPageModel::cancelSignInRequested);
    page.setInputs({});
    settle();
    QQuickItem* cancel = item("cancelSignInButton");
    // The button exists while hidden, so the same pointer serves before and after the sign-in
    // starts.
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(cancel->isVisible()) << "nothing to cancel";

    AccountInputs loading;
    loading.isLoading = true;
    page.setInputs(loading);
    settle();
    save(QStringLiteral("signing-in-cancel"));
    ASSERT_TRUE(cancel->isVisible());
    EXPECT_TRUE(textProblems(item("signInRow")).isEmpty());
    testsupport::click(*window, sceneRect(cancel).center());
    settle();
    EXPECT_EQ(cancelled.size(), 1);
}

// The generator names the instances light and dark, so a failing theme can be read from the test's
// name.
INSTANTIATE_TEST_SUITE_P(Themes, AccountRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "dark" : "light"; });

} // namespace
