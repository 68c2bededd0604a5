#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/daemon/ServiceProgramFixture.h"

#include <QDateTime>
#include <QJsonArray>

// A guided calibration through the real service and the simulated Mac program at high speed: a
// whole run as the signed application sees it, a service killed half way and started again, and a
// run too old to take up.

namespace {

using service_program::stop;
using service_program::waitUntil;
using service_program::Watcher;

platform::FilePreferences servicePreferences() {
    return platform::FilePreferences(platform::paths::Domain::Service, QString(platform::preferenceDomains::service));
}

class CalibrationProgram : public service_program::ServiceProgram {
protected:
    // The battery standing still at `charge` on mains, macOS's limit at 80 like the service's.
    void prepareMachine(double charge) {
        ASSERT_NO_FATAL_FAILURE(standOnMainsAt(charge));
        ASSERT_TRUE(simctl({"native-limit", "80"}));
    }
    // Sends the commands as the application; the replies, one a line.
    QString send(const QStringList& commands) {
        static const QRegularExpression reply(
            QStringLiteral("^(calibrate|cancelCalibration|discharge|cancelDischarge)="));
        return replies(commands, reply);
    }
    bool logged(const QString& line, int milliseconds) {
        return waitUntil([&] { return serviceLog().contains(line); }, milliseconds);
    }
    // The keys that hold the limit and the discharge, and macOS's own limit.
    static QJsonObject limits() {
        const QJsonObject state = machineState();
        const QJsonObject smc = state.value("smc").toObject();
        return QJsonObject{{"BCLM", smc.value("BCLM")},
                           {"CHLS", smc.value("CHLS")},
                           {"CH0I", smc.value("CH0I")},
                           {"native", state.value("nativeLimit").toObject().value("limit")}};
    }
    static QStringList heldAssertions() {
        QStringList held;
        for (const QJsonValue& a : machineState().value("assertions").toArray())
            held << a["type"].toString() + " " + a["name"].toString();
        return held;
    }
};

// From 70 %: charge to full, discharge to 10 %, charge to full, rest, back to the limit. The
// application sees each phase with minutes that fall; afterwards the limit keys and macOS's limit
// are what they were before. The hour of rest passes while the service is stopped (its clock is
// the real one), as it would over an update that restarted it.
TEST_F(CalibrationProgram, AWholeRunFromSeventyPercentGivesTheLimitBack) {
    prepareMachine(70);
    startAndWait();
    // The application's settings on connecting put the limit on the SMC: that is the state to come
    // back to.
    ASSERT_TRUE(sendSettings(application_, {"--limit", "80"}));
    ASSERT_TRUE(waitUntil([] { return smcKey("BCLM") == QStringLiteral("50"); }, 30000)) << serviceLog().toStdString();
    const QJsonObject before = limits();
    Watcher application;
    application.start(application_, 600);

    EXPECT_EQ(send({"--calibrate"}), QStringLiteral("calibrate=1,"));
    EXPECT_TRUE(
        pmsetAssertions().contains(QStringLiteral(" PreventUserIdleSystemSleep named: \"BrenmoralixCalibration\"")))
        << pmsetAssertions().toStdString();
    // Fast wherever nothing is measured; the discharge at a pace that lasts two progress messages.
    ASSERT_TRUE(simctl({"speed", "600"}));
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 2 (dischargingToLow) started."), 120000))
        << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "200"}));
    // Two progress messages of the discharge: its minutes fall as the charge does.
    const QRegularExpression discharging(
        QStringLiteral("^progress phase=dischargingToLow percentage=(\\S+) minutes=(\\d+)"));
    QList<int> minutes;
    ASSERT_TRUE(waitUntil(
        [&] {
            minutes.clear();
            for (const QString& line : application.lines())
                if (const auto match = discharging.match(line); match.hasMatch())
                    minutes << match.captured(2).toInt();
            return minutes.size() >= 2;
        },
        240000))
        << application.lines().join('\n').toStdString() << serviceLog().toStdString();
    EXPECT_LT(minutes.at(1), minutes.at(0));
    ASSERT_TRUE(simctl({"speed", "600"}));
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 3 (chargingToFullSecond) started."), 120000))
        << serviceLog().toStdString();
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 3 complete. Advancing to restingAtFull (60 min)."), 120000))
        << serviceLog().toStdString();

    ASSERT_TRUE(simctl({"speed", "0"}));
    stop(service_);
    // The hour of rest ended by moving its stored end to the past; the end on the boot clock is taken
    // away, so that the wall time is what the service goes by, as after a reboot.
    servicePreferences().setDouble(calibration_keys::kPhaseEndTime, QDateTime::currentMSecsSinceEpoch() / 1000.0 - 1);
    servicePreferences().setDouble(calibration_keys::kPhaseEndUptime, 0);
    startAndWait();
    ASSERT_TRUE(simctl({"speed", "600"}));
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 5 (completed) started. Restoring limit to 80%."), 60000))
        << serviceLog().toStdString();
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 5 complete."), 120000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    // The idle phase comes 3 s after the finish, with the limit's own decision.
    ASSERT_TRUE(waitUntil([&] { return limits() == before && inhibited(); }, 30000))
        << QJsonDocument(limits()).toJson().toStdString() << QJsonDocument(before).toJson().toStdString();
    EXPECT_LE(percent(), 82.5);
    EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
    EXPECT_FALSE(servicePreferences().value(calibration_keys::kPhase).has_value());
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CALIBRATION] Phase 1 complete.")));
    EXPECT_TRUE(log.contains(QStringLiteral("[CALIBRATION] Recovered interrupted calibration. Phase: restingAtFull")));
}

// A refused start leaves the 30-minute window open. Killed in the discharge and again in the
// second charge, the service takes the run up where it was: the discharge's key, inhibit and
// assertions, then the charge's limit of 100 on CHLS and macOS's limit.
TEST_F(CalibrationProgram, AServiceKilledHalfWayTakesTheRunUp) {
    prepareMachine(70);
    startAndWait();
    EXPECT_EQ(send({"--discharge", "50", "--calibrate", "--cancel-discharge", "--calibrate"}),
              QStringLiteral("discharge=1,\ncalibrate=0,Cannot start calibration: discharge is active.\n"
                             "cancelDischarge=1,\ncalibrate=1,"));
    ASSERT_TRUE(simctl({"load", "30"}));
    ASSERT_TRUE(simctl({"speed", "400"}));
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 2 (dischargingToLow) started."), 120000))
        << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));

    service_.kill();
    service_.waitForFinished(10000);
    // A discharge with the assertion gone and the key put off by hand: the restart puts both back.
    ASSERT_TRUE(simctl({"smc", "write", "CH0I", "00"}));
    startAndWait();
    ASSERT_TRUE(
        logged(QStringLiteral("[CALIBRATION] Recovered interrupted calibration. Phase: dischargingToLow"), 10000));
    ASSERT_TRUE(waitUntil([] { return battery().value("forceDischarging").toBool() && inhibited(); }, 30000))
        << QJsonDocument(machineState()).toJson().toStdString();
    EXPECT_TRUE(heldAssertions().contains(QStringLiteral("DisableInflow BrenmoralixDischarge")));
    EXPECT_TRUE(heldAssertions().contains(QStringLiteral("PreventUserIdleSystemSleep BrenmoralixCalibration")));

    ASSERT_TRUE(simctl({"speed", "400"}));
    ASSERT_TRUE(logged(QStringLiteral("[CALIBRATION] Phase 3 (chargingToFullSecond) started."), 120000))
        << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    service_.kill();
    service_.waitForFinished(10000);
    // The limits as another program might have left them: the restart puts the run's 100 back.
    ASSERT_TRUE(simctl({"smc", "write", "CHLS", "32"}));
    ASSERT_TRUE(simctl({"native-limit", "80"}));
    startAndWait();
    ASSERT_TRUE(
        logged(QStringLiteral("[CALIBRATION] Recovered interrupted calibration. Phase: chargingToFullSecond"), 10000));
    ASSERT_TRUE(waitUntil([] { return smcKey("CHLS") == QStringLiteral("64") && !inhibited(); }, 30000))
        << QJsonDocument(machineState()).toJson().toStdString();
    EXPECT_EQ(limits().value("native").toInt(), 100);
    EXPECT_FALSE(battery().value("forceDischarging").toBool());
    EXPECT_TRUE(heldAssertions().contains(QStringLiteral("PreventUserIdleSystemSleep BrenmoralixCalibration")));

    EXPECT_EQ(send({"--cancel-calibration"}), QStringLiteral("cancelCalibration=1,"));
    // The saved limit, 80, back on CHLS and in macOS's limit.
    ASSERT_TRUE(waitUntil([] { return smcKey("CHLS") == QStringLiteral("50"); }, 30000))
        << QJsonDocument(machineState()).toJson().toStdString();
    EXPECT_EQ(limits().value("native").toInt(), 80);
    EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
}

// The application takes the limit of the state record as the user's and sends it back, also after the
// service restarts and when it starts again itself. Killed in every phase, with the application's
// echo before and after each restart, the run keeps the user's 75 and gives it back at its end: the
// 100 a run holds is never taken for the user's.
TEST_F(CalibrationProgram, AKillInEveryPhaseWithTheApplicationsEchoKeepsTheUsersLimit) {
    prepareMachine(70);
    startAndWait();
    ASSERT_TRUE(sendSettings(application_, {"--limit", "75"}));
    ASSERT_TRUE(waitUntil([] { return smcKey("CHLS") == QStringLiteral("4b"); }, 30000)) << serviceLog().toStdString();
    ASSERT_EQ(send({"--calibrate"}), QStringLiteral("calibrate=1,"));
    ASSERT_TRUE(simctl({"load", "30"}));
    const auto limitState = [this] {
        static const QRegularExpression line(QStringLiteral("^limit="));
        return replies({"--limit-state"}, line);
    };
    const struct {
        const char* phase;
        // The line that says the run has reached the phase; none for the first.
        const char* reached;
    } phases[] = {
        {"chargingToFullFirst", nullptr},
        {"dischargingToLow", "[CALIBRATION] Phase 2 (dischargingToLow) started."},
        {"chargingToFullSecond", "[CALIBRATION] Phase 3 (chargingToFullSecond) started."},
        {"restingAtFull", "[CALIBRATION] Phase 3 complete. Advancing to restingAtFull (60 min)."},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.phase);
        if (p.reached) {
            ASSERT_TRUE(simctl({"speed", "400"}));
            ASSERT_TRUE(logged(QString::fromUtf8(p.reached), 180000)) << serviceLog().toStdString();
            ASSERT_TRUE(simctl({"speed", "0"}));
        }
        const QString expected = QStringLiteral("limit=75 phase=") + QString::fromUtf8(p.phase);
        const QString shown = limitState();
        EXPECT_EQ(shown, expected);
        // The application's echo of what it was shown, before the kill and again once the service is
        // back (as after its own restart).
        const QString echoed = shown.section(u' ', 0, 0).mid(QStringLiteral("limit=").size());
        ASSERT_TRUE(sendSettings(application_, {"--limit", echoed}));
        service_.kill();
        service_.waitForFinished(10000);
        startAndWait();
        ASSERT_TRUE(sendSettings(application_, {"--limit", echoed}));
        EXPECT_EQ(limitState(), expected);
    }
    EXPECT_EQ(send({"--cancel-calibration"}), QStringLiteral("cancelCalibration=1,"));
    ASSERT_TRUE(waitUntil([] { return smcKey("CHLS") == QStringLiteral("4b"); }, 30000))
        << QJsonDocument(machineState()).toJson().toStdString();
    EXPECT_EQ(limitState(), QStringLiteral("limit=75 phase=idle"));
    EXPECT_EQ(limits().value("native").toInt(), 75);
    EXPECT_EQ(servicePreferences().doubleValue(settings::kChargeLimitKey), 75);
}

// A run stored more than 12 hours ago is dropped at start, and the user's limit goes back to
// CHLS and macOS's limit, where the run had left 100.
TEST_F(CalibrationProgram, ARunOlderThanTwelveHoursIsDroppedWithTheLimitsGivenBack) {
    prepareMachine(70);
    ASSERT_TRUE(simctl({"native-limit", "100"}));
    ASSERT_TRUE(simctl({"smc", "write", "CHLS", "64"}));
    platform::FilePreferences preferences = servicePreferences();
    preferences.setString(calibration_keys::kPhase, QStringLiteral("chargingToFullSecond"));
    preferences.setDouble(calibration_keys::kSavedLimit, 75);
    preferences.setDouble(calibration_keys::kStartTime, QDateTime::currentMSecsSinceEpoch() / 1000.0 - 12 * 3600 - 60);
    preferences.setDouble(calibration_keys::kStartPercentage, 70);

    startAndWait();
    EXPECT_TRUE(
        serviceLog().contains(QStringLiteral("[CALIBRATION] Stale calibration state (started >12h ago). Clearing.")));
    ASSERT_TRUE(waitUntil(
        [] { return smcKey("CHLS") == QStringLiteral("4b") && limits().value("native").toInt() == 75; }, 30000))
        << QJsonDocument(limits()).toJson().toStdString();
    EXPECT_FALSE(servicePreferences().value(calibration_keys::kPhase).has_value());
    EXPECT_EQ(servicePreferences().doubleValue(QStringLiteral("app.brenmoralix.chargeLimit")), 75);
    EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
}

} // namespace
