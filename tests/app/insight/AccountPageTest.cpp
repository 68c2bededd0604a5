/*
 * Checks how the account page names its user and when it asks for a name. The free functions in
 * account turn the sign-in details into a card name and initials, and AccountPageModel compares
 * successive inputs to notice a sign-in while the page is shown. The tests therefore depend on
 * order: signed-out inputs first, then appeared, then signed-in ones. Typed names and sign-in
 * requests leave the model as signals, and links go through a function given to its constructor.
 */
#include "Brenmoralix/pages/insight/AccountPageModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

using account::cardName;
using account::initials;

// An absent value and an empty string are different inputs here, and the cases use both for the
// name.
AccountInputs signedIn(std::optional<QString> name, std::optional<QString> email, std::optional<QString> userID) {
    AccountInputs inputs;
    inputs.isSignedIn = true;
    inputs.displayName = std::move(name);
    inputs.email = std::move(email);
    inputs.userID = std::move(userID);
    return inputs;
}

TEST(AccountRules, CardNameAndInitials) {
    const QString relay = QStringLiteral("x7h2k@privaterelay.appleid.com");
    const QString fallback = QStringLiteral("Apple ID \u00B7\u00B7\u00B7");
    const struct {
        AccountInputs inputs;
        QString name;
        QString initials;
    } cases[] = {
        {signedIn(QStringLiteral("jane doe smith"), {}, {}), QStringLiteral("jane doe smith"), QStringLiteral("JD")},
        {signedIn(QStringLiteral("jane"), {}, {}), QStringLiteral("jane"), QStringLiteral("J")},
        {signedIn({}, QStringLiteral("jane.doe@example.com"), QStringLiteral("001.abcd")), QStringLiteral("jane.doe"),
         QStringLiteral("J")},
        {signedIn({}, QStringLiteral("no-at-sign"), {}), QStringLiteral("no-at-sign"), QStringLiteral("N")},
        {signedIn({}, relay, QStringLiteral("001.abcd")), fallback + QStringLiteral("abcd"), QStringLiteral("AI")},
        {signedIn(QString(), {}, QStringLiteral("abc")), QStringLiteral("Apple ID"), QStringLiteral("AI")},
        // Blanks are a name: shown as they are, with the person symbol for want of initials.
        {signedIn(QStringLiteral("   "), {}, QStringLiteral("001.abcd")), QStringLiteral("   "), QString()},
    };
    // The name comes first, then the part of the email before the @, then Apple ID with the last
    // four characters of the user id. A relay address is passed over, so 001.abcd ends in abcd,
    // while the id abc is too short for a tail and gives plain Apple ID. An empty name counts as
    // none.
    for (const auto& c : cases) {
        EXPECT_EQ(cardName(c.inputs), c.name);
        // Initials come from the card name's first two words, in capitals: jane doe smith gives
        // JD. A dot does not part words, so jane.doe gives only J.
        EXPECT_EQ(initials(cardName(c.inputs)), c.initials) << c.name.toStdString();
    }
    EXPECT_TRUE(account::isPrivateRelay(relay));
    // The relay's own subdomain is what counts; an ordinary address at the parent domain is shown
    // like any other.
    EXPECT_FALSE(account::isPrivateRelay(QStringLiteral("jane@appleid.com")));
}

TEST(AccountRules, TheChecklistNamesTheCodeAndAdvisesNothingHarmful) {
    EXPECT_EQ(account::troubleshootTitle(1004), QStringLiteral("Sign in with Apple failed (error 1004)"));
    EXPECT_EQ(account::troubleshootTitle(1000), QStringLiteral("Sign in with Apple failed (error 1000)"));
    const QVariantList steps = account::troubleshootSteps();
    ASSERT_EQ(steps.size(), 4);
    for (const QVariant& step : steps) {
        const QString text = step.toMap().value(QStringLiteral("text")).toString();
        // The space after kill keeps words such as skill from matching, and killall needs its own
        // entry because it has no such space.
        for (const char* harmful : {"killall", "kill ", "Terminal", "sudo", "System Settings"})
            EXPECT_FALSE(text.contains(QLatin1String(harmful))) << text.toStdString();
    }
}

class AccountPageModelTest : public testing::Test {
protected:
    // Links are collected in a list instead of opening a browser. The list is built after the
    // page, so the page must not call this function from its constructor.
    AccountPageModel page{[this](const QUrl& url) { opened.append(url); }};
    QList<QUrl> opened;
};

// The prompt opens only when the account signs in while the page is shown, and only without a
// usable name.
TEST_F(AccountPageModelTest, ThePromptFollowsASignInWithoutAName) {
    // The page's own substitute name can come back as the display name, and must then count as no
    // name.
    const QString fallbackName = QStringLiteral("Apple ID \u00B7\u00B7\u00B7abcd");
    const struct {
        std::optional<QString> name;
        bool prompts;
        QString initial;
    } cases[] = {
        {std::nullopt, true, QString()},           {QString(), true, QString()},
        {fallbackName, true, QString()},           {QStringLiteral("Jane"), false, QString()},
        {QStringLiteral("   "), false, QString()},
    };
    for (const auto& c : cases) {
        // Signing out first makes each pass a fresh sign-in; without it the later cases would be
        // mere updates of a signed-in account.
        page.setInputs({});
        page.appeared();
        page.setInputs(signedIn(c.name, {}, QStringLiteral("001.abcd")));
        EXPECT_EQ(page.promptShown(), c.prompts) << c.name.value_or(QStringLiteral("(none)")).toStdString();
        EXPECT_EQ(page.promptInitialName(), c.initial);
        page.skipDisplayName();
    }
    // Already signed in when the page appears (restored at launch): no prompt.
    page.disappeared();
    page.setInputs({});
    // This sign-in happens while the page is away, so the update after it appears finds the
    // account already signed in and is no new sign-in.
    page.setInputs(signedIn({}, {}, {}));
    page.appeared();
    page.setInputs(signedIn({}, {}, QStringLiteral("001.abcd")));
    EXPECT_FALSE(page.promptShown());
    // Still signing in: no prompt yet.
    page.setInputs({});
    AccountInputs loading = signedIn({}, {}, {});
    // The inputs say signed in and loading at once, and loading wins. The page is still shown, so
    // nothing else holds the prompt back.
    loading.isLoading = true;
    page.setInputs(loading);
    EXPECT_FALSE(page.promptShown());
}

TEST_F(AccountPageModelTest, ThePromptSavesTheTrimmedNameOrNothingAndAlwaysCloses) {
    QSignalSpy entered(&page, &AccountPageModel::displayNameEntered);
    // Blanks, tabs and line breaks are trimmed from both ends but kept inside the name. If nothing
    // remains, no name is sent and the prompt still closes. Long names are cut: 300 characters
    // become 64.
    const struct {
        QString typed;
        std::optional<QString> saved;
    } cases[] = {
        {QStringLiteral("  Jane  "), QStringLiteral("Jane")},
        {QStringLiteral("\n Jane Doe \r\n\t"), QStringLiteral("Jane Doe")},
        {QStringLiteral(" \t\n "), std::nullopt},
        {QString(300, u'x'), QString(64, u'x')},
    };
    for (const auto& c : cases) {
        page.setInputs({});
        page.appeared();
        page.setInputs(signedIn({}, {}, {}));
        ASSERT_TRUE(page.promptShown());
        entered.clear();
        page.saveDisplayName(c.typed);
        EXPECT_FALSE(page.promptShown());
        ASSERT_EQ(entered.size(), c.saved ? 1 : 0);
        if (c.saved) {
            EXPECT_EQ(entered[0][0].toString(), *c.saved);
        }
    }
    // The page is still shown from the loop, so signing out and in is enough to bring the prompt
    // back.
    page.setInputs({});
    page.setInputs(signedIn({}, {}, {}));
    entered.clear();
    page.skipDisplayName();
    EXPECT_FALSE(page.promptShown());
    EXPECT_TRUE(entered.isEmpty());
}

TEST_F(AccountPageModelTest, SignInIsIgnoredWhileOneRunsAndTheLinkOpensTheAccountPage) {
    QSignalSpy requested(&page, &AccountPageModel::signInRequested);
    AccountInputs loading;
    loading.isLoading = true;
    page.setInputs(loading);
    EXPECT_EQ(page.signInTitle(), QStringLiteral("Signing in…"));
    // The request is dropped, not queued: after loading ends, the count of 1 comes from the second
    // call alone.
    page.signIn();
    EXPECT_TRUE(requested.isEmpty());
    page.setInputs({});
    EXPECT_EQ(page.signInTitle(), QStringLiteral("Sign in with Apple"));
    page.signIn();
    EXPECT_EQ(requested.size(), 1);
    page.manageAccount();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://account.apple.com"))});
}

} // namespace
