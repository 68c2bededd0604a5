#pragma once

#include "tests/support/TestRoot.h"
#include "tools/harness/EventLoopWait.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

// The real programs for the application's end-to-end tests: the simulated Mac program and the
// signed service from the build's bundle, both under the test's BRX_ROOT.
namespace e2e {

// A program of the build, by its path below the build folder.
QString program(const QString& relative);
// Runs the control tool of the simulated Mac; its standard output, or nothing when it failed.
std::optional<QByteArray> simctl(const QStringList& arguments);
// The simulated battery as the control tool reports it; its charge, and whether charging is inhibited.
QJsonObject battery();
double chargePercent();
bool chargeInhibited();
// The service's own log file, for failure messages.
std::string serviceLog();
using harness::waitFor;

// Starts the simulated Mac (stopped again on destruction) and the service (terminated on
// destruction or by stopService()).
class MachineAndService {
public:
    MachineAndService() = default;
    ~MachineAndService();
    MachineAndService(const MachineAndService&) = delete;
    MachineAndService& operator=(const MachineAndService&) = delete;

    // The machine `profile` running `speed` times faster than real time.
    bool startMachine(const QString& profile, double speed);
    bool startService();
    // The Apple-silicon machine with its battery standing still (speed 0) at `charge` on a 96 W
    // adapter, then the service: where the battery is when the service acts does not depend on how
    // quickly this machine starts the programs.
    bool startOnMains(double charge);
    // Terminates the service and waits for it to end.
    void stopService();

private:
    bool machineStarted_ = false;
    QProcess daemon_;
};

// A test that talks to the real service as the application. The service serves only the signed
// application, so the test program started from the build folder copies itself into a bundle signed
// like the application and runs the same test there; that copy starts the programs and checks.
class SignedApplicationTest : public ::testing::Test {
protected:
    // `signedRunTimeoutMs`: longer than the waits of the signed run together, shorter than the test's
    // own time limit.
    explicit SignedApplicationTest(int signedRunTimeoutMs) : signedRunTimeoutMs_(signedRunTimeoutMs) {}

    // In the signed copy, true. In the build folder, runs the signed copy, reports its outcome as this
    // test's and returns false: the test body ends there.
    bool runsSigned();
    // The battery standing still at `charge` on mains, and the service (see startOnMains).
    void startOnMains(double charge);

    testsupport::TestRoot root;
    MachineAndService programs;

private:
    int signedRunTimeoutMs_;
};

} // namespace e2e
