#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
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
// Handles events until `condition` holds or `timeoutMs` pass; whether it held.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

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

} // namespace e2e
