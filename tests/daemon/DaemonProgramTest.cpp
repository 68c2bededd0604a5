// Starts the real service program against the simulated Mac program and talks to it as the
// application does, from a signed application bundle, and as clients that are not the application.

#include "platform/ipc/Listener.h"
#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"
#include "tests/daemon/DesktopSessionLoads.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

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
    // Also takes note of an end that happened meanwhile (a QProcess learns of it only when asked).
    bool isRunning() {
        process_.waitForFinished(0);
        return process_.state() == QProcess::Running;
    }
    qint64 pid() const { return process_.processId(); }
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
        const bool finished = process_.state() == QProcess::NotRunning || process_.waitForFinished(ms);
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

    QJsonObject battery() { return channel->call(QStringLiteral("control.state")).result.value("battery").toObject(); }
    // Charging inhibited on the SMC, waiting (bounded) for the service's next pass.
    bool waitForInhibit() {
        const QDeadlineTimer deadline(30000);
        while (!battery().value("chargeInhibited").toBool() && !deadline.hasExpired())
            QThread::msleep(100);
        return battery().value("chargeInhibited").toBool();
    }
    // The attackers' account: as root, an unprivileged one (a hostile local user, outside the caller
    // rule), who reaches the socket as any user reaches a root service's; otherwise this test's own.
    QStringList attackerAccount() {
        if (::geteuid() != 0)
            return {};
        EXPECT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
        return {QStringLiteral("65534")};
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
    // The client's code was checked by the program beside the service: what that check needs was
    // never loaded into the service, nor is a library it has no use for.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(daemon->pid()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    for (const char* library : {"/libcrypto.so", "/libssl.so", "/libQt6Network.so"})
        EXPECT_FALSE(mapped.contains(library)) << library;
    // It runs without the allocator's per-thread caches nor a cache of ended threads' stacks,
    // having started itself again in place with them off, under its own name. (The C library reads
    // the variable in place, so the copy the kernel shows has a NUL where each setting ends.)
    QFile environment(QStringLiteral("/proc/%1/environ").arg(daemon->pid()));
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    const QList<QByteArray> entries = environment.readAll().split('\0');
    EXPECT_TRUE(entries.contains("GLIBC_TUNABLES=glibc.malloc.tcache_count=0")) << "the allocator's thread caches";
    EXPECT_TRUE(entries.contains("glibc.pthread.stack_cache_size=0")) << "the ended threads' stacks";
    QFile name(QStringLiteral("/proc/%1/comm").arg(daemon->pid()));
    ASSERT_TRUE(name.open(QIODevice::ReadOnly));
    EXPECT_EQ(name.readAll().trimmed(), QByteArray("BrenmoralixDaem")) << "the name the kernel keeps, cut at 15";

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

TEST_F(DaemonProgramTest, ANoticeWithoutAClientGoesThroughTheAgentAndTheServiceLoadsNoneOfTheDesktopSession) {
    // The inhibit left behind is lifted at start, with a notice. No client to relay it to: the
    // service hands it to its agent, which finds no notification server here, and the service
    // writes it to its log instead.
    const auto daemon = startDaemon();
    ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Notifications: Notice charging_resumed")))
        << daemon->output().toStdString();
    const QStringList loaded = desktopSessionLoads(daemon->pid());
    EXPECT_TRUE(loaded.isEmpty()) << loaded.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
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

// What the service holds, read from /proc: its open descriptors and its resident memory.
struct Footprint {
    int descriptors = 0;
    qint64 residentKiB = 0;
};

Footprint footprintOf(qint64 pid) {
    Footprint footprint;
    footprint.descriptors = static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                                 .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                                 .size());
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                footprint.residentKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return footprint;
}

QString serviceSocket() {
    return platform::ipc::Listener::socketPath(QStringLiteral("app.brenmoralix.daemon"));
}

// The signed application's time from its first start to its first answer: it connects, is checked
// and accepted, and gets the state. Started again at once when it got none, as the application
// reconnects, for 20 s at most; -1 when no start got an answer.
qint64 timeToFirstAnswer(const QString& application) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        QString output;
        if (runToEnd(application, {"--state"}, &output) == 0)
            return timer.elapsed();
        std::printf("the application got no answer: %s\n", qPrintable(output.trimmed()));
    }
    return -1;
}

QString join(const std::vector<qint64>& values) {
    QStringList texts;
    for (const qint64 value : values)
        texts << QString::number(value);
    return texts.join(QStringLiteral(", "));
}

TEST_F(DaemonProgramTest, UnderAChurnAndAnIdleFloodTheSignedApplicationGetsInAndTheLimitHolds) {
    // The accounts the caller rule admits are trusted with the limit (see platform/identity/README.md);
    // the attack that matters comes from another one.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to attack as an account outside the caller rule";
#ifdef __SANITIZE_ADDRESS__
    // The bounds are the shipped service's: an instrumented one is several times slower and keeps
    // what it frees in quarantine.
    GTEST_SKIP() << "measures the uninstrumented service";
#endif
    // The battery charges towards the limit of 80 while the attack runs.
    ASSERT_TRUE(channel->call(QStringLiteral("control.setCharge"), {{"percent", 79.5}}).ok);
    ASSERT_TRUE(channel->call(QStringLiteral("control.plug"), {{"watts", 96}}).ok);
    const auto daemon = startDaemon();
    const QString application = signedClient(QStringLiteral("Brenmoralix"), QStringLiteral("app.brenmoralix.ostrelle"));
    std::vector<qint64> alone;
    for (int i = 0; i < 3; ++i)
        alone.push_back(timeToFirstAnswer(application));
    const Footprint before = footprintOf(daemon->pid());
    ASSERT_TRUE(channel->call(QStringLiteral("control.setSpeed"), {{"speed", 60}}).ok);

    // 200 clients connecting, saying hello and closing over and over, and 1,000 that connect and
    // say nothing, for 60 s; the application starts three times meanwhile.
    Child attacker(QStringLiteral(BRX_ATTACK_PEER),
                   QStringList{"flood", serviceSocket(), "60", "200", "1000"} + attackerAccount());
    ASSERT_TRUE(attacker.started());
    Footprint most = before;
    std::vector<qint64> underAttack;
    QElapsedTimer attack;
    attack.start();
    while (attacker.isRunning()) {
        const Footprint now = footprintOf(daemon->pid());
        most.descriptors = std::max(most.descriptors, now.descriptors);
        most.residentKiB = std::max(most.residentKiB, now.residentKiB);
        if (underAttack.size() < 3 && attack.elapsed() > 10000 + 15000 * qint64(underAttack.size()))
            underAttack.push_back(timeToFirstAnswer(application));
        QThread::msleep(100);
    }
    ASSERT_EQ(attacker.waitForExit(), 0) << attacker.output().toStdString();
    const QString report = attacker.output();
    EXPECT_TRUE(report.contains(QStringLiteral("idle=1000 "))) << report.toStdString();
    EXPECT_GT(report.section(QStringLiteral("connects="), 1).section(' ', 0, 0).toLongLong(), 10000)
        << report.toStdString();
    std::printf("[figures] churn and idle flood: %s; service descriptors %d -> at most %d, resident %lld -> at most "
                "%lld KiB; first answer alone %s ms, under attack %s ms\n",
                qPrintable(attacker.output().trimmed()), before.descriptors, most.descriptors,
                static_cast<long long>(before.residentKiB), static_cast<long long>(most.residentKiB),
                qPrintable(join(alone)), qPrintable(join(underAttack)));

    ASSERT_EQ(underAttack.size(), 3u);
    for (const qint64 elapsed : underAttack) {
        EXPECT_GE(elapsed, 0) << "the signed application got no answer under attack";
        // Two seconds on an idle machine; generous for a loaded one.
        EXPECT_LT(elapsed, 20000);
    }
    EXPECT_LT(most.descriptors, before.descriptors + 80);
    EXPECT_LT(most.residentKiB, before.residentKiB + 64 * 1024);
    // The limit held: charging stopped at 80.
    EXPECT_TRUE(waitForInhibit());
    EXPECT_LT(battery().value("chargePercent").toDouble(), 81);
    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
}

TEST_F(DaemonProgramTest, WhatARefusedClientSendsBeforeAcceptanceCostsTheServiceLittle) {
    const auto daemon = startDaemon();
    const Footprint before = footprintOf(daemon->pid());
    std::vector<std::unique_ptr<Child>> stuffers;
    // Half of them of this test's account, which the caller rule admits: they wait for the code check.
    const QStringList outsider = attackerAccount();
    for (int i = 0; i < 8; ++i) {
        stuffers.push_back(
            std::make_unique<Child>(QStringLiteral(BRX_ATTACK_PEER),
                                    QStringList{"stuff", serviceSocket(), "5"} + (i % 2 ? outsider : QStringList{})));
        ASSERT_TRUE(stuffers.back()->started());
    }
    Footprint most = before;
    for (const auto& stuffer : stuffers)
        while (stuffer->isRunning()) {
            most.residentKiB = std::max(most.residentKiB, footprintOf(daemon->pid()).residentKiB);
            QThread::msleep(50);
        }
    for (const auto& stuffer : stuffers) {
        ASSERT_EQ(stuffer->waitForExit(), 0) << stuffer->output().toStdString();
        EXPECT_TRUE(stuffer->output().contains(QStringLiteral("closed=1"))) << stuffer->output().toStdString();
        const qint64 written = stuffer->output().section(QStringLiteral("written="), 1).section(' ', 0, 0).toLongLong();
        // The kernel's socket buffers and a few KiB of the service's: not the frames.
        EXPECT_LT(written, 4LL << 20) << stuffer->output().toStdString();
    }
    std::printf("[figures] 8 clients writing before acceptance: service resident %lld -> at most %lld KiB\n",
                static_cast<long long>(before.residentKiB), static_cast<long long>(most.residentKiB));
    EXPECT_LT(most.residentKiB, before.residentKiB + 32 * 1024);
    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
}

TEST_F(DaemonProgramTest, ABundleTooLargeToCheckIsRefusedAtOnceAndHoldsUpNobody) {
    const auto daemon = startDaemon();
    QString error;
    const auto huge =
        testsupport::makeSignedBundle(root.path(), QStringLiteral(BRX_DAEMON_TEST_CLIENT), QStringLiteral("Huge"),
                                      QStringLiteral("app.brenmoralix.ostrelle"), &error);
    ASSERT_TRUE(huge.has_value()) << error.toStdString();
    {
        QFile sparse(huge->bundlePath + QStringLiteral("/Contents/Resources/huge.bin"));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(20LL << 30));
    }
    const QString application = signedClient(QStringLiteral("Brenmoralix"), QStringLiteral("app.brenmoralix.ostrelle"));

    QElapsedTimer timer;
    timer.start();
    Child attacker(huge->executablePath, {"--state"});
    ASSERT_TRUE(attacker.started());
    EXPECT_GE(timeToFirstAnswer(application), 0);
    EXPECT_EQ(attacker.waitForExit(), 2) << attacker.output().toStdString();
    // Sizes are counted before a byte is read: refused in far less than hashing 20 GiB would take.
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("❌ SecCode: Identity validation FAILED (Status: ")));
    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
}

// The code check programs the service is running now: children of `pid` by that name.
int codeChecksRunning(qint64 pid) {
    int running = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (comm) state ppid ...": the name may hold spaces, the fields after it do not.
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (line.contains("(BrenmoralixCode") && fields.size() > 1 && fields.at(1).toLongLong() == pid)
            ++running;
    }
    return running;
}

// Clients of the application's own account hold the code check busy with a copy of the application
// that costs seconds to check (more files than a check reads, so no verdict on it is kept and every
// connection runs the check again). The application, checked once before, connects meanwhile: the
// verdict kept for it answers at once, before the queue of costly checks, which is still running.
TEST_F(DaemonProgramTest, UnderAFloodOfCostlyChecksTheApplicationCheckedBeforeGetsInAtOnce) {
    const auto daemon = startDaemon();
    const QString application = signedClient(QStringLiteral("Brenmoralix"), QStringLiteral("app.brenmoralix.ostrelle"));
    ASSERT_GE(timeToFirstAnswer(application), 0) << "checked once, alone";
    const QString costly = signedClient(QStringLiteral("Costly"), QStringLiteral("app.brenmoralix.ostrelle"));
    const QString many = QFileInfo(costly).absolutePath() + QStringLiteral("/../Resources/many");
    for (int folder = 0; folder < 5; ++folder) {
        const QString dir = QStringLiteral("%1/%2").arg(many).arg(folder);
        ASSERT_TRUE(QDir().mkpath(dir));
        for (int n = 0; n < 5000; ++n) {
            QFile file(QStringLiteral("%1/%2").arg(dir).arg(n));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
    }
    const int descriptorsBefore = footprintOf(daemon->pid()).descriptors;
    // One place of the account's waiting clients is left for the application.
    std::vector<std::unique_ptr<Child>> flood;
    for (int i = 0; i < 15; ++i) {
        flood.push_back(std::make_unique<Child>(costly, QStringList{"--state"}));
        ASSERT_TRUE(flood.back()->started());
    }
    // Every flooding client waits for its check, and the first check runs.
    const QDeadlineTimer deadline(60000);
    while ((footprintOf(daemon->pid()).descriptors < descriptorsBefore + 15 || codeChecksRunning(daemon->pid()) == 0) &&
           !deadline.hasExpired())
        QThread::msleep(20);
    ASSERT_FALSE(deadline.hasExpired()) << "the flood never reached the code check";

    QString output;
    EXPECT_EQ(runToEnd(application, {"--state"}, &output), 0) << output.toStdString();
    int stillWaiting = 0;
    for (const auto& client : flood)
        stillWaiting += client->isRunning() ? 1 : 0;
    EXPECT_GE(stillWaiting, 8) << "the application waited behind the costly checks";
    for (const auto& client : flood)
        EXPECT_EQ(client->waitForExit(120000), 2) << client->output().toStdString();
    EXPECT_EQ(daemon->terminate(), 0) << daemon->output().toStdString();
}

} // namespace
