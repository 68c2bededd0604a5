// The application's side of the service benchmarks (bench/daemon/service-costs.sh): a client that
// talks to the real service as the application does, from a bundle signed as the application.
//
//   bench_service_client --bundle FOLDER      copies itself into a signed bundle under FOLDER and
//                                             prints the path of the copy
//   bench_service_client --stay SECONDS       stays connected, taking the state pushes
//   bench_service_client --push COUNT         sends COUNT settings records, each with a new limit,
//                                             and times each from the send to the moment the
//                                             simulated Mac's CHLS key holds that limit; prints
//                                             a line "push_end_s=... push_ms=..." for each (its
//                                             end on the monotonic clock, which perf can record
//                                             on, and its time), then "push_p50_ms=... push_p99_ms=..."
//   bench_service_client --ping COUNT         asks for the protocol version COUNT times, one after
//                                             the other, each from the main thread with its answer
//                                             handed back to the main thread: the round trip
//                                             through both programs' main queues; prints
//                                             "ping_p50_us=... ping_p99_us=..."
//
// As in the application, every message the service sends is handed to the main thread, and the
// records go out from there. Exit status 0 when it did what it was asked, 2 when the link failed.

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/DaemonSettings.h"
#include "platform/ipc/Connection.h"
#include "platform/smc/MachineSmcClient.h"
#include "tests/support/SignedBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

void print(const QString& line) {
    QTextStream(stdout) << line << '\n';
    std::fflush(stdout);
}

// Takes the service's pushes and hands them to the main thread, as the application does.
class MainThreadClient final : public BrenmoralixClientProtocol {
public:
    void batteryStateDidChange(const KXBatteryState& state) override {
        QMetaObject::invokeMethod(qApp, [limit = state.customChargeLimit] { lastLimit = limit; });
    }
    void sendLocalNotification(const QString&, const QString&, const QString&, const QString&, qint64) override {}

    static inline double lastLimit = 0;
};

QString settingsText(double limit) {
    DaemonSettings settings;
    settings.customChargeLimit = limit;
    settings.customHysteresis = 2;
    settings.lowBatteryLimit = 10;
    settings.scheduleRulesJSON = QStringLiteral("[]");
    return QString::fromUtf8(settings.toJson().value_or(QByteArray()));
}

double percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Pushes `count` records and times each to the SMC; the p50 and p99 in ms, or false when a
// limit never reached the key.
bool timePushes(BrenmoralixDaemonProxy& daemon, int count) {
    platform::smc::MachineSmcClient smc;
    platform::smc::KeyInfo info;
    const std::uint32_t chls = platform::smc::encodeKey(QStringLiteral("CHLS"));
    if (smc.open() != 0 || smc.keyInfo(chls, info) != 0) {
        print(QStringLiteral("error=the simulated Mac has no CHLS key"));
        return false;
    }
    const auto holds = [&](int limit) {
        platform::smc::KeyBytes bytes{};
        return smc.readBytes(chls, info, bytes) == 0 && bytes[0] == limit; // CHLS holds the percentage
    };
    std::vector<double> millis;
    for (int i = 0; i < count; ++i) {
        const int limit = i % 2 == 0 ? 70 : 75;
        // Each record stands alone: the previous one's slower mirrors (macOS's limit, the stored
        // preference) are done, as they are when a person moves the slider.
        QThread::msleep(400);
        QCoreApplication::processEvents();
        const auto start = std::chrono::steady_clock::now();
        daemon.updateSettingsJSON(settingsText(limit));
        QElapsedTimer waited;
        waited.start();
        while (!holds(limit)) {
            if (waited.elapsed() > 5000) {
                print(QStringLiteral("error=CHLS never held %1").arg(limit));
                return false;
            }
            QThread::usleep(20);
        }
        const auto end = std::chrono::steady_clock::now();
        millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        print(QStringLiteral("push_end_s=%1 push_ms=%2")
                  .arg(std::chrono::duration<double>(end.time_since_epoch()).count(), 0, 'f', 6)
                  .arg(millis.back(), 0, 'f', 3));
    }
    print(QStringLiteral("push_p50_ms=%1 push_p99_ms=%2 pushes=%3")
              .arg(percentile(millis, 0.5), 0, 'f', 3)
              .arg(percentile(millis, 0.99), 0, 'f', 3)
              .arg(millis.size()));
    return true;
}

// Asks for the protocol version `left` more times, each once the last answer is on the main thread,
// then quits with the p50 and p99 printed.
void timeRoundTrips(BrenmoralixDaemonProxy& daemon, int left, std::vector<double> micros = {}) {
    const auto start = std::chrono::steady_clock::now();
    daemon.getProtocolVersion([&daemon, left, start, micros = std::move(micros)](qint64) mutable {
        QMetaObject::invokeMethod(qApp, [&daemon, left, start, micros = std::move(micros)]() mutable {
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            if (left > 1) {
                timeRoundTrips(daemon, left - 1, std::move(micros));
                return;
            }
            print(QStringLiteral("ping_p50_us=%1 ping_p99_us=%2 pings=%3")
                      .arg(percentile(micros, 0.5), 0, 'f', 1)
                      .arg(percentile(micros, 0.99), 0, 'f', 1)
                      .arg(micros.size()));
            QCoreApplication::exit(0);
        });
    });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString mode = arguments.value(1);
    const QString value = arguments.value(2);
    if (mode == QStringLiteral("--bundle")) {
        QString error;
        const auto bundle =
            testsupport::makeSignedBundle(value, QCoreApplication::applicationFilePath(), QStringLiteral("BenchClient"),
                                          testsupport::applicationIdentifier(), &error);
        if (!bundle) {
            print(QStringLiteral("error=%1").arg(error));
            return 1;
        }
        print(bundle->executablePath);
        return 0;
    }
    bool isNumber = false;
    const int number = value.toInt(&isNumber);
    if ((mode != QStringLiteral("--stay") && mode != QStringLiteral("--push") && mode != QStringLiteral("--ping")) ||
        !isNumber || number <= 0) {
        print(QStringLiteral("usage: --bundle FOLDER | --stay SECONDS | --push COUNT | --ping COUNT"));
        return 1;
    }

    registerBrenmoralixRecordTypes();
    auto client = std::make_shared<MainThreadClient>();
    const platform::ipc::ConnectionPtr connection = platform::ipc::Connection::toService(kDaemonServiceName);
    connection->setRemoteInterface(brenmoralixDaemonInterface());
    connection->setExportedInterface(
        brenmoralixClientInterface({false, false}),
        [client](const platform::ipc::IncomingCall& call) { dispatchClientCall(*client, call); });
    const auto failed = [] {
        print(QStringLiteral("link=ended"));
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(2); });
    };
    connection->setInvalidationHandler(failed);
    connection->setInterruptionHandler(failed);
    connection->resume();
    BrenmoralixDaemonProxy daemon(connection, [](const platform::ipc::Error& error) {
        print(QStringLiteral("error=%1").arg(error.description()));
    });

    // Accepted once the first answer comes; until then a timer stands by to give up.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] {
        print(QStringLiteral("error=not accepted within 30 s"));
        QCoreApplication::exit(2);
    });
    giveUp.start(30000);
    daemon.getProtocolVersion([mode, number, &daemon, &giveUp](qint64) {
        QMetaObject::invokeMethod(qApp, [mode, number, &daemon, &giveUp] {
            giveUp.stop();
            print(QStringLiteral("accepted"));
            if (mode == QStringLiteral("--stay")) {
                QTimer::singleShot(number * 1000, [] { QCoreApplication::exit(0); });
                return;
            }
            if (mode == QStringLiteral("--ping")) {
                timeRoundTrips(daemon, number);
                return;
            }
            QCoreApplication::exit(timePushes(daemon, number) ? 0 : 2);
        });
    });
    const int status = app.exec();
    connection->invalidate();
    return status;
}
