#include "core/contract/TravelChargePlan.h"
#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/daemon/DesktopSessionLoads.h"
#include "tests/daemon/ServiceProgramFixture.h"

#include <QDir>
#include <QTimeZone>

// A trip in the simulated user's calendar, end to end: the real service and the simulated Mac
// program, the calendar folder as a sync tool leaves it, and the signed application's settings.

namespace {

using service_program::runToEnd;
using service_program::stop;
using service_program::waitUntil;

// A fixed zone in which it is late evening now, so that "tomorrow at 07:00" lies within the
// charge lead of the widest buffer and cushion (8 h + 2 h before departure): the charge window
// is open from the first harvest on, whatever the time of day the test runs.
QString lateEveningZone() {
    const int utcHour = QDateTime::currentDateTimeUtc().time().hour();
    int offset = 23 - utcHour;
    if (offset > 14)
        offset -= 24;
    if (offset == 0)
        return QStringLiteral("Etc/GMT");
    // The Etc zones count the other way round: Etc/GMT-3 is three hours east.
    return offset > 0 ? QStringLiteral("Etc/GMT-%1").arg(offset) : QStringLiteral("Etc/GMT+%1").arg(-offset);
}

class TravelProgram : public service_program::ServiceProgram {
protected:
    void SetUp() override {
        zone_ = lateEveningZone();
        // The service reads floating calendar times in its own zone.
        previousZone_ = qgetenv("TZ");
        qputenv("TZ", zone_.toUtf8());
        startMachine("apple-silicon", "0");
    }
    void TearDown() override {
        ServiceProgram::TearDown();
        qputenv("TZ", previousZone_);
    }

    const platform::calendar::CalendarLocation calendar_ = platform::calendar::CalendarLocation::forCurrentUser();

    // The user allows the calendar, as on the calendar triggers page.
    void allowCalendar() {
        QDir().mkpath(QFileInfo(calendar_.accessPreferencesFile).absolutePath());
        platform::FilePreferences access(calendar_.accessPreferencesFile);
        ASSERT_TRUE(access.setString(platform::calendar::ICalendarFolderStore::kAuthorizationStatusKey,
                                     QStringLiteral("fullAccess")));
    }
    QString flightFile() const { return QDir(calendar_.eventsDir).filePath(QStringLiteral("personal/lisbon.ics")); }
    // "Flight to Lisbon" tomorrow at 07:00, local time.
    void dropFlight() {
        const QDate tomorrow = QDateTime::currentDateTime().toTimeZone(QTimeZone(zone_.toUtf8())).date().addDays(1);
        QDir().mkpath(QFileInfo(flightFile()).absolutePath());
        QFile file(flightFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:lisbon-flight\r\n"
                   "DTSTART:" +
                   tomorrow.toString(QStringLiteral("yyyyMMdd")).toLatin1() +
                   "T070000\r\nDURATION:PT3H\r\nSUMMARY:Flight to Lisbon\r\nLOCATION:BER Terminal 1\r\n"
                   "END:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    // A fresh start of the service harvests the calendar at once.
    void restartService() {
        stop(service_);
        startService();
        ASSERT_TRUE(waitUntil([this] { return serviceLog().count(QStringLiteral("CHLS synced")) > starts_; }, 60000))
            << serviceLog().toStdString();
        ++starts_;
    }
    QString stateSeenBy(const QString& client) {
        QString output;
        EXPECT_EQ(runToEnd(client, {}, &output), 0) << output.toStdString();
        return output;
    }
    // The plans the service keeps in its preferences.
    static std::vector<TravelChargePlan> storedPlans() {
        platform::FilePreferences service(platform::paths::Domain::Service,
                                          QString(platform::preferenceDomains::service));
        const auto bytes = service.bytesValue(QStringLiteral("com.brenmoralix.travelChargePlans"));
        return bytes ? contract::json::decodeArray<TravelChargePlan>(*bytes).value_or(std::vector<TravelChargePlan>{})
                     : std::vector<TravelChargePlan>{};
    }
    static double hardwareLimit() { return battery().value("hardwareLimit").toDouble(); }

    QString zone_;
    QByteArray previousZone_;
    int starts_ = 0;
};

TEST_F(TravelProgram, AFlightInTheCalendarChargesToFullBeforeDepartureAndItsDeletionCancelsThePlan) {
    const QString application = signedApplicationClient();
    ASSERT_TRUE(simctl({"charge", "79"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    allowCalendar();
    QDir().mkpath(calendar_.eventsDir);

    // The application turns on smart context and travel planning (the widest margins); the service
    // keeps the travel settings across restarts.
    restartService();
    ASSERT_TRUE(sendSettings(application, {"--limit", "80", "--travel", "on"}));

    // The flight lands in the calendar folder; the next harvest plans a full charge before it.
    dropFlight();
    restartService();
    ASSERT_TRUE(waitUntil(
        [] { return serviceLog().contains(QStringLiteral("[TRAVEL] Plan for \"Flight to Lisbon\"")); }, 30000))
        << serviceLog().toStdString();
    // The calendar was read by the agent beside the service: its parser never came into the service.
    const QStringList loaded = desktopSessionLoads(service_.processId());
    EXPECT_TRUE(loaded.isEmpty()) << loaded.join(QStringLiteral(", ")).toStdString();
    ASSERT_TRUE(sendSettings(application, {"--limit", "80", "--travel", "on"}));
    const auto plans = storedPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].eventTitle, QStringLiteral("Flight to Lisbon"));
    EXPECT_GT(plans[0].departureDate, std::chrono::system_clock::now());

    // The window is open: the battery may charge past the limit of 80 to full, and the state says why.
    ASSERT_TRUE(waitUntil([] { return hardwareLimit() == 100 && !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return percent() >= 99; }, 120000)) << serviceLog().toStdString();
    EXPECT_TRUE(
        stateSeenBy(application)
            .contains(QStringLiteral("state.chargeOverrideReason=Charging to 100% for travel: \"Flight to Lisbon\"")));
    ASSERT_TRUE(simctl({"speed", "0"}));

    // The trip is deleted: the next harvest cancels the plan and the limit of 80 returns.
    ASSERT_TRUE(QFile::remove(flightFile()));
    restartService();
    ASSERT_TRUE(sendSettings(application, {"--limit", "80", "--travel", "on"}));
    ASSERT_TRUE(waitUntil(
        [] {
            const auto plans = storedPlans();
            return plans.size() == 1 && plans[0].status == TravelChargePlan::PlanStatus::cancelled;
        },
        30000))
        << serviceLog().toStdString();
    ASSERT_TRUE(waitUntil([] { return hardwareLimit() == 80 && inhibited(); }, 30000)) << serviceLog().toStdString();
    EXPECT_FALSE(stateSeenBy(application).contains(QStringLiteral("Charging to 100% for travel")));
}

} // namespace
