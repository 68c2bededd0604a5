/*
 * Checks LogindConsoleUser against a mock logind on a private bus. The tests add sessions to seats
 * through MockLogind, which makes an added session its seat's active one, and then ask who is at
 * the console. The process's own account serves as a known user, and invented names as unknown
 * ones. The object under test talks over a named Qt connection and is let go before that
 * connection is dropped.
 */
#include "platform/logind/LogindConsoleUser.h"
#include "tests/platform/logind/MockLogind.h"

#include <pwd.h>
#include <unistd.h>

namespace {

using platform::logind::LogindConsoleUser;

constexpr int kConsoleBoundMs = 30000;
const QString kConnection = QStringLiteral("console-user-test");

// This process's own account: a user the user database knows, with a home of its own.
struct OwnAccount {
    uint uid = 0;
    QString name;
    QString home;
};
// Without an entry the name stays empty, which SetUp() reports as a failure.
OwnAccount ownAccount() {
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry)
        return {};
    // getpwuid() returns storage that a later call may overwrite, so the strings are copied out
    // here.
    return {entry->pw_uid, QString::fromLocal8Bit(entry->pw_name), QString::fromLocal8Bit(entry->pw_dir)};
}

class LogindConsoleUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!logind.busRunning())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(logind.logindRunning()) << "python3-dbusmock's logind did not start";
        ASSERT_FALSE(own.name.isEmpty());
    }
    void TearDown() override {
        consoleUser.reset();
        // Qt returns the existing connection for a name it already knows; dropping the name lets
        // the next test's connect() reach that test's own bus.
        QDBusConnection::disconnectFromBus(kConnection);
    }

    MockLogind logind;
    const OwnAccount own = ownAccount();
    // Initialised after `logind`, whose bus has to be up before connect() is called.
    std::shared_ptr<LogindConsoleUser> consoleUser = std::make_shared<LogindConsoleUser>(logind.connect(kConnection));
};

TEST_F(LogindConsoleUserTest, TheUserOfTheSeatsActiveSessionIsAtTheConsole) {
    // No seat0 yet, then a session on another seat only: nobody at the console.
    EXPECT_FALSE(consoleUser->consoleUser());
    ASSERT_TRUE(logind.addSession(QStringLiteral("c9"), QStringLiteral("seat1"), own.uid, own.name));
    EXPECT_FALSE(consoleUser->consoleUser());
    EXPECT_FALSE(consoleUser->consoleAccount());

    ASSERT_TRUE(logind.addSession(QStringLiteral("c1"), QStringLiteral("seat0"), own.uid, own.name));
    EXPECT_EQ(consoleUser->consoleUser(), own.name);
    const auto account = consoleUser->consoleAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, own.name);
    // The account's home is expected in cleaned form, so a database entry with a trailing slash,
    // such as "/home/a/", compares as "/home/a".
    EXPECT_EQ(account->home, QDir::cleanPath(own.home));
}

TEST_F(LogindConsoleUserTest, AUserTheUserDatabaseDoesNotKnowHasNoAccount) {
    const QString stranger = QStringLiteral("brx-no-such-user");
    ASSERT_TRUE(logind.addSession(QStringLiteral("c2"), QStringLiteral("seat0"), 64999, stranger));
    // The name comes from the session and needs no database entry, unlike the account.
    EXPECT_EQ(consoleUser->consoleUser(), stranger);
    EXPECT_FALSE(consoleUser->consoleAccount());
}

TEST_F(LogindConsoleUserTest, AChangeOfTheActiveSessionIsNoticed) {
    ASSERT_TRUE(logind.addSession(QStringLiteral("c1"), QStringLiteral("seat0"), own.uid, own.name));
    int notices = 0;
    ASSERT_TRUE(consoleUser->setChangeHandler([&] { ++notices; }));

    const QString other = QStringLiteral("brx-switched-user");
    ASSERT_TRUE(logind.addSession(QStringLiteral("c3"), QStringLiteral("seat0"), 64998, other));
    ASSERT_TRUE(harness::waitFor([&] { return notices > 0; }, kConsoleBoundMs));
    EXPECT_EQ(consoleUser->consoleUser(), other);

    // An empty handler stops the notices: a second follower, told of the next switch, shows it went by.
    EXPECT_TRUE(consoleUser->setChangeHandler({}));
    const int before = notices;
    // Same connection name, so Qt gives the follower the connection that `consoleUser` already
    // uses, and both listen over one link.
    LogindConsoleUser follower(logind.connect(kConnection));
    bool followerTold = false;
    ASSERT_TRUE(follower.setChangeHandler([&] { followerTold = true; }));
    ASSERT_TRUE(logind.addSession(QStringLiteral("c4"), QStringLiteral("seat0"), own.uid, own.name));
    ASSERT_TRUE(harness::waitFor([&] { return followerTold; }, kConsoleBoundMs));
    EXPECT_EQ(notices, before);
    EXPECT_EQ(consoleUser->consoleUser(), own.name);
}

TEST(LogindConsoleUserAbsentTest, WithoutLogindNobodyIsAtTheConsoleAndThereAreNoNotices) {
    MockLogind noLogind(false);
    if (!noLogind.busRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    {
        LogindConsoleUser consoleUser(noLogind.connect(kConnection));
        EXPECT_FALSE(consoleUser.consoleUser());
        EXPECT_FALSE(consoleUser.consoleAccount());
        EXPECT_FALSE(consoleUser.setChangeHandler([] {}));
    }
    QDBusConnection::disconnectFromBus(kConnection);
}

} // namespace
