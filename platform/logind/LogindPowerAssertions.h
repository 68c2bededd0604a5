#pragma once

#include "platform/logind/LogindLayers.h"

#include <QDBusConnection>

#include <map>
#include <mutex>

namespace platform::logind {

// The service's power assertions as logind's inhibitors: keeping the machine from idle sleep
// (PreventUserIdleSystemSleep) is a blocking "idle" inhibitor, held by the descriptor logind hands
// out and let go by closing it. A sleep the user asks for is not held up, as on the Mac. Stopping the
// charger's inflow (DisableInflow) is nothing logind can do: it is refused with kIOReturnUnsupported,
// and the battery's force-discharge carries a discharge alone. Without logind every assertion is
// refused with kIOReturnNoDevice, and the log says so once. Any queue.
class LogindPowerAssertions final : public power::PowerAssertions {
public:
    LogindPowerAssertions(QDBusConnection bus, LogSink log);
    ~LogindPowerAssertions() override;
    LogindPowerAssertions(const LogindPowerAssertions&) = delete;
    LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;

    IOReturn create(const QString& type, const QString& name, power::AssertionId& id, int level) override;
    IOReturn release(power::AssertionId id) override;

private:
    // The inhibitor's descriptor, or why there is none (logged once).
    int inhibit(const QString& name, QString* why);
    void logOnce(const QString& line);

    QDBusConnection bus_;
    LogSink log_;
    std::mutex mutex_;
    bool toldAbsent_ = false;
    power::AssertionId lastId_ = 0;
    // Each assertion held, with its inhibitor's descriptor (-1 for one created at level off).
    std::map<power::AssertionId, int> held_;
};

} // namespace platform::logind
