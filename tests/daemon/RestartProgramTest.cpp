#include "tests/daemon/ServiceProgramFixture.h"

#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "core/contract/DateForms.h"
#include "platform/prefs/FilePreferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <functional>

#include <csignal>

// Every running activity against every event that ends or pauses the service or the application,
// through the real service under the simulated Mac's service manager: after each event the user's
// limit is the one saved (in the service's record and on its disk), and while it runs the battery
// rises no further than the activity lets it (one reading's step at most past a limit in force).
// One test per activity, whose events follow one another on one machine; the battery moves only
// while an event runs.

namespace {

using service_program::waitUntil;

constexpr int kUserLimit = 75;
const QString kLabel = QStringLiteral("app.brenmoralix.daemon");

enum class Event { stopForGood, kill, managerRestart, sleepAndWake, applicationRestart, killWithApplication };

const char* nameOf(Event event) {
    switch (event) {
    case Event::stopForGood:
        return "SIGTERM";
    case Event::kill:
        return "SIGKILL";
    case Event::managerRestart:
        return "launchctl kickstart -k";
    case Event::sleepAndWake:
        return "sleep and wake";
    case Event::applicationRestart:
        return "the application restarted";
    case Event::killWithApplication:
        return "SIGKILL of both";
    }
    return "";
}

struct Activity {
    const char* name;
    // Where the battery stands when the activity starts.
    double charge;
    // What the service is given to start it (the application's commands), or the calibration phase
    // the service takes up from its disk at its first start.
    QStringList start;
    const char* storedCalibrationPhase;
    // The highest charge the battery may reach while an event runs.
    double ceiling;
    // What the service says of the activity once the service is back (its "state ..." and
    // "limit=75 phase=..." lines); a calibration's charging phases may have moved on meanwhile.
    const char* resumed;
    // The application's settings record, as it sends it at its start.
    QStringList applicationRecord;
    // What the SMC must never be given while the service restarts during the activity ("BCLM=64":
    // factory charging; "CHLS=4b": 75 while a calibration phase holds 100). A stop for good gives
    // factory charging back, as it should.
    const char* neverWritten = nullptr;
    // The override the service's record names after every event.
    const char* overrideInForce = nullptr;
};

void PrintTo(const Activity& activity, std::ostream* out) {
    *out << activity.name;
}

const QStringList kApplicationRecord{"--limit", QString::number(kUserLimit)};

class RestartMatrix : public service_program::ServiceProgram, public testing::WithParamInterface<Activity> {
protected:
    // The battery standing still at `charge` on mains, the service run by the machine's service
    // manager with the application's record in force.
    void startManaged(const Activity& activity) {
        ASSERT_NO_FATAL_FAILURE(standOnMainsAt(activity.charge));
        if (activity.storedCalibrationPhase)
            storeCalibrationRun(activity.storedCalibrationPhase);
        ASSERT_TRUE(simctl({"launchd", "install", testsupport::buildDir() + "/Brenmoralix.app"}));
        ASSERT_TRUE(waitUntil([] { return serviceLog().contains(service_program::kStartedLine); }, 60000))
            << serviceLog().toStdString();
        application_ = signedApplicationClient();
        ASSERT_TRUE(sendSettings(application_, activity.applicationRecord));
        if (!activity.start.isEmpty()) {
            ASSERT_EQ(replies(activity.start, QRegularExpression("=")).count(QStringLiteral("=1,")), 1)
                << serviceLog().toStdString();
        }
    }

    // A calibration run the service finds on its disk at its start, as one it was running before.
    static void storeCalibrationRun(const char* phase) {
        platform::FilePreferences service(platform::paths::Domain::Service,
                                          QString(platform::preferenceDomains::service));
        const double now = contract::dates::secondsSince1970(std::chrono::system_clock::now());
        service.setString(calibration_keys::kPhase, QString::fromLatin1(phase));
        service.setDouble(calibration_keys::kSavedLimit, kUserLimit);
        service.setDouble(calibration_keys::kStartTime, now);
        service.setDouble(calibration_keys::kStartPercentage, 70);
        if (QLatin1String(phase) == QLatin1String("restingAtFull"))
            service.setDouble(calibration_keys::kPhaseEndTime, now + 3600);
        service.setDouble(settings::kChargeLimitKey, kUserLimit);
    }

    // The process id of the service the service manager runs; 0 while none runs.
    static int managedServicePid() { return job().value("pid").toInt(); }
    static QJsonObject job() {
        QString text;
        EXPECT_TRUE(simctl({"launchd"}, &text));
        const QJsonArray jobs = QJsonDocument::fromJson(text.toUtf8()).object().value("jobs").toArray();
        return jobs.isEmpty() ? QJsonObject() : jobs.first().toObject();
    }
    static bool launchctl(const QStringList& arguments) {
        QString output;
        return service_program::runToEnd(testsupport::buildDir() + "/system/usr/bin/launchctl", arguments, &output) ==
               0;
    }

    // The user's limit as the service holds it and as its disk keeps it, the same after every event.
    void expectTheUsersLimit() {
        EXPECT_NE(replies({"--limit-state"}, QRegularExpression("^limit=")).indexOf(QStringLiteral("limit=75 ")), -1);
        const platform::FilePreferences service(platform::paths::Domain::Service,
                                                QString(platform::preferenceDomains::service));
        EXPECT_EQ(service.doubleValue(settings::kChargeLimitKey), kUserLimit);
        const std::optional<QString> kept = service.stringValue(settings::kAcceptedRecordKey);
        ASSERT_TRUE(kept.has_value());
        const std::optional<DaemonSettings> record = DaemonSettings::fromJson(kept->toUtf8());
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->customChargeLimit, kUserLimit);
    }

    // Runs `until` with the battery moving at speed 30, and the highest charge seen meanwhile. An
    // activity that may charge to full stands still instead: how long an event takes on a loaded
    // machine must not move its phase on.
    double highestChargeWhile(const std::function<bool()>& until, int milliseconds, bool* reached) {
        double highest = percent();
        EXPECT_TRUE(simctl({"speed", GetParam().ceiling >= 100 ? "0" : "30"}));
        *reached = waitUntil(
            [&] {
                highest = std::max(highest, percent());
                return until();
            },
            milliseconds);
        EXPECT_TRUE(simctl({"speed", "0"}));
        return std::max(highest, percent());
    }

    // The service back from a start that followed `starts` earlier ones.
    static std::function<bool()> serviceBackAfter(qsizetype starts) {
        return
            [starts] { return serviceLog().count(service_program::kStartedLine) > starts && managedServicePid() > 0; };
    }

    void run(Event event, const Activity& activity) {
        SCOPED_TRACE(nameOf(event));
        ASSERT_TRUE(simctl({"smc", "log", "--clear"}));
        const qsizetype starts = serviceLog().count(service_program::kStartedLine);
        const int pid = managedServicePid();
        ASSERT_GT(pid, 0);
        bool done = false;
        double highest = 0;
        switch (event) {
        case Event::stopForGood: {
            // A stop for good: factory charging, written once, and nothing starts the service again.
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            ASSERT_TRUE(
                waitUntil([] { return managedServicePid() == 0 && !job().value("restartPending").toBool(); }, 60000));
            ASSERT_TRUE(waitUntil([] { return smcKey("BCLM") == QStringLiteral("64"); }, 30000))
                << serviceLog().toStdString();
            // The service's own stop writes them on its persistent connection and on one of its own;
            // the step after its end adds nothing.
            EXPECT_LE(smcWrites().count(QStringLiteral("BCLM=64")), 2) << smcWrites().join(' ').toStdString();
            // The application starts it again when it next starts.
            ASSERT_TRUE(launchctl({"kickstart", "system/" + kLabel}));
            ASSERT_TRUE(waitUntil(serviceBackAfter(starts), 60000)) << serviceLog().toStdString();
            ASSERT_TRUE(sendSettings(application_, activity.applicationRecord));
            done = true;
            highest = activity.ceiling;
            break;
        }
        case Event::kill:
        case Event::killWithApplication:
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            highest = highestChargeWhile(serviceBackAfter(starts), 90000, &done);
            if (event == Event::killWithApplication) {
                ASSERT_TRUE(sendSettings(application_, activity.applicationRecord));
            }
            break;
        case Event::managerRestart:
            ASSERT_TRUE(launchctl({"kickstart", "-k", "system/" + kLabel}));
            highest = highestChargeWhile(serviceBackAfter(starts), 60000, &done);
            break;
        case Event::sleepAndWake:
            // Asleep for a few seconds of the battery at speed 30, then awake.
            ASSERT_TRUE(simctl({"sleep"}));
            highest = highestChargeWhile([] { return false; }, 3000, &done);
            ASSERT_TRUE(simctl({"wake"}));
            done = true;
            break;
        case Event::applicationRestart:
            ASSERT_TRUE(sendSettings(application_, activity.applicationRecord));
            highest = highestChargeWhile([] { return true; }, 1000, &done);
            break;
        }
        ASSERT_TRUE(done) << serviceLog().toStdString();
        EXPECT_LE(highest, activity.ceiling + 1.0);
        expectTheUsersLimit();
        const QString record =
            replies({"--state", "--limit-state", "--override-state"}, QRegularExpression("^state |^limit=|^override="));
        EXPECT_TRUE(record.contains(QLatin1String(activity.resumed))) << record.toStdString();
        if (activity.overrideInForce) {
            EXPECT_TRUE(record.contains(QLatin1String(activity.overrideInForce))) << record.toStdString();
        }
        EXPECT_FALSE(activity.storedCalibrationPhase && record.contains(QLatin1String("phase=idle")))
            << record.toStdString();
        if (activity.neverWritten && event != Event::stopForGood) {
            EXPECT_FALSE(smcWrites().contains(QLatin1String(activity.neverWritten)))
                << smcWrites().join(' ').toStdString();
        }
    }
};

TEST_P(RestartMatrix, TheUsersLimitHoldsAndTheBatteryRisesNoFurtherThanTheActivityLets) {
    const Activity& activity = GetParam();
    ASSERT_NO_FATAL_FAILURE(startManaged(activity));
    for (const Event event : {Event::kill, Event::managerRestart, Event::sleepAndWake, Event::applicationRestart,
                              Event::killWithApplication, Event::stopForGood})
        ASSERT_NO_FATAL_FAILURE(run(event, activity));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Activities, RestartMatrix,
    testing::Values(
        Activity{"held at 75", 75, {}, nullptr, 75, "discharge=0 sailing=0", kApplicationRecord, "BCLM=64"},
        Activity{"sailing", 78, {"--sail", "80", "5"}, nullptr, 80, "sailing=1", kApplicationRecord, "BCLM=64"},
        Activity{"discharging to 40", 60, {"--discharge", "40"}, nullptr, 60, "discharge=1", kApplicationRecord,
                 "BCLM=64"},
        Activity{"topping up", 90, {}, nullptr, 100, "discharge=0 sailing=0",
                 QStringList{"--limit", QString::number(kUserLimit), "--override", "on"}},
        Activity{"calibration charging to full", 40, {}, "chargingToFullFirst", 100, "phase=chargingToFullFirst",
                 kApplicationRecord, "CHLS=4b"},
        // The phase's limit is the user's, which the machine holds while the service is away.
        Activity{"calibration discharging", 60, {}, "dischargingToLow", kUserLimit, "phase=dischargingToLow",
                 kApplicationRecord, "CHLS=64", "override=Calibration discharging"},
        Activity{"calibration charging to full again", 40, {}, "chargingToFullSecond", 100,
                 "phase=chargingToFullSecond", kApplicationRecord, "CHLS=4b"},
        Activity{"calibration resting at full", 100, {}, "restingAtFull", 100, "phase=restingAtFull",
                 kApplicationRecord, "CHLS=4b"}),
    [](const testing::TestParamInfo<Activity>& info) {
        QString name = QString::fromLatin1(info.param.name);
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        return name.toStdString();
    });
// clang-format on

using ServiceStartProgram = service_program::ServiceProgram;

// A service whose settings file is damaged or missing runs on its defaults and says so in its
// state, so that the application sends its own saved settings rather than taking the defaults; a
// record taken ends that.
TEST_F(ServiceStartProgram, OnADamagedOrMissingSettingsFileTheServiceSaysItRunsOnItsDefaults) {
    ASSERT_NO_FATAL_FAILURE(standOnMainsAt(70));
    const QString file = platform::FilePreferences::pathOf(platform::paths::Domain::Service,
                                                           QString(platform::preferenceDomains::service));
    const auto settingsState = [this] {
        return replies({"--settings-state"}, QRegularExpression("^settingsAreDefaults=")).toStdString();
    };
    const struct {
        const char* what;
        std::optional<QByteArray> content; // none: no file
    } starts[] = {{"empty", QByteArray()}, {"random bytes", QByteArray::fromHex("8f03ff7a00c1")}, {"missing", {}}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.what);
        service_program::stop(service_);
        QFile::remove(file);
        if (start.content) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
            QFile damaged(file);
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
            damaged.write(*start.content);
        }
        ASSERT_NO_FATAL_FAILURE(startAndWait());
        EXPECT_EQ(settingsState(), "settingsAreDefaults=1");
        ASSERT_TRUE(sendSettings(application_, {"--limit", "75"}));
        EXPECT_EQ(settingsState(), "settingsAreDefaults=0");
    }
    // Kept from one start to the next: a record once taken is no default.
    service_program::stop(service_);
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_EQ(settingsState(), "settingsAreDefaults=0");
}

// A rest taken up after a restart of the machine, with the battery no longer full: the run goes back
// to charging to full, rather than resting "at full" at 65 %.
TEST_F(ServiceStartProgram, ARecoveredRestBelowFullGoesBackToChargingToFull) {
    ASSERT_NO_FATAL_FAILURE(standOnMainsAt(65));
    {
        platform::FilePreferences service(platform::paths::Domain::Service,
                                          QString(platform::preferenceDomains::service));
        const double now = contract::dates::secondsSince1970(std::chrono::system_clock::now());
        service.setString(calibration_keys::kPhase, QStringLiteral("restingAtFull"));
        service.setDouble(calibration_keys::kSavedLimit, kUserLimit);
        service.setDouble(calibration_keys::kStartTime, now - 3 * 3600);
        service.setDouble(calibration_keys::kPhaseEndTime, now + 1800);
    }
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_TRUE(waitUntil(
        [this] {
            return replies({"--limit-state"}, QRegularExpression("^limit=")) ==
                   QStringLiteral("limit=75 phase=chargingToFullSecond");
        },
        60000))
        << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("The recovered rest is not at full (SoC 65%)")));
    EXPECT_EQ(smcKey("CHLS"), QStringLiteral("64"));
}

} // namespace
