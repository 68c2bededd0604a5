/*
 * Checks how notices travel over D-Bus, using a private bus and a fake notification server that
 * records what it is asked to show and close. The fixture holds two connections to that bus, one
 * for the server and one for the FreedesktopNotificationCenter under test, both served by the
 * test's event loop, so each asynchronous result is awaited with waitFor. Tests that need a server
 * call startServer first; the others see a bus where nobody owns the notification name. The last
 * test runs the real agent program against the same bus and reads its printed answer and exit
 * status.
 */
#include "platform/notifications/FreedesktopNotificationCenter.h"
#include "platform/clock/QtScheduler.h"
#include "platform/notifications/UserAgentNotificationCenter.h"
#include "tools/harness/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

using namespace platform::notifications;

namespace {

// A notification server on a private bus, standing in for the desktop's.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // What one Notify call carried, kept for the tests to compare.
    struct Shown {
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    // Entries are only ever appended, and an entry's position counted from 1 is its notice's
    // identifier, so the first notice shown in a test has identifier 1.
    QList<Shown> shown;
    QList<uint> closed;

signals:
    // Exported with the object, so emitting it here sends a D-Bus signal to the client side, as a
    // desktop does when the user clicks.
    void ActionInvoked(uint id, const QString& actionKey);

public slots:
    // Qt derives the D-Bus signature from these C++ types, so their order and types have to match
    // the call the client makes. The unnamed arguments are the application name, the identifier to
    // replace and the expiry time; they are ignored, so a repeated post is recorded as a new
    // notice.
    uint Notify(const QString&, uint, const QString& appIcon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int) {
        shown.append({appIcon, summary, body, actions, hints});
        return uint(shown.size());
    }
    void CloseNotification(uint id) { closed.append(id); }
    // Qt sends the return value as the first output and the reference parameters after it, so the
    // caller receives four strings: "fake", "test", "1" and "1.2".
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
};

// Turning the loop here lets the server's slots run as well as the client's callbacks, since both
// live on this thread. Blocking in any other way would leave a call to the fake server unanswered.
template <typename Predicate> bool waitFor(Predicate done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return done();
}

class FreedesktopNotificationCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test's body from running, but TearDown still runs, with the
        // connections never made.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace();
        ASSERT_TRUE(bus->isRunning()) << "dbus-daemon did not start";
        address = bus->address();
        // Qt keeps its connections in a list for the whole process under their names, so the
        // fixture's address is worked in to keep these apart from others.
        const QString name = QStringLiteral("brx-test-%1").arg(reinterpret_cast<quintptr>(this));
        // Separate connections make the two sides look like two programs to the bus, so calls and
        // signals pass through the daemon.
        serverBus.emplace(QDBusConnection::connectToBus(address, name + QStringLiteral("-server")));
        clientBus.emplace(QDBusConnection::connectToBus(address, name + QStringLiteral("-client")));
        ASSERT_TRUE(serverBus->isConnected() && clientBus->isConnected());
    }

    void TearDown() override {
        // Either connection may be missing when SetUp stopped early.
        if (serverBus)
            QDBusConnection::disconnectFromBus(serverBus->name());
        if (clientBus)
            QDBusConnection::disconnectFromBus(clientBus->name());
    }

    // Kept out of SetUp so that a test can also see the bus without a server. The object is
    // registered before the name is taken, so a client that sees the name finds the object already
    // there.
    void startServer() {
        ASSERT_TRUE(serverBus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(serverBus->registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    // Runs the service's agent on this bus, serving the bus's events meanwhile; its exit status
    // and the answer it printed.
    std::pair<int, QByteArray> runAgent(const QStringList& arguments) {
        QProcess agent;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Replaces the session bus address inherited from the user, so the agent talks to the
        // private bus and not to the real desktop.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        agent.setProcessEnvironment(environment);
        agent.start(QStringLiteral(BRX_USER_AGENT), arguments);
        // QProcess's own blocking wait would not do here: the agent's call to the fake server is
        // answered by this event loop, so the two would wait for each other.
        EXPECT_TRUE(waitFor([&] { return agent.state() == QProcess::NotRunning; }));
        // A crash gives -1, which cannot be taken for the statuses 0 and 2 that the tests expect.
        return {agent.exitStatus() == QProcess::NormalExit ? agent.exitCode() : -1, agent.readAllStandardOutput()};
    }

    // Declared first and so destroyed last: the connections and the server object go before the
    // bus they use.
    std::optional<harness::SessionBus> bus;
    QString address;
    std::optional<QDBusConnection> serverBus;
    std::optional<QDBusConnection> clientBus;
    FakeNotificationServer server;
    platform::QtScheduler scheduler;
};

TEST_F(FreedesktopNotificationCenterTest, ShowsNoticesWithTheirCategoryActionsAndClosesThem) {
    startServer();
    ASSERT_TRUE(FreedesktopNotificationCenter::serverAvailable(*clientBus));
    FreedesktopNotificationCenter center(*clientBus, scheduler);

    // An optional tells "not answered yet" from an answer of false.
    std::optional<bool> granted;
    center.requestAuthorization([&](bool g, const QString&) { granted = g; });
    ASSERT_TRUE(waitFor([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    EXPECT_EQ(center.authorizationStatus(), AuthorizationStatus::Authorized);

    // Ties the category name to its buttons. The request below carries only "cat.alert", and the
    // center has to look up the Dismiss action from it.
    center.setCategories(
        {{QStringLiteral("cat.alert"), {{QStringLiteral("DISMISS_ACTION"), QStringLiteral("Dismiss")}}}});
    Request request;
    request.identifier = QStringLiteral("thermal_pause-1");
    request.content = {QStringLiteral("Thermal Protection"), QStringLiteral("Cooling down."), true,
                       InterruptionLevel::TimeSensitive,     QStringLiteral("cat.alert"),     {}};
    // An empty text means success, so the optional is what shows that the callback ran at all.
    std::optional<QString> error;
    center.add(request, [&](const QString& e) { error = e; });
    ASSERT_TRUE(waitFor([&] { return error.has_value(); }));
    EXPECT_TRUE(error->isEmpty()) << error->toStdString();
    ASSERT_EQ(server.shown.size(), 1);
    EXPECT_EQ(server.shown[0].summary, QStringLiteral("Thermal Protection"));
    EXPECT_EQ(server.shown[0].body, QStringLiteral("Cooling down."));
    // The "default" action reports a click on the notice itself.
    EXPECT_EQ(server.shown[0].actions, (QStringList{QStringLiteral("default"), QString(),
                                                    QStringLiteral("DISMISS_ACTION"), QStringLiteral("Dismiss")}));

    center.removeDeliveredNotifications({QStringLiteral("thermal_pause-1")});
    ASSERT_TRUE(waitFor([&] { return !server.closed.isEmpty(); }));
    // The caller withdraws by its own identifier, while the server knows only the number it
    // returned from Notify, here 1. The center has to keep the link between the two.
    EXPECT_EQ(server.closed, QList<uint>{1});
}

// Desktops group notices by the desktop entry and badge them with the application's icon, both
// found in the bundle that holds the program.
TEST_F(FreedesktopNotificationCenterTest, NoticesNameTheBundlesDesktopEntryAndIcon) {
    QTemporaryDir dir;
    const QString bundle = dir.filePath(QStringLiteral("Brenmoralix.app"));
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/Resources")));
    // True only if every byte was taken. The file closes as the lambda returns, so its content is
    // on disk for the lookup that follows.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(write(bundle + QStringLiteral("/Contents/Info.plist"),
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleIdentifier</key><string>app.brenmoralix.ostrelle</string>"
                      "<key>CFBundleIconFile</key><string>Brenmoralix.svg</string></dict></plist>\n"));
    ASSERT_TRUE(write(bundle + QStringLiteral("/Contents/Resources/Brenmoralix.svg"), "<svg/>"));

    using Sender = FreedesktopNotificationCenter::Sender;
    // No program file was written at this path, only the folder around it, so the bundle is found
    // from the path and its Info.plist.
    const Sender sender = Sender::ofBundleHolding(bundle + QStringLiteral("/Contents/MacOS/Brenmoralix"));
    EXPECT_EQ(sender.desktopEntry, QStringLiteral("app.brenmoralix.ostrelle"));
    EXPECT_EQ(sender.iconPath, bundle + QStringLiteral("/Contents/Resources/Brenmoralix.svg"));
    // A program outside any bundle yields empty fields, not an error.
    const Sender outside = Sender::ofBundleHolding(dir.filePath(QStringLiteral("brx-tool")));
    EXPECT_TRUE(outside.desktopEntry.isEmpty() && outside.iconPath.isEmpty());

    startServer();
    FreedesktopNotificationCenter center(*clientBus, scheduler, QTimeZone::systemTimeZone(), sender);
    Request request;
    request.identifier = QStringLiteral("thermal_pause-1");
    request.content.title = QStringLiteral("Thermal Protection");
    std::optional<QString> error;
    center.add(request, [&](const QString& e) { error = e; });
    ASSERT_TRUE(waitFor([&] { return error.has_value(); }));
    ASSERT_EQ(server.shown.size(), 1);
    EXPECT_EQ(server.shown[0].hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("app.brenmoralix.ostrelle"));
    // The icon goes out as a file URL, not as the bare path held in the sender.
    EXPECT_EQ(server.shown[0].appIcon, QUrl::fromLocalFile(sender.iconPath).toString());
}

// Time-sensitive notices (heat, low battery) interrupt at once but must not become the server's
// "critical" ones, which stay until dismissed and pass do-not-disturb.
TEST_F(FreedesktopNotificationCenterTest, NoLevelIsSentAsCritical) {
    startServer();
    FreedesktopNotificationCenter center(*clientBus, scheduler);
    // The numbers are the urgency hint of the notification specification: 0 is low, 1 normal and 2
    // critical. Active and TimeSensitive therefore both go out as 1.
    const std::pair<InterruptionLevel, int> cases[] = {
        {InterruptionLevel::Passive, 0}, {InterruptionLevel::Active, 1}, {InterruptionLevel::TimeSensitive, 1}};
    for (const auto& [level, urgency] : cases) {
        Request request;
        request.identifier = QStringLiteral("thermal_pause-1");
        request.content.title = QStringLiteral("Thermal Protection");
        request.content.level = level;
        std::optional<QString> error;
        center.add(request, [&](const QString& e) { error = e; });
        ASSERT_TRUE(waitFor([&] { return error.has_value(); }));
        // The server's list grows with each pass, so the newest entry is the one that belongs to
        // this level.
        EXPECT_EQ(server.shown.last().hints.value(QStringLiteral("urgency")).toInt(), urgency) << int(level);
    }
}

TEST_F(FreedesktopNotificationCenterTest, AClickOnANoticeReachesTheResponseHandlerWithItsUserInfo) {
    startServer();
    FreedesktopNotificationCenter center(*clientBus, scheduler);
    std::optional<Response> response;
    center.setResponseHandler([&](const Response& r) { response = r; });
    Request request;
    request.identifier = QStringLiteral("update");
    request.content.title = QStringLiteral("Update available");
    request.content.userInfo.insert(QStringLiteral("downloadURL"), QStringLiteral("https://example.org/get"));
    std::optional<QString> error;
    center.add(request, [&](const QString& e) { error = e; });
    // The center learns the server's identifier from the reply to Notify, so the click is sent
    // only after the post has completed.
    ASSERT_TRUE(waitFor([&] { return error.has_value(); }));

    emit server.ActionInvoked(99, QStringLiteral("default")); // another client's notice
    emit server.ActionInvoked(1, QStringLiteral("default"));
    ASSERT_TRUE(waitFor([&] { return response.has_value(); }));
    EXPECT_EQ(response->requestIdentifier, QStringLiteral("update"));
    // The key "default" on the bus reaches the handler as the platform's own identifier for a
    // click on the notice.
    EXPECT_EQ(response->actionIdentifier, defaultActionIdentifier);
    // The signal carries just a number and a key, so the user info has to come from what the
    // center kept for notice 1.
    EXPECT_EQ(response->userInfo.value(QStringLiteral("downloadURL")), QStringLiteral("https://example.org/get"));
}

TEST_F(FreedesktopNotificationCenterTest, WithoutAServerAuthorisationAndPostsFail) {
    // The bus itself works here; only the owner of the notification name is absent.
    EXPECT_FALSE(FreedesktopNotificationCenter::serverAvailable(*clientBus));
    FreedesktopNotificationCenter center(*clientBus, scheduler);

    std::optional<bool> granted;
    center.requestAuthorization([&](bool g, const QString&) { granted = g; });
    ASSERT_TRUE(waitFor([&] { return granted.has_value(); }));
    EXPECT_FALSE(*granted);
    // Having no server counts as a refusal, so callers need no separate state for it.
    EXPECT_EQ(center.authorizationStatus(), AuthorizationStatus::Denied);

    std::optional<QString> error;
    center.add(Request{QStringLiteral("x"), {}, std::nullopt}, [&](const QString& e) { error = e; });
    ASSERT_TRUE(waitFor([&] { return error.has_value(); }));
    // The post has to complete with a reason; a callback that never came would leave the caller
    // waiting.
    EXPECT_FALSE(error->isEmpty());
}

// The service's agent posts one notice per run on the session bus it is given, answers with the
// server's identifier, and withdraws by that identifier in a later run.
TEST_F(FreedesktopNotificationCenterTest, TheServicesAgentPostsAndWithdrawsOnTheDesktopsServer) {
    Request request;
    request.identifier = QStringLiteral("thermal_pause-1");
    request.content = {QStringLiteral("Thermal Protection"), QStringLiteral("Cooling down."), true,
                       InterruptionLevel::Passive,           QStringLiteral("cat.alert"),     {}};
    // The actions are passed along with the request because the agent is a new process and knows
    // nothing of categories registered elsewhere.
    const QStringList post = UserAgentNotificationCenter::postArguments(
        request, {{QStringLiteral("DISMISS_ACTION"), QStringLiteral("Dismiss")}});

    // No server on the bus: the agent says so, and the service writes the notice to its log.
    EXPECT_EQ(runAgent(post), std::make_pair(0, QByteArray("{\"shown\":false}\n")));

    startServer();
    // Compared byte for byte, including the order of the keys and the line end.
    EXPECT_EQ(runAgent(post), std::make_pair(0, QByteArray("{\"id\":1,\"shown\":true}\n")));
    ASSERT_EQ(server.shown.size(), 1);
    EXPECT_EQ(server.shown[0].summary, QStringLiteral("Thermal Protection"));
    EXPECT_EQ(server.shown[0].body, QStringLiteral("Cooling down."));
    EXPECT_EQ(server.shown[0].actions, (QStringList{QStringLiteral("default"), QString(),
                                                    QStringLiteral("DISMISS_ACTION"), QStringLiteral("Dismiss")}));
    EXPECT_EQ(server.shown[0].hints.value(QStringLiteral("urgency")).toInt(), 0);

    EXPECT_EQ(runAgent(UserAgentNotificationCenter::withdrawArguments({1})),
              std::make_pair(0, QByteArray("{\"withdrawn\":1}\n")));
    EXPECT_EQ(server.closed, QList<uint>{1});

    // Input of any other form is refused before anything is shown.
    for (const QStringList& bad : {QStringList{QStringLiteral("post"), QStringLiteral("{}")}, QStringList{},
                                   QStringList{QStringLiteral("withdraw"), QStringLiteral("-1")}}) {
        const auto [status, output] = runAgent(bad);
        // Status 2 with nothing printed sets a refused command line apart from a missing server,
        // which gives status 0 and an answer.
        EXPECT_EQ(status, 2) << bad.join(' ').toStdString();
        EXPECT_TRUE(output.isEmpty());
    }
    // Still only the notice posted earlier, so none of the refused runs reached the server.
    EXPECT_EQ(server.shown.size(), 1);
}

} // namespace

#include "FreedesktopNotificationCenterTest.moc"
