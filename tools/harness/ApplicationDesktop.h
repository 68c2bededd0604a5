#pragma once

#include "tools/harness/DesktopSession.h"

#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace harness {

// Runs a command-line tool to its end (within two minutes); whether it exited with 0. `output`, when
// given, receives what it printed (standard output, then standard error).
bool runTool(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);

// The simulated Mac of this process's BRX_ROOT started through `simctl` (the brx-simctl program) at
// its limit on mains, with the service of `bundle` counted as installed, as launchd would start it,
// and the launch sheets seen before, as a returning user's are. False when a step failed.
bool prepareReturningUser(const QString& simctl, const QString& bundle);
// Starts the service of `bundle` on that machine and waits until it holds the limit, then lets the
// machine run at speed 1; whether it held.
bool startHeldService(QProcess& service, const QString& simctl, const QString& bundle);

// An X server and a session bus with a status area, for one application at a time: a second
// application gets a desktop of its own, as the status area knows no item that has left.
class ApplicationDesktop {
public:
    bool isRunning() const { return x_.isRunning() && bus_.isRunning() && tray_.isServing(); }

    // The environment of a program on this desktop (desktopEnvironment).
    QProcessEnvironment environment() const;

    XServer& x() { return x_; }
    const SessionBus& bus() const { return bus_; }
    StatusNotifierWatcher& tray() { return tray_; }

    // The wide window of the application: the dashboard; 0 until it has drawn.
    unsigned long dashboard() const;

    // Starts the application of `bundle` and waits until it is in the tray; false (its log on standard
    // error) when it did not come up. What it logged meanwhile goes to `startLog` when given.
    bool startApplication(QProcess& app, const QString& bundle, QByteArray* startLog = nullptr);

    // Opens the dashboard from the tray's menu and presses the sidebar's entry at `entry`; false when
    // the dashboard did not show or the press could not be sent.
    bool openDashboardAt(QPoint entry);

private:
    XServer x_;
    SessionBus bus_;
    StatusNotifierWatcher tray_{bus_.connection()};
};

} // namespace harness
