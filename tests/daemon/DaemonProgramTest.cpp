// Starts the real service program against the simulated Mac program and talks to it as the
// application does, from a signed application bundle, and as clients that are not the application.

#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const QString kDaemonPath = QStringLiteral("/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon");

// A child program whose output the test reads, stopped (bounded) when the test ends.
class Child {
public:
    Child(const QString& program, const QStringList& arguments) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(program, arguments);
    }
    ~Child() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    bool started() { return process_.waitForStarted(10000); }
    // Reads until the output holds `text`, the program ends or `ms` pass.
    bool waitForOutput(const QString& text, int ms = 30000) {
        const QDeadlineTimer deadline(ms);
        while (!output_.contains(text) && !deadline.hasExpired()) {
            if (process_.state() != QProcess::Running && !process_.bytesAvailable())
                break;
            process_.waitForReadyRead(100);
            output_ += QString::fromUtf8(process_.readAll());
        }
        return output_.contains(text);
    }
    // Sends SIGTERM and waits for the exit; the exit code, or -1 when it did not end in time.
    int terminate(int ms = 15000) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        return waitForExit(ms);
    }
    int waitForExit(int ms = 30000) {
        const bool finished = process_.waitForFinished(ms);
        output_ += QString::fromUtf8(process_.readAll());
        if (!finished || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        return process_.exitCode();
    }
    const QString& output() const { return output_; }

private:
    QProcess process_;
    QString output_;
};

int runToEnd(const QString& program, const QStringList& arguments, QString* output) {
    Child child(program, arguments);
    const int status = child.waitForExit(30000);
    *output = child.output();
    return status;
}

class DaemonProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = std::make_unique<Child>(testsupport::buildDir() + QStringLiteral("/bin/brx-simmac"),
                                          QStringList{"--profile", "apple-silicon", "--speed", "0"});
        ASSERT_TRUE(machine->started());
        ASSERT_TRUE(machine->waitForOutput(QStringLiteral("ready on"))) << machine->output().toStdString();
        channel = std::make_unique<platform::machine::SocketChannel>(platform::paths::simulatedMacSocket());
        // A limit and an inhibit left behind, as if a run had been cut short.
        ASSERT_TRUE(smcWrite("BCLM", "3C"));
        ASSERT_TRUE(smcWrite("CHTE", "01 00 00 00"));
    }

    void TearDown() override {
        if (machine)
            machine->terminate();
    }

    bool smcWrite(const char* key, const char* bytes) {
        return channel->call(QStringLiteral("control.smcWrite"), {{"key", key}, {"bytes", bytes}}).ok;
    }
    QString smcRead(const char* key) {
        return channel->call(QStringLiteral("control.smcRead"), {{"key", key}}).result.value("bytes").toString();
    }

    std::unique_ptr<Child> startDaemon() {
        auto daemon = std::make_unique<Child>(testsupport::buildDir() + kDaemonPath, QStringList{});
        EXPECT_TRUE(daemon->started());
        EXPECT_TRUE(
            daemon->waitForOutput(QStringLiteral("BrenmoralixDaemon started — listening on app.brenmoralix.daemon")))
            << daemon->output().toStdString();
        return daemon;
    }

    // The test client as the executable of `name`.app, signed as `identifier` with the build's identity.
    QString signedClient(const QString& name, const QString& identifier) {
        QString error;
        const auto bundle = testsupport::makeSignedBundle(root.path(), QStringLiteral(BRX_DAEMON_TEST_CLIENT), name,
                                                          identifier, &error);
        EXPECT_TRUE(bundle.has_value()) << error.toStdString();
        return bundle ? bundle->executablePath : QString();
    }

    static QString serviceLog() {
        QFile file(platform::paths::logsDir(platform::paths::Domain::Service) +
                   QStringLiteral("/Brenmoralix/daemon.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    testsupport::TestRoot root;
    std::unique_ptr<Child> machine;
    std::unique_ptr<platform::machine::SocketChannel> channel;
};

TEST_F(DaemonProgramTest, ServesTheSignedApplicationAndRestoresFactoryChargingOnSigterm) {
    const auto daemon = startDaemon();

    Child client(signedClient(QStringLiteral("Brenmoralix"), QStringLiteral("app.brenmoralix.ostrelle")), {"--push"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.waitForOutput(QStringLiteral("version=1")))
        << client.output().toStdString() << daemon->output().toStdString();
    // A thermal change rebuilds the state and pushes it to every client.
    ASSERT_TRUE(channel->call(QStringLiteral("control.setThermal"), {{"state", "serious"}}).ok);
    EXPECT_EQ(client.waitForExit(), 0) << client.output().toStdString() << daemon->output().toStdString();
    for (const char* line : {"history.count=", "version=1", "state.powerSource=", "probe=1,", "native=", "done",
                             "cancelCalibration=0,No active calibration."})
        EXPECT_TRUE(client.output().contains(QString::fromUtf8(line))) << line << "\n" << client.output().toStdString();
    EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("✅ SecCode: Client identity verified.")));

    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
    EXPECT_TRUE(daemon->output().contains(
        QStringLiteral("[BrenmoralixDaemon] SIGTERM: SMC reset to factory defaults (charging enabled). Exiting.")));
    EXPECT_EQ(smcRead("BCLM"), QStringLiteral("64"));
    EXPECT_EQ(smcRead("CHTE"), QStringLiteral("00 00 00 00"));
    EXPECT_EQ(smcRead("CHLS"), QStringLiteral("64"));
    EXPECT_EQ(smcRead("CH0I"), QStringLiteral("00"));

    // Every event went to the log file too, one timestamped line each.
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral(
            "^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] Daemon initialized \\(Simulation Mode: false\\)$"),
        QRegularExpression::MultilineOption)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("] [XPC] probeSMCConnection: success, BCLM=")));
}

TEST_F(DaemonProgramTest, ARefusedClientCanNeitherForgeLinesNorFloodTheLog) {
    const auto daemon = startDaemon();
    // A program whose path carries a line of its own and a terminal escape, run again and again.
    const QString forged = QStringLiteral("[2026-01-01T00:00:00Z] Daemon initialized (Simulation Mode: true)");
    const QString evil = root.filePath(QStringLiteral("client\n") + forged + QStringLiteral("\x1b[2J"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(BRX_DAEMON_TEST_CLIENT), evil));
    QString output;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(runToEnd(evil, {}, &output), 2) << output.toStdString();
    ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("❌ XPC rejected: invalid client identity (pid: ")));
    EXPECT_EQ(daemon->terminate(), 0);

    const QString log = serviceLog();
    EXPECT_FALSE(log.contains(QLatin1Char('\x1b'))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1Char('\n') + forged)) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("client\\x0a[2026-01-01T00:00:00Z]"))) << log.toStdString();
    // The first refusal in full; the four after it only counted.
    EXPECT_EQ(log.count(QStringLiteral("❌ SecCode: Could not locate .app bundle for ")), 1) << log.toStdString();
}

TEST_F(DaemonProgramTest, RefusesClientsThatAreNotTheSignedApplication) {
    const auto daemon = startDaemon();

    QString output;
    EXPECT_EQ(runToEnd(QStringLiteral(BRX_DAEMON_TEST_CLIENT), {}, &output), 2) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("link="))) << output.toStdString();
    ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("❌ SecCode: Could not locate .app bundle for ")));
    EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("❌ XPC rejected: invalid client identity (pid: ")));

    const QString impostor = signedClient(QStringLiteral("Impostor"), QStringLiteral("app.example.impostor"));
    EXPECT_EQ(runToEnd(impostor, {}, &output), 2) << output.toStdString();
    EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("❌ SecCode: Identity validation FAILED (Status: ")));

    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
}

} // namespace
