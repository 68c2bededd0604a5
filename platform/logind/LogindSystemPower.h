#pragma once

#include "platform/logind/LogindLayers.h"

#include <QDBusConnection>
#include <QObject>

#include <cstdint>

namespace platform::logind {

inline const QString kLogindService = QStringLiteral("org.freedesktop.login1");
inline const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
inline const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
// logind answers at once; a bus that does not within this is as good as absent.
inline constexpr int kLogindCallTimeoutMs = 10000;

// Sleep and wake as logind announces them (PrepareForSleep), in the simulated Mac's messages: a
// sleep is "will sleep", to be answered with allowPowerChange(argument); a wake is "will power on"
// then "has powered on". A delay inhibitor makes logind wait for the answer (up to its
// InhibitDelayMaxSec): it is closed at the answer and a new one taken at each wake. Lives on the
// main queue, where its handler runs.
class LogindSystemPower final : public QObject, public power::SystemPower {
    Q_OBJECT
public:
    LogindSystemPower(QDBusConnection bus, LogSink log);
    ~LogindSystemPower() override;

    // False, with why in the log, when logind is not on the bus.
    bool registerForSystemPower(Handler handler) override;
    void allowPowerChange(std::int64_t argument) override;

private Q_SLOTS:
    void prepareForSleep(bool starting);

private:
    void takeInhibitor();
    void keepInhibitor(const QDBusMessage& reply);
    void releaseInhibitor();
    void log(const QString& line) const;

    QDBusConnection bus_;
    LogSink log_;
    Handler handler_;
    bool subscribed_ = false;
    int inhibitor_ = -1;
    // The argument of the latest notice; a sleep not yet answered, and whether logind prepares for
    // one (from its "will sleep" to its wake).
    std::int64_t notice_ = 0;
    bool awaitingAnswer_ = false;
    bool preparing_ = false;
    // Only the latest request for an inhibitor is kept.
    std::uint64_t inhibitRequest_ = 0;
};

} // namespace platform::logind
