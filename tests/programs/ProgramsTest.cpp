#include "tests/support/TestRoot.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Starts the program under a temporary root, waits for its log to say it started, and stops it with
// SIGTERM, as launchd and the login session do: it must leave with status 0.
void expectStartsAndExitsCleanlyOnSigterm(const char* executable, const char* startedLine) {
    testsupport::TestRoot root;
    const QString path =
        testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/") + QString::fromLatin1(executable);
    ASSERT_TRUE(QFileInfo(path).isExecutable()) << path.toStdString();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, {});
    ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();

    QByteArray log;
    const QDeadlineTimer startDeadline(60000);
    while (!log.contains(startedLine) && process.state() == QProcess::Running && !startDeadline.hasExpired()) {
        process.waitForReadyRead(200);
        log += process.readAll();
    }
    ASSERT_TRUE(log.contains(startedLine)) << log.toStdString();

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    const bool finished = process.waitForFinished(10000);
    log += process.readAll();
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    ASSERT_TRUE(finished) << "still running 10 s after SIGTERM\n" << log.toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << log.toStdString();
}

// The build step that links a program, as the build tool would run it.
QString linkCommandOf(const QString& program) {
    QProcess ninja;
    ninja.start(QStringLiteral(BRX_MAKE_PROGRAM),
                {QStringLiteral("-C"), testsupport::buildDir(), QStringLiteral("-t"), QStringLiteral("commands"),
                 QStringLiteral("-s"), QStringLiteral("Brenmoralix.app/Contents/MacOS/") + program});
    if (!ninja.waitForFinished(30000) || ninja.exitCode() != 0)
        return {};
    return QString::fromUtf8(ninja.readAllStandardOutput());
}

// Building only the programs (as the run script does) must leave the bundle signed, and a rebuild of
// either program must sign again, so signing belongs to each program's own link step.
TEST(ProgramsTest, LinkingEitherProgramSignsTheBundle) {
    const QString bundleSeal = QStringLiteral("--identifier app.brenmoralix.ostrelle");
    const QString serviceSignature = QStringLiteral("--executable --identifier app.brenmoralix.daemon");

    const QString service = linkCommandOf(QStringLiteral("BrenmoralixDaemon"));
    ASSERT_FALSE(service.isEmpty());
    ASSERT_TRUE(service.contains(serviceSignature)) << service.toStdString();
    EXPECT_GT(service.indexOf(bundleSeal), service.indexOf(serviceSignature)) << service.toStdString();

    const QString application = linkCommandOf(QStringLiteral("Brenmoralix"));
    ASSERT_FALSE(application.isEmpty());
    EXPECT_TRUE(application.contains(bundleSeal)) << application.toStdString();
}

TEST(ProgramsTest, DaemonStartsAndExitsCleanlyOnSigterm) {
    expectStartsAndExitsCleanlyOnSigterm("BrenmoralixDaemon", "BrenmoralixDaemon started");
}

TEST(ProgramsTest, ApplicationStartsAndExitsCleanlyOnSigterm) {
    expectStartsAndExitsCleanlyOnSigterm("Brenmoralix", "Brenmoralix started");
}

} // namespace
