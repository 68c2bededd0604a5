/*
 * Runs the simulated Mac and the service for the end-to-end tests, and reads the simulated battery
 * through short runs of the control tool. Each reading starts the tool anew and parses its JSON,
 * so nothing is kept between two calls. startOnMains() brings the machine up before the service,
 * and the destructor takes them down in the reverse order.
 */
#include "tests/app/MachineAndService.h"

#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"
#include "tools/harness/SessionBus.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QJsonDocument>

namespace e2e {

QString program(const QString& relative) {
    return testsupport::buildDir() + QLatin1Char('/') + relative;
}

// Blocks for up to 15 seconds. A tool that cannot start, hangs, crashes or exits with a code other
// than 0 gives nullopt each time; one still running is killed as QProcess is destroyed.
std::optional<QByteArray> simctl(const QStringList& arguments) {
    QProcess tool;
    tool.start(program(QStringLiteral("bin/brx-simctl")), arguments);
    if (!tool.waitForFinished(15000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

QJsonObject battery() {
    const auto state = simctl({QStringLiteral("state")});
    // A failed run ends as an empty object, from which chargePercent() reads 0 and
    // chargeInhibited() false.
    return state ? QJsonDocument::fromJson(*state).object().value(QStringLiteral("battery")).toObject() : QJsonObject{};
}

double chargePercent() {
    return battery().value(QStringLiteral("chargePercent")).toDouble();
}

bool chargeInhibited() {
    return battery().value(QStringLiteral("chargeInhibited")).toBool();
}

std::string serviceLog() {
    QFile file(platform::paths::logsDir(platform::paths::Domain::Service) + QStringLiteral("/Brenmoralix/daemon.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(no service log)");
}

MachineAndService::~MachineAndService() {
    stopService();
    if (machineStarted_)
        simctl({QStringLiteral("stop")});
}

bool MachineAndService::startMachine(const QString& profile, double speed) {
    machineStarted_ = simctl({QStringLiteral("start"), QStringLiteral("--profile"), profile, QStringLiteral("--speed"),
                              QString::number(speed)})
                          .has_value();
    return machineStarted_;
}

bool MachineAndService::startService() {
    // The service's own log file tells what it did; its echo on standard output is not needed.
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    // Standard error still reaches the test's own output.
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start(program(QStringLiteral("Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon")), {});
    // True means that the process was launched, not that the service already answers.
    return daemon_.waitForStarted(10000);
}

bool MachineAndService::startOnMains(double charge) {
    // The chain ends at the first step that fails; a machine started by then is still stopped by
    // the destructor.
    return startMachine(QStringLiteral("apple-silicon"), 0) &&
           simctl({QStringLiteral("charge"), QString::number(charge)}) &&
           simctl({QStringLiteral("plug"), QStringLiteral("96")}) && startService();
}

void MachineAndService::stopService() {
    // The service's orderly stop puts the SMC back to factory values first: it gets time for that.
    harness::stopProcess(daemon_, 10000);
}

bool SignedApplicationTest::runsSigned() {
    if (testsupport::runsFromBundle())
        return true;
    testsupport::runCurrentTestInSignedBundle(root.path(), signedRunTimeoutMs_);
    return false;
}

void SignedApplicationTest::startOnMains(double charge) {
    // A fatal failure leaves only this helper: the calling test body goes on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(programs.startOnMains(charge)) << "the simulated Mac or the service did not start";
}

} // namespace e2e
