/*
 * Decides whether a call by method name may go ahead now, by comparing the monotonic time since
 * the last call let through with a minimum interval. Command and hardware-read limits share one
 * table and one set of stamps, while the thinning of read log lines keeps its own stamps. Stamps
 * are keyed by method alone, so callers of the same method share one window. The public members
 * that touch this state take the mutex themselves.
 */
#include "BrenmoralixDaemon/service/ClientRateLimits.h"

#include "core/contract/BrenmoralixProtocol.h"

#include <algorithm>
#include <chrono>

namespace {

// A read table that grows past this is trimmed to its recent entries.
constexpr int kReadTableTrimThreshold = 50;
constexpr double kReadTableKeepSeconds = 10;

} // namespace

ClientRateLimits::ClientRateLimits(platform::Scheduler& scheduler) : scheduler_(scheduler) {
    limits_ = defaultCommandLimits();
    const QHash<QString, double> reads = defaultHardwareReadLimits();
    for (auto it = reads.begin(); it != reads.end(); ++it)
        limits_.insert(it.key(), it.value());
}

namespace {

// The rows of the service's methods that have a limit of `kind`, by method name.
QHash<QString, double> limitsOfKind(contract::methods::RateLimit::Kind kind) {
    QHash<QString, double> limits;
    forEachDaemonMethod([&]<class Method>(std::type_identity<Method>) {
        if (Method::rateLimit.kind == kind)
            limits.insert(Method::key(), Method::rateLimit.seconds);
    });
    return limits;
}

} // namespace

QHash<QString, double> ClientRateLimits::defaultCommandLimits() {
    return limitsOfKind(contract::methods::RateLimit::Kind::command);
}

QHash<QString, double> ClientRateLimits::defaultHardwareReadLimits() {
    return limitsOfKind(contract::methods::RateLimit::Kind::hardwareRead);
}

void ClientRateLimits::setCommandLimits(QHash<QString, double> limits) {
    const std::lock_guard lock(mutex_);
    // Replaces the whole table, hardware-read limits included; a method left out of `limits` is no
    // longer spaced. Stamps already taken stay and are measured against the new intervals.
    limits_ = std::move(limits);
}

// The caller must hold `mutex_`, which is not recursive. With an interval of 2 s and a stamp at 10
// s, a call at 11.9 s is refused and leaves the stamp alone; one at 12 s passes and becomes the
// new stamp.
bool ClientRateLimits::passes(QHash<QString, platform::MonotonicTime>& stamps, const QString& method, double interval) {
    const platform::MonotonicTime now = scheduler_.monotonicNow();
    const auto last = stamps.constFind(method);
    if (last != stamps.constEnd() && now - *last < platform::seconds(interval))
        return false;
    stamps.insert(method, now);
    return true;
}

bool ClientRateLimits::checkRateLimit(const QString& method) {
    const std::lock_guard lock(mutex_);
    const auto limit = limits_.constFind(method);
    if (limit == limits_.constEnd())
        return true;
    return passes(commandStamps_, method, *limit);
}

platform::Duration ClientRateLimits::retryAfter(const QString& method) {
    const std::lock_guard lock(mutex_);
    const auto limit = limits_.constFind(method);
    const auto last = commandStamps_.constFind(method);
    if (limit == limits_.constEnd() || last == commandStamps_.constEnd())
        return platform::Duration::zero();
    const platform::Duration left = *last + platform::seconds(*limit) - scheduler_.monotonicNow();
    // Negative once the window has run out: a stamp at 10 s with a 5 s limit leaves 3 s at 12 s,
    // but -5 s at 20 s, which becomes zero.
    return std::max(left, platform::Duration::zero());
}

void ClientRateLimits::forgetCall(const QString& method) {
    const std::lock_guard lock(mutex_);
    // The call passed, so the stamp before it was at least a window old: dropping the stamp spaces
    // the next call exactly as that older stamp would have.
    commandStamps_.remove(method);
}

bool ClientRateLimits::rateLimitRead(const QString& method) {
    const std::lock_guard lock(mutex_);
    if (!passes(readStamps_, method, kReadLogInterval))
        return false;
    if (readStamps_.size() > kReadTableTrimThreshold) {
        const platform::MonotonicTime now = scheduler_.monotonicNow();
        // Entries this old are well past kReadLogInterval, so dropping them lets no line through
        // early.
        readStamps_.removeIf(
            [&](const auto& entry) { return now - entry.value() >= platform::seconds(kReadTableKeepSeconds); });
    }
    return true;
}
