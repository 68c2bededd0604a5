/*
 * Checks which program and arguments DesktopWorkspace picks for a settings pane on a given
 * desktop, and that opening a pane really runs that program. The fixture puts a temporary folder
 * first on PATH, and install() places shell scripts there under the real programs' names.
 * settingsCommand is told the desktop by its caller, while a workspace object follows
 * XDG_CURRENT_DESKTOP even when it changes after construction. Both variables belong to the whole
 * process, so the fixture restores them after each test.
 */
#include "platform/workspace/DesktopWorkspace.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

using platform::workspace::DesktopWorkspace;
using platform::workspace::SettingsPane;

// A folder on PATH with a stand-in for one desktop's settings program, which writes its arguments
// to a file beside it.
class DesktopWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        savedPath = qgetenv("PATH");
        savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("PATH", folder.path().toLocal8Bit() + ':' + savedPath);
    }
    void TearDown() override {
        qputenv("PATH", savedPath);
        // A null value means the variable was not set at all, as opposed to set but empty, so it
        // is removed again.
        if (savedDesktop.isNull())
            qunsetenv("XDG_CURRENT_DESKTOP");
        else
            qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
    }
    void install(const char* program) {
        QFile script(folder.filePath(QLatin1String(program)));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/opened\"\n");
        script.close();
        // Without the execute permission the script could not be started as a program.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QTemporaryDir folder;
    QByteArray savedPath;
    QByteArray savedDesktop;
};

TEST_F(DesktopWorkspaceTest, EachPaneIsTheDesktopsOwnPageWhereItsProgramIsInstalled) {
    install("gnome-control-center");
    install("xfce4-power-manager-settings");
    struct Case {
        const char* desktops;
        SettingsPane pane;
        const char* program; // none expected when null
        QStringList arguments;
    };
    // The first entry names its desktop second in a colon-separated list, so the whole list has to
    // be searched.
    const Case cases[] = {
        {"ubuntu:GNOME", SettingsPane::Battery, "gnome-control-center", {"power"}},
        {"XFCE", SettingsPane::Battery, "xfce4-power-manager-settings", {}},
        {"KDE", SettingsPane::Battery, nullptr, {}}, // its program is not installed here
        {"sway", SettingsPane::Battery, nullptr, {}},
        {"", SettingsPane::Battery, nullptr, {}},
        {"GNOME", SettingsPane::Notifications, "gnome-control-center", {"notifications"}},
        {"XFCE", SettingsPane::Notifications, nullptr, {}}, // its program is not installed here
        {"sway", SettingsPane::Notifications, nullptr, {}},
        {"GNOME", SettingsPane::LoginItems, nullptr, {}},
        {"GNOME", SettingsPane::FullDiskAccess, nullptr, {}},
    };
    for (const Case& c : cases) {
        const auto command = DesktopWorkspace::settingsCommand(c.pane, QString::fromLatin1(c.desktops));
        if (!c.program) {
            EXPECT_FALSE(command.has_value()) << c.desktops;
            continue;
        }
        ASSERT_TRUE(command) << c.desktops;
        EXPECT_EQ(command->program, folder.filePath(QLatin1String(c.program))) << c.desktops;
        EXPECT_EQ(command->arguments, c.arguments) << c.desktops;
    }
}

TEST_F(DesktopWorkspaceTest, OpensThePageItOffersAndOffersNoneElsewhere) {
    install("gnome-control-center");
    DesktopWorkspace workspace;
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    ASSERT_TRUE(workspace.canOpenSettings(SettingsPane::Battery));
    EXPECT_FALSE(workspace.canOpenSettings(SettingsPane::LoginItems));
    ASSERT_TRUE(workspace.openSettings(SettingsPane::Battery));
    // The program runs on its own: wait for what it wrote, with a generous bound.
    const auto written = [&] {
        QFile opened(folder.filePath(QStringLiteral("opened")));
        // The shell creates the file before echo fills it, so an empty file counts as not yet
        // written, like a missing one. trimmed() drops echo's newline.
        return opened.open(QIODevice::ReadOnly) ? opened.readAll().trimmed() : QByteArray();
    };
    const QDeadlineTimer deadline(30000);
    while (written().isEmpty() && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(written(), "power");

    qputenv("XDG_CURRENT_DESKTOP", "sway");
    EXPECT_FALSE(workspace.canOpenSettings(SettingsPane::Battery));
    // Opening must refuse by itself too, for a caller that did not ask canOpenSettings first.
    EXPECT_FALSE(workspace.openSettings(SettingsPane::Battery));
}

} // namespace
