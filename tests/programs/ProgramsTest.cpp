#include "tests/support/TestRoot.h"

#include "core/model/BatteryModel.h"
#include "platform/prefs/FilePreferences.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Starts the program under the current root, waits for its log to say it started, and stops it with
// SIGTERM, as launchd and the login session do: it must leave with status 0. `log` gets what it wrote.
void expectStartsAndExitsCleanlyOnSigterm(const char* executable, const char* startedLine,
                                          const QProcessEnvironment& extra = {}, QByteArray* written = nullptr) {
    const QString path =
        testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/") + QString::fromLatin1(executable);
    ASSERT_TRUE(QFileInfo(path).isExecutable()) << path.toStdString();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(extra);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, {});
    ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();

    QByteArray local;
    QByteArray& log = written ? *written : local;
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
    const testsupport::TestRoot root;
    expectStartsAndExitsCleanlyOnSigterm("BrenmoralixDaemon", "BrenmoralixDaemon started");
}

// On a machine without BlueZ (here: a system bus that is not there) the application uses the
// simulated radio without a word about Bluetooth: a line from Qt Bluetooth would read like a fault.
TEST(ProgramsTest, ApplicationStartsAndExitsCleanlyOnSigterm) {
    const testsupport::TestRoot root;
    QProcessEnvironment noSystemBus;
    noSystemBus.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + root.path() + QStringLiteral("/no-system-bus"));
    QByteArray log;
    // The Bluetooth transport asks for its radio once the shared key is ready, after the start line.
    expectStartsAndExitsCleanlyOnSigterm("Brenmoralix", "BLE mac: peripheral state", noSystemBus, &log);
    EXPECT_TRUE(log.contains("Brenmoralix started")) << log.toStdString();
    EXPECT_FALSE(log.contains("Bluez")) << log.toStdString();
    // Each line says when it was written, in UTC, as the service's do.
    static const QRegularExpression stamped(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] app\.brenmoralix\.App: Brenmoralix started$)"),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(stamped.match(QString::fromUtf8(log)).hasMatch()) << log.toStdString();
}

// The model's stored values live in the application's own preferences domain: what one run leaves
// there, the next run reads.
TEST(ProgramsTest, ApplicationKeepsTheModelsStoredValuesAcrossRestarts) {
    const testsupport::TestRoot root;
    const auto domain = [] {
        return std::make_unique<platform::FilePreferences>(platform::paths::Domain::User,
                                                           QString(platform::preferenceDomains::application));
    };

    // A first run keeps the reminder switch as the model starts with it.
    expectStartsAndExitsCleanlyOnSigterm("Brenmoralix", "Brenmoralix started");
    EXPECT_EQ(domain()->boolValue(ModelSettings::kMonthlyCalibrationReminderKey), false);

    // What a session left behind after the user calibrated, switched the reminder on and edited the
    // profile; the next run starts from it and keeps it.
    const platform::WallTime calibrated = std::chrono::sys_days(std::chrono::year(2026) / 11 / 2);
    const platform::WallTime edited = calibrated + std::chrono::hours(30);
    {
        const auto left = domain();
        left->setBool(ModelSettings::kMonthlyCalibrationReminderKey, true);
        left->setDate(ModelSettings::kLastCalibrationDateKey, calibrated);
        left->setDate(ModelSettings::kProfileEditedAtKey, edited);
        left->setString(FleetState::kSelectedDeviceIDKey, QStringLiteral("3F2A9C1E-0000-4000-8000-00000000BEEF"));
    }
    expectStartsAndExitsCleanlyOnSigterm("Brenmoralix", "Brenmoralix started");
    const auto kept = domain();
    EXPECT_EQ(kept->boolValue(ModelSettings::kMonthlyCalibrationReminderKey), true);
    EXPECT_EQ(kept->dateValue(ModelSettings::kLastCalibrationDateKey), calibrated);
    EXPECT_EQ(kept->dateValue(ModelSettings::kProfileEditedAtKey), edited);
    EXPECT_EQ(kept->stringValue(FleetState::kSelectedDeviceIDKey),
              QStringLiteral("3F2A9C1E-0000-4000-8000-00000000BEEF"));
}

} // namespace
