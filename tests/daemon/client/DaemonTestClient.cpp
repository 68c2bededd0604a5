// A client of the service for the integration tests: connects to the named service as the
// application does, asks the simple queries (and with "--push" waits for a state push), prints
// what it got, one "name=value" line each, then exits. Exit status 0 when every answer came, 2 when the link failed.
//
// With "--limit PERCENT [--override on|off] [--advanced on|off] [--travel on|off] [--adaptive on|off]
// [--calibration-window START-END] [--sleep-rule on|off] [--hysteresis POINTS]" it instead sends one whole settings
// record (the window switches the automatic calibration on, in the custom hours START to END), as the application does
// when the user changes a setting, and exits once the service has answered a query sent after it (the link keeps the
// order, so the record has been taken by then). Exit status 1 for options it cannot use.
//
// With "--watch SECONDS" it stays connected as the application does, taking the notices the
// service relays, and prints one line for each state push that shows something new and for each
// notice ("state ..." and "notice ..."), and for each calibration progress message ("progress
// phase=restingAtFull percentage=99.5 minutes=58"), until SECONDS have passed.
//
// With commands ("--discharge TARGET", "--cancel-discharge", "--sail LIMIT HYSTERESIS",
// "--cancel-sailing", "--calibrate", "--cancel-calibration"; a number may be "nan") it sends them in the order given,
// on one link and without waiting between them, and prints each reply as "NAME=OK,MESSAGE" ("discharge=0,Rate
// limited"), in the order the replies come. "--state" among them asks for the state record at that
// point and prints its charge and modes ("state percentage=85 discharge=1 sailing=0 ..."); "--settings-state"
// whether the service runs on its defaults ("settingsAreDefaults=1"); "--override-state" the override
// in force ("override=Calibration discharging"); "--limit-state"
// prints its limit and calibration phase ("limit=80 phase=idle").

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/DaemonSettings.h"
#include "platform/ipc/Connection.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace {

void print(const QString& line) {
    QTextStream(stdout) << line << '\n';
    std::fflush(stdout);
}

class PrintingClient final : public BrenmoralixClientProtocol {
public:
    std::atomic<bool> pushed{false};
    bool watching = false;

    void batteryStateDidChange(const KXBatteryState& state) override {
        if (!pushed.exchange(true))
            print(QStringLiteral("push.thermalState=%1").arg(state.thermalState));
        if (!watching)
            return;
        const QString line =
            QStringLiteral("state limit=%1 native=%2 hold=%3 guard=%4 smartSupported=%5 smartActive=%6 reason=\"%7\" "
                           "drain=%8")
                .arg(state.customChargeLimit)
                .arg(state.nativeChargeLimit)
                .arg(state.isPrecisionHoldActive)
                .arg(state.isCalibrationGuardActive)
                .arg(state.smartSystemModeSupported)
                .arg(state.isSmartSystemModeActive)
                .arg(state.chargeOverrideReason, state.powerDrainJSON);
        // One line per new picture, not per push.
        const std::lock_guard lock(mutex_);
        if (line != lastState_)
            print(lastState_ = line);
    }
    void calibrationProgressDidUpdate(const QString& phase, double percentage, qint64 minutes) override {
        print(QStringLiteral("progress phase=%1 percentage=%2 minutes=%3").arg(phase).arg(percentage).arg(minutes));
    }
    void sendLocalNotification(const QString& id, const QString& title, const QString& body,
                               const QString& categoryIdentifier, qint64 interruptionLevel) override {
        print(QStringLiteral("notice id=%1 category=%2 level=%3 title=\"%4\" body=\"%5\"")
                  .arg(id, categoryIdentifier)
                  .arg(interruptionLevel)
                  .arg(title, body));
    }

private:
    std::mutex mutex_;
    QString lastState_;
};

// The record the application would send for the given limit and override: the application's
// defaults for everything else.
std::optional<QByteArray> settingsRecord(double limit, bool temporaryOverride, bool advancedControl, bool travel,
                                         bool adaptive, const std::optional<std::pair<int, int>>& calibrationWindow,
                                         bool stopChargingOnSleep, double hysteresis) {
    DaemonSettings settings;
    settings.stopChargingOnSleep = stopChargingOnSleep;
    settings.isAdaptiveModeEnabled = adaptive;
    if (calibrationWindow) {
        settings.calibrationAutomation.isAutoTriggerEnabled = true;
        settings.calibrationAutomation.windowMode = CalibrationAutomationSettings::WindowMode::custom;
        settings.calibrationAutomation.customStartHour = calibrationWindow->first;
        settings.calibrationAutomation.customEndHour = calibrationWindow->second;
    }
    if (travel) {
        // Smart context with travel planning and the widest margins the service takes.
        settings.isSmartContextEnabled = true;
        settings.travelAutomation = TravelAutomationSettings{true, 480, 120};
    }
    settings.customChargeLimit = limit;
    settings.isTemporaryOverride = temporaryOverride;
    settings.forceAdvancedControl = advancedControl;
    settings.customHysteresis = hysteresis;
    settings.lowBatteryLimit = 10;
    settings.scheduleRulesJSON = QStringLiteral("[]");
    QString error;
    std::optional<QByteArray> json = settings.toJson(&error);
    if (!json)
        print(QStringLiteral("error=%1").arg(error));
    return json;
}

// The settings record to send, from "--limit" and "--override"; nothing without "--limit".
// False when an option is there but unusable.
bool settingsFromArguments(const QStringList& arguments, std::optional<QByteArray>* record) {
    const auto valueOf = [&arguments](const QString& option) -> std::optional<QString> {
        const qsizetype at = arguments.indexOf(option);
        if (at < 0)
            return std::nullopt;
        return at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
    };
    const std::optional<QString> limitText = valueOf(QStringLiteral("--limit"));
    const std::optional<QString> overrideText = valueOf(QStringLiteral("--override"));
    const std::optional<QString> advancedText = valueOf(QStringLiteral("--advanced"));
    const std::optional<QString> travelText = valueOf(QStringLiteral("--travel"));
    const std::optional<QString> adaptiveText = valueOf(QStringLiteral("--adaptive"));
    const std::optional<QString> windowText = valueOf(QStringLiteral("--calibration-window"));
    const std::optional<QString> sleepRuleText = valueOf(QStringLiteral("--sleep-rule"));
    const std::optional<QString> hysteresisText = valueOf(QStringLiteral("--hysteresis"));
    if (!limitText)
        return !overrideText && !advancedText && !travelText && !adaptiveText && !windowText && !sleepRuleText &&
               !hysteresisText;
    std::optional<std::pair<int, int>> window;
    if (windowText) {
        const QStringList hours = windowText->split(u'-');
        bool startOk = false;
        bool endOk = false;
        if (hours.size() == 2)
            window.emplace(hours[0].toInt(&startOk), hours[1].toInt(&endOk));
        if (!startOk || !endOk)
            return false;
    }
    const auto isSwitch = [](const std::optional<QString>& text) { return !text || *text == u"on" || *text == u"off"; };
    bool isNumber = false;
    const double limit = limitText->toDouble(&isNumber);
    bool isBand = true;
    const double hysteresis = hysteresisText ? hysteresisText->toDouble(&isBand) : 2;
    if (!isNumber || !isBand || !isSwitch(overrideText) || !isSwitch(advancedText) || !isSwitch(travelText) ||
        !isSwitch(adaptiveText) || !isSwitch(sleepRuleText))
        return false;
    *record = settingsRecord(limit, overrideText == QStringLiteral("on"), advancedText == QStringLiteral("on"),
                             travelText == QStringLiteral("on"), adaptiveText == QStringLiteral("on"), window,
                             sleepRuleText == QStringLiteral("on"), hysteresis);
    return record->has_value();
}

// One request of the command mode: sent as the application sends it, its answer told by one line.
using Request = std::function<void(BrenmoralixDaemonProxy&, std::function<void(QString)> told)>;

// A mode command's reply as "NAME=OK,MESSAGE".
ResultReply replyLine(const QString& name, std::function<void(QString)> told) {
    return [name, told = std::move(told)](bool ok, const std::optional<QString>& message) {
        told(QStringLiteral("%1=%2,%3").arg(name).arg(ok).arg(message.value_or(QString())));
    };
}

std::optional<double> numberArgument(const QString& text) {
    // "nan" is spelled out, so that a test can send what the application never should.
    if (text == u"nan")
        return std::numeric_limits<double>::quiet_NaN();
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// The requests among the arguments, in their order; false when a command lacks its numbers.
bool requestsFromArguments(const QStringList& arguments, std::vector<Request>* requests) {
    for (qsizetype at = 1; at < arguments.size(); ++at) {
        const QString& option = arguments.at(at);
        if (option == u"--discharge") {
            const std::optional<double> target = numberArgument(arguments.value(at + 1));
            if (!target)
                return false;
            ++at;
            requests->push_back([target = *target](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.startDischargeMode(target, replyLine(QStringLiteral("discharge"), std::move(told)));
            });
        } else if (option == u"--cancel-discharge") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.cancelDischargeMode(replyLine(QStringLiteral("cancelDischarge"), std::move(told)));
            });
        } else if (option == u"--sail") {
            const std::optional<double> limit = numberArgument(arguments.value(at + 1));
            const std::optional<double> hysteresis = numberArgument(arguments.value(at + 2));
            if (!limit || !hysteresis)
                return false;
            at += 2;
            requests->push_back([limit = *limit, hysteresis = *hysteresis](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.startSailingMode(limit, hysteresis, replyLine(QStringLiteral("sail"), std::move(told)));
            });
        } else if (option == u"--cancel-sailing") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.cancelSailingMode(replyLine(QStringLiteral("cancelSailing"), std::move(told)));
            });
        } else if (option == u"--calibrate") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.startCalibration(replyLine(QStringLiteral("calibrate"), std::move(told)));
            });
        } else if (option == u"--cancel-calibration") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.cancelCalibration(replyLine(QStringLiteral("cancelCalibration"), std::move(told)));
            });
        } else if (option == u"--limit-state") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.getBatteryState([told = std::move(told)](const KXBatteryState& state) {
                    told(QStringLiteral("limit=%1 phase=%2").arg(state.customChargeLimit).arg(state.calibrationPhase));
                });
            });
        } else if (option == u"--settings-state") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.getBatteryState([told = std::move(told)](const KXBatteryState& state) {
                    told(QStringLiteral("settingsAreDefaults=%1").arg(state.settingsAreDefaults));
                });
            });
        } else if (option == u"--override-state") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.getBatteryState([told = std::move(told)](const KXBatteryState& state) {
                    told(QStringLiteral("override=%1").arg(state.chargeOverrideReason));
                });
            });
        } else if (option == u"--state") {
            requests->push_back([](BrenmoralixDaemonProxy& daemon, auto told) {
                daemon.getBatteryState([told = std::move(told)](const KXBatteryState& state) {
                    told(QStringLiteral("state percentage=%1 discharge=%2 sailing=%3 sailingState=%4")
                             .arg(state.percentage)
                             .arg(state.isDischargeActive)
                             .arg(state.isSailingModeActive)
                             .arg(state.sailingState));
                });
            });
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    registerBrenmoralixRecordTypes();

    std::optional<QByteArray> settings;
    if (!settingsFromArguments(QCoreApplication::arguments(), &settings)) {
        print(QStringLiteral("usage: [--push] | --limit PERCENT [--override on|off] [--advanced on|off] [--travel "
                             "on|off] | --watch SECONDS"));
        return 1;
    }

    const QStringList arguments = QCoreApplication::arguments();
    std::vector<Request> commands;
    if (!requestsFromArguments(arguments, &commands) || (!commands.empty() && settings)) {
        print(QStringLiteral(
            "usage: --discharge TARGET | --cancel-discharge | --sail LIMIT HYSTERESIS | "
            "--cancel-sailing | --calibrate | --cancel-calibration | --state | --limit-state, in any number and order, "
            "without settings"));
        return 1;
    }
    const qsizetype watchAt = arguments.indexOf(QStringLiteral("--watch"));
    bool watchOk = watchAt < 0;
    const int watchSeconds = watchAt >= 0 ? arguments.value(watchAt + 1).toInt(&watchOk) : 0;
    if (!watchOk || (watchAt >= 0 && (settings || !commands.empty() || watchSeconds <= 0))) {
        print(QStringLiteral("usage: --watch SECONDS (a positive number, without settings)"));
        return 1;
    }

    auto client = std::make_shared<PrintingClient>();
    client->watching = watchAt >= 0;
    const platform::ipc::ConnectionPtr connection = platform::ipc::Connection::toService(kDaemonServiceName);
    connection->setRemoteInterface(brenmoralixDaemonInterface());
    connection->setExportedInterface(
        brenmoralixClientInterface({client->watching, client->watching}),
        [client](const platform::ipc::IncomingCall& call) { dispatchClientCall(*client, call); });
    // The link's handlers run on its own thread and may come after main() has left the event loop
    // (its own invalidate() at the end calls them): once main is done, they no longer reach for the
    // application object, which is about to go.
    struct LinkEnd {
        std::mutex mutex;
        bool mainDone = false;
        void report(const QString& line) {
            print(line);
            const std::lock_guard<std::mutex> lock(mutex);
            if (!mainDone)
                QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(2); });
        }
        void finish(const platform::ipc::ConnectionPtr& link) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                mainDone = true;
            }
            link->invalidate();
        }
    };
    const auto linkEnd = std::make_shared<LinkEnd>();
    connection->setInvalidationHandler([linkEnd] { linkEnd->report(QStringLiteral("link=invalidated")); });
    // The service closes the socket of a client it refuses.
    connection->setInterruptionHandler([linkEnd] { linkEnd->report(QStringLiteral("link=interrupted")); });
    connection->resume();

    std::atomic<int> answers{0};
    const auto answered = [&answers] { ++answers; };
    BrenmoralixDaemonProxy daemon(connection, [](const platform::ipc::Error& error) {
        print(QStringLiteral("error=%1").arg(error.description()));
    });
    if (settings) {
        daemon.updateSettingsJSON(QString::fromUtf8(*settings));
        print(QStringLiteral("settings=%1").arg(QString::fromUtf8(*settings)));
    }
    // Sent after the record, so its answer also says the service has taken the record.
    daemon.getProtocolVersion([answered](qint64 version) {
        print(QStringLiteral("version=%1").arg(version));
        answered();
    });
    for (const Request& request : commands) {
        request(daemon, [answered](const QString& line) {
            print(line);
            answered();
        });
    }
    const int expectedAnswers = settings || client->watching ? 1
                                : !commands.empty()          ? 1 + static_cast<int>(commands.size())
                                                             : 6;
    if (client->watching) {
        // Until the time is up; every push and notice is printed as it comes.
        QTimer::singleShot(watchSeconds * 1000, [] {
            print(QStringLiteral("done"));
            QCoreApplication::exit(0);
        });
        daemon.getBatteryState([client](const KXBatteryState& state) { client->batteryStateDidChange(state); });
        const int status = app.exec();
        linkEnd->finish(connection);
        return status;
    }
    if (!settings && commands.empty()) {
        daemon.getBatteryState([answered](const KXBatteryState& state) {
            print(QStringLiteral("state.powerSource=%1").arg(state.powerSource));
            print(QStringLiteral("state.chargeOverrideReason=%1").arg(state.chargeOverrideReason));
            answered();
        });
        daemon.getAnalyticsHistory([answered](const std::vector<KXHistorySnapshot>& history) {
            print(QStringLiteral("history.count=%1").arg(history.size()));
            answered();
        });
        daemon.probeSMCConnection([answered](bool ok, std::uint8_t bclm, const std::optional<QString>& message) {
            print(QStringLiteral("probe=%1,%2,%3").arg(ok).arg(bclm).arg(message.value_or(QString())));
            answered();
        });
        daemon.readNativeChargeLimit([answered](const std::optional<qint64>& limit) {
            print(QStringLiteral("native=%1").arg(limit ? QString::number(*limit) : QStringLiteral("none")));
            answered();
        });
        daemon.cancelCalibration([answered](bool ok, const std::optional<QString>& message) {
            print(QStringLiteral("cancelCalibration=%1,%2").arg(ok).arg(message.value_or(QString())));
            answered();
        });
    }

    // Every answer (and, with "--push", one state push), or give up after 20 s.
    const bool waitForPush = QCoreApplication::arguments().contains(QStringLiteral("--push"));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (answers == expectedAnswers && (client->pushed || !waitForPush)) {
            print(QStringLiteral("done"));
            QCoreApplication::exit(0);
        }
    });
    poll.start(50);
    QTimer::singleShot(20000, [] {
        print(QStringLiteral("timeout"));
        QCoreApplication::exit(3);
    });
    const int status = app.exec();
    linkEnd->finish(connection);
    return status;
}
