#include "tests/daemon/ServiceProgramFixture.h"

#include <QDateTime>
#include <QRegularExpression>

// The real service against the simulated Mac program: the fuel gauge corrects itself by 16 points
// at once while the Mac runs on battery, and at its next calibration-need evaluation (about five
// minutes after start-up) the service recommends a calibration to the signed application, once.
// The service's clock runs ten times as fast: its evaluation comes half a minute after start-up and
// its ticks every six seconds, so the test takes about a minute rather than seven.

namespace {

using service_program::waitUntil;
using service_program::Watcher;

class CalibrationNeedProgram : public service_program::ServiceProgram {};

TEST_F(CalibrationNeedProgram, AGaugeThatJumpsIsRecommendedACalibrationOnce) {
    startMachine("apple-silicon", "0"); // the charge stays where the test puts it
    ASSERT_TRUE(simctl({"unplug"}));
    ASSERT_TRUE(simctl({"charge", "70"}));
    startService(10);
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[ENFORCE] 60s enforcement timer started."); }, 60000))
        << serviceLog().toStdString();

    const QString client = signedApplicationClient();
    Watcher application;
    application.start(client, 600);
    // Adaptive mode with the automatic calibration on, in hours that exclude the next two: the
    // service recommends rather than starts.
    const int hour = QDateTime::currentDateTime().time().hour();
    const QString window = QStringLiteral("%1-%2").arg((hour + 3) % 24).arg((hour + 4) % 24);
    ASSERT_TRUE(sendSettings(client, {"--limit", "80", "--adaptive", "on", "--calibration-window", window}));

    ASSERT_TRUE(simctl({"gauge-jump", "-16"}));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[CALIB-NEED] SoC jump: 16.0% in "); }, 60000))
        << serviceLog().toStdString();

    // The first evaluation: no calibration on record and the drop make 6 points, a recommendation;
    // the opportunity notice goes out with it.
    ASSERT_TRUE(waitUntil(
        [] {
            return serviceLog().contains("[CALIB-NEED] Score 6: No calibration on record; Sudden SoC drop detected");
        },
        420000))
        << serviceLog().toStdString();
    EXPECT_TRUE(application.waitForLine(QRegularExpression("^notice id=calibration_opportunity "), 30000))
        << application.lines().join('\n').toStdString();

    // Adaptive mode on the next enforcement tick passes the recommendation on (the application is
    // the only client then, so the notice is relayed to it), and then not again that day.
    ASSERT_TRUE(application.waitForLine(QRegularExpression("^notice id=cal_recommended "), 90000))
        << application.lines().join('\n').toStdString() << serviceLog().toStdString();
    const QStringList recommended = application.linesStartingWith("notice id=cal_recommended ");
    ASSERT_EQ(recommended.size(), 1);
    EXPECT_TRUE(recommended[0].contains("title=\"Calibration Recommended\" body=\"No calibration on record\""))
        << recommended[0].toStdString();

    // Two more ticks, each shown by a fresh drain report in the state it pushes: nothing more.
    const auto ticks = [&] { return application.lines().filter("drain={").size(); };
    const qsizetype seen = ticks();
    ASSERT_TRUE(waitUntil([&] { return ticks() >= seen + 2; }, 150000)) << application.lines().join('\n').toStdString();
    EXPECT_EQ(application.linesStartingWith("notice id=cal_recommended ").size(), 1)
        << application.lines().join('\n').toStdString();
    EXPECT_EQ(application.linesStartingWith("notice id=calibration_opportunity ").size(), 1);
    EXPECT_FALSE(serviceLog().contains("[AUTO-CALIB] Window + power met."));
}

} // namespace
