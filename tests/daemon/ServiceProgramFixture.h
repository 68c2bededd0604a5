#pragma once

#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/service/DaemonMain.h"
#include "platform/paths/Paths.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/SessionBus.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>

// The real programs: the simulated Mac and the service, each a process of its own, under a private
// root. A test plays the person at the machine through the control tool, talks to the service as
// the signed application does, and watches the battery and the service's log.
namespace service_program {

// What the service logs once it is ready for clients.
inline const QString kStartedLine = QStringLiteral("BrenmoralixDaemon started — listening on app.brenmoralix.daemon");

// Runs the event loop until `done` holds or `milliseconds` have passed.
inline bool waitUntil(const std::function<bool()>& done, int milliseconds) {
    return harness::waitFor(done, milliseconds);
}

// Runs a program to its end (bounded); its exit code, or -1 when it crashed or did not end in time.
inline int runToEnd(const QString& program, const QStringList& arguments, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(30000);
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    *output = QString::fromUtf8(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The service's orderly stop puts the SMC back to factory values first: it gets time for that.
inline void stop(QProcess& process) {
    harness::stopProcess(process, 15000);
}

// The signed application's side of the link, kept open: every line it prints, as it comes.
class Watcher {
public:
    void start(const QString& client, int seconds) {
        process_.setProgram(client);
        process_.setArguments({"--watch", QString::number(seconds)});
        process_.start();
        ASSERT_TRUE(process_.waitForStarted(10000));
    }
    ~Watcher() { stop(process_); }

    QStringList lines() {
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        return output_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList linesStartingWith(const QString& prefix) {
        QStringList out;
        for (const QString& line : lines())
            if (line.startsWith(prefix))
                out << line;
        return out;
    }
    bool waitForLine(const QRegularExpression& pattern, int milliseconds) {
        return waitUntil(
            [&] {
                const QStringList all = lines();
                return std::any_of(all.begin(), all.end(),
                                   [&](const QString& line) { return pattern.match(line).hasMatch(); });
            },
            milliseconds);
    }

private:
    QProcess process_;
    QString output_;
};

class ServiceProgram : public testing::Test {
protected:
    // Starts the simulated Mac program as `profile` at `speed`.
    void startMachine(const QString& profile, const QString& speed) {
        machine_.setProgram(testsupport::buildDir() + "/bin/brx-simmac");
        machine_.setArguments({"--profile", profile, "--speed", speed});
        machine_.start();
        ASSERT_TRUE(machine_.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([] { return QFileInfo::exists(platform::paths::simulatedMacSocket()); }, 10000));
    }

    void TearDown() override {
        stop(service_);
        stop(machine_);
    }

    // Starts the service; with a `timeScale` above 1 its clock runs that many times as fast as the
    // machine's, so its minute's tick and its five minutes between evaluations cost seconds.
    void startService(double timeScale = 1) {
        service_.setProgram(testsupport::buildDir() + "/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon");
        service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QString::fromLatin1(kTimeScaleVariable));
        if (timeScale > 1)
            environment.insert(QString::fromLatin1(kTimeScaleVariable), QString::number(timeScale));
        service_.setProcessEnvironment(environment);
        service_.start();
        ASSERT_TRUE(service_.waitForStarted(10000));
    }

    // The Apple-silicon machine with its battery standing still (speed 0) at `charge` on a 96 W
    // adapter: where the battery is when the service acts does not depend on how quickly this
    // machine starts the programs.
    void standOnMainsAt(double charge) {
        ASSERT_NO_FATAL_FAILURE(startMachine("apple-silicon", "0"));
        ASSERT_TRUE(simctl({"charge", QString::number(charge)}));
        ASSERT_TRUE(simctl({"plug", "96"}));
    }
    // Starts the service (again) and waits until it is ready for clients; the signed application's
    // client is made on the first start.
    void startAndWait() {
        const qsizetype before = serviceLog().count(kStartedLine);
        ASSERT_NO_FATAL_FAILURE(startService());
        ASSERT_TRUE(waitUntil([&] { return serviceLog().count(kStartedLine) == before + 1; }, 60000))
            << serviceLog().toStdString();
        if (application_.isEmpty())
            application_ = signedApplicationClient();
    }
    // Sends the commands in one go as the signed application; the lines of its output that match
    // `reply`, in the order they came.
    QString replies(const QStringList& commands, const QRegularExpression& reply) {
        QString output;
        const int status = runToEnd(application_, commands, &output);
        EXPECT_EQ(status, 0) << output.toStdString() << serviceLog().toStdString();
        return output.split(QLatin1Char('\n')).filter(reply).join(QLatin1Char('\n'));
    }

    static bool simctl(const QStringList& args, QString* out = nullptr) {
        QProcess process;
        process.start(testsupport::buildDir() + "/bin/brx-simctl", args);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
            return false;
        }
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    static QJsonObject machineState() {
        QString text;
        if (!simctl({"state"}, &text))
            return {};
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }
    // The SMC writes since the log was last cleared, as "KEY=bytes".
    static QStringList smcWrites() {
        QString text;
        EXPECT_TRUE(simctl({"smc", "log"}, &text));
        QStringList writes;
        for (const QJsonValue& write : QJsonDocument::fromJson(text.toUtf8()).object().value("writes").toArray())
            writes << write["key"].toString() + "=" + write["bytes"].toString();
        return writes;
    }
    static QJsonObject battery() { return machineState().value("battery").toObject(); }
    static QString smcKey(const char* key) {
        return machineState().value("smc").toObject().value(QLatin1String(key)).toString();
    }
    // The power assertions as the machine's own `pmset -g assertions` lists them.
    static QString pmsetAssertions() {
        QString text;
        EXPECT_EQ(runToEnd(testsupport::buildDir() + "/system/usr/bin/pmset", {"-g", "assertions"}, &text), 0);
        return text;
    }
    static bool inhibited() { return battery().value("chargeInhibited").toBool(); }
    static double percent() { return battery().value("chargePercent").toDouble(); }
    // The test client in a bundle signed as the application, so the service takes its calls.
    QString signedApplicationClient() {
        QString error;
        const auto bundle =
            testsupport::makeSignedBundle(root_.path(), QStringLiteral(BRX_DAEMON_TEST_CLIENT),
                                          QStringLiteral("Brenmoralix"), testsupport::applicationIdentifier(), &error);
        EXPECT_TRUE(bundle.has_value()) << error.toStdString();
        return bundle ? bundle->executablePath : QString();
    }

    // Sends one settings record as the application would; true once the service has taken it.
    bool sendSettings(const QString& client, const QStringList& options) {
        QString output;
        const int status = runToEnd(client, options, &output);
        EXPECT_EQ(status, 0) << output.toStdString() << serviceLog().toStdString();
        return status == 0;
    }

    static QString serviceLog() {
        QFile file(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    testsupport::TestRoot root_;
    QProcess machine_;
    QProcess service_;
    // The test client in its signed bundle, once startAndWait() has made it.
    QString application_;
};

} // namespace service_program
