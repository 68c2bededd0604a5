// A client of the service for the integration tests: connects to the named service as the
// application does, asks the simple queries (and with "--push" waits for a state push), prints
// what it got, one "name=value" line each, then exits. Exit status 0 when every answer came, 2 when the link failed.

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/ipc/Connection.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace {

void print(const QString& line) {
    QTextStream(stdout) << line << '\n';
    std::fflush(stdout);
}

class PrintingClient final : public BrenmoralixClientProtocol {
public:
    std::atomic<bool> pushed{false};
    void batteryStateDidChange(const KXBatteryState& state) override {
        if (!pushed.exchange(true))
            print(QStringLiteral("push.thermalState=%1").arg(state.thermalState));
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    registerBrenmoralixRecordTypes();

    auto client = std::make_shared<PrintingClient>();
    const platform::ipc::ConnectionPtr connection = platform::ipc::Connection::toService(kDaemonServiceName);
    connection->setRemoteInterface(brenmoralixDaemonInterface());
    connection->setExportedInterface(
        brenmoralixClientInterface({false, false}),
        [client](const platform::ipc::IncomingCall& call) { dispatchClientCall(*client, call); });
    connection->setInvalidationHandler([] {
        print(QStringLiteral("link=invalidated"));
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(2); });
    });
    // The service closes the socket of a client it refuses.
    connection->setInterruptionHandler([] {
        print(QStringLiteral("link=interrupted"));
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(2); });
    });
    connection->resume();

    std::atomic<int> answers{0};
    const auto answered = [&answers] { ++answers; };
    BrenmoralixDaemonProxy daemon(connection, [](const platform::ipc::Error& error) {
        print(QStringLiteral("error=%1").arg(error.description()));
    });
    daemon.getProtocolVersion([answered](qint64 version) {
        print(QStringLiteral("version=%1").arg(version));
        answered();
    });
    daemon.getBatteryState([answered](const KXBatteryState& state) {
        print(QStringLiteral("state.powerSource=%1").arg(state.powerSource));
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
    daemon.startCalibration([answered](bool ok, const std::optional<QString>& message) {
        print(QStringLiteral("startCalibration=%1,%2").arg(ok).arg(message.value_or(QString())));
        answered();
    });

    // Every answer (and, with "--push", one state push), or give up after 20 s.
    const bool waitForPush = QCoreApplication::arguments().contains(QStringLiteral("--push"));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (answers == 6 && (client->pushed || !waitForPush)) {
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
    connection->invalidate();
    return status;
}
