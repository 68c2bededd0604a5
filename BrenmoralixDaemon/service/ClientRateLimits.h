#pragma once

#include "platform/clock/Scheduler.h"

#include <QHash>
#include <QString>

#include <mutex>

// How often a client may call the service's methods. Commands that move hardware or start long
// runs have a minimum spacing each; read methods that run a tool or touch the SMC are spaced the
// same way, so a looping client cannot keep the SMC queue or the process runner busy. Plain reads
// are always answered and only their log line is thinned out.
//
// Intervals are measured on the monotonic clock, from the last call that was let through (a
// refused call does not move the window); an elapsed time equal to the interval passes.
// Thread-safe.
class ClientRateLimits {
public:
    explicit ClientRateLimits(platform::Scheduler& scheduler = platform::Scheduler::shared());

    // The built-in minimum intervals, in seconds, by method name: the rate limits of the rows of
    // BRX_DAEMON_METHODS, where every method states its own.
    static QHash<QString, double> defaultCommandLimits();
    static QHash<QString, double> defaultHardwareReadLimits();
    static constexpr double kReadLogInterval = 1.0;

    // True lets the command through; methods without an entry always pass and record nothing.
    bool checkRateLimit(const QString& method);
    // How long until `method` passes again; zero when it would pass now.
    platform::Duration retryAfter(const QString& method);
    // The command let through last was refused for a reason of its own (out of range, another run
    // going): it gives its window back, so that only commands carried out space the next call.
    void forgetCall(const QString& method);
    // True when a plain read may be logged this time.
    bool rateLimitRead(const QString& method);

    void setCommandLimits(QHash<QString, double> limits);

private:
    bool passes(QHash<QString, platform::MonotonicTime>& stamps, const QString& method, double interval);

    platform::Scheduler& scheduler_;
    std::mutex mutex_;
    QHash<QString, double> limits_;
    QHash<QString, platform::MonotonicTime> commandStamps_;
    QHash<QString, platform::MonotonicTime> readStamps_;
};
