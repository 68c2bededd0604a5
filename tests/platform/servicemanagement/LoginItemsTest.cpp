/*
 * Exercises login items kept as desktop entries in an autostart folder, using real files under a
 * temporary directory. The fixture lays out a bundle with one template entry, and the tests
 * register, query and unregister services against it. Each step asks through a newly built
 * XdgLoginItems, so no object carries state from one step to the next and the entry file is what
 * links them.
 */
#include "platform/servicemanagement/XdgLoginItems.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace platform::servicemanagement;

namespace {

const ServiceId kAgent{ServiceKind::Agent, QStringLiteral("app.brenmoralix.app.plist")};
// Has no name of its own: its entry is named after the identifier that items() passes in.
const ServiceId kMainApp{ServiceKind::MainApp, {}};

class LoginItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A bundle whose path needs quoting in an Exec line.
        bundle = dir.filePath(QStringLiteral("My Apps/Brenmoralix.app"));
        // QFile does not create missing parent folders, so this must come before the template is
        // written.
        QDir().mkpath(bundle + QStringLiteral("/Contents/Library/LaunchAgents"));
        // Exec and Icon are relative to the bundle here, which lets a test see them turned into
        // absolute paths on registration.
        writeFile(bundle + QStringLiteral("/Contents/Library/LaunchAgents/app.brenmoralix.app.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Brenmoralix\nExec=Contents/MacOS/Brenmoralix\n"
                  "Icon=Contents/Resources/Brenmoralix.svg\n");
    }

    // Replaces any earlier content. A failed ASSERT leaves only this helper; the calling test
    // carries on.
    static void writeFile(const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // An unreadable file yields empty bytes, so the content checks on it fail instead of the read
    // itself.
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The autostart folder is not created by the fixture, so the first registration starts without
    // it.
    XdgLoginItems items() const {
        return XdgLoginItems(bundle, QStringLiteral("app.brenmoralix.ostrelle"),
                             dir.filePath(QStringLiteral("autostart")));
    }

    QTemporaryDir dir;
    QString bundle;
};

TEST_F(LoginItemsTest, TheAgentIsAnAutostartEntryThatStartsThisBundlesProgram) {
    EXPECT_EQ(items().status(kAgent), ServiceStatus::NotRegistered);
    // The result is an optional error: empty means success, hence ASSERT_FALSE.
    ASSERT_FALSE(items().registerService(kAgent));
    EXPECT_EQ(items().status(kAgent), ServiceStatus::Enabled);
    const QByteArray entry = readFile(items().entryPath(kAgent));
    // The space in "My Apps" forces quotes around the Exec path, while the Icon value below is
    // expected unquoted.
    EXPECT_TRUE(entry.contains(("Exec=\"" + bundle + "/Contents/MacOS/Brenmoralix\"").toUtf8())) << entry.constData();
    EXPECT_TRUE(entry.contains(("\nIcon=" + bundle + "/Contents/Resources/Brenmoralix.svg\n").toUtf8()))
        << entry.constData();
    EXPECT_TRUE(items().entryPath(kAgent).endsWith("/autostart/app.brenmoralix.app.desktop"));

    ASSERT_FALSE(items().unregisterService(kAgent));
    EXPECT_EQ(items().status(kAgent), ServiceStatus::NotRegistered);
}

TEST_F(LoginItemsTest, AnEntrySwitchedOffInTheDesktopCountsAsNotRegisteredAndRegisteringSwitchesItOn) {
    ASSERT_FALSE(items().registerService(kAgent));
    for (const QByteArray& line : {QByteArray("Hidden=true"), QByteArray("X-GNOME-Autostart-enabled=false")}) {
        // The file is read in full before writeFile truncates it, so the line is added to the
        // entry just registered. The second round relies on the first having ended with a working
        // entry.
        writeFile(items().entryPath(kAgent), readFile(items().entryPath(kAgent)) + "\n" + line + "\n");
        EXPECT_EQ(items().status(kAgent), ServiceStatus::NotRegistered) << line.constData();
        ASSERT_FALSE(items().registerService(kAgent));
        EXPECT_EQ(items().status(kAgent), ServiceStatus::Enabled) << line.constData();
    }
}

TEST_F(LoginItemsTest, UnregisteringWhatIsNotRegisteredFailsAndAMissingTemplateIsNotFound) {
    const auto error = items().unregisterService(kMainApp);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(errorDomain::serviceManagement, errorCode::jobNotFound));
    EXPECT_EQ(items().status(kMainApp), ServiceStatus::NotRegistered);

    const ServiceId other{ServiceKind::Agent, QStringLiteral("other.plist")};
    // The bundle holds no template for this name, which is told apart from a known service that is
    // merely not registered.
    EXPECT_EQ(items().status(other), ServiceStatus::NotFound);
    EXPECT_TRUE(items().registerService(other));
}

TEST_F(LoginItemsTest, TheApplicationsOwnOlderItemIsAnEntryNamedAfterTheBundle) {
    ASSERT_FALSE(items().registerService(kMainApp));
    EXPECT_TRUE(items().entryPath(kMainApp).endsWith("/autostart/app.brenmoralix.ostrelle.desktop"));
    EXPECT_EQ(items().status(kMainApp), ServiceStatus::Enabled);
    EXPECT_EQ(items().status(kAgent), ServiceStatus::NotRegistered);
}

} // namespace
