#pragma once

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "platform/clock/Scheduler.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Turns the charge decision into SMC writes: the charge limit (BCLM), the charge inhibit (CHTE on
// firmware that has it, else CH0B and CH0C) and, when enabled, the MagSafe LED. An attempt that
// meets another client's exclusive hold on the SMC is retried with a growing back-off.
//
// Every state read and every log line happens on the main queue; the writes themselves run as one
// job on the SMC queue, so a limit and its inhibit are never interleaved with another caller's
// keys. Each queued job holds its host weakly.

namespace actuation {

// What the actuation needs of the component that runs it (the charge control, or a test's stand-in
// with a recording SMC). The SMC queue runs jobs that take the SMC manager; the manager's
// writeKey(key, byte) and writeBytes(key, bytes) answer a status with ok() and error(), and the
// error tells isExclusiveAccess() and gives errorDescription().
template <class H>
concept Host = requires(H& h, const H& ch, const QString& line, std::uint8_t limit) {
    { ch.chargeModes() } -> std::same_as<ChargeModes>;
    { ch.settingsInForce() } -> std::convertible_to<const ChargeSettings&>;
    h.logEvent(line);
    { h.scheduler() } -> std::convertible_to<platform::Scheduler&>;
    h.smcQueue();
    // A weak handle: lock() yields the host while it lives.
    { h.weakSelf().lock() } -> std::convertible_to<std::shared_ptr<H>>;
    { ch.systemInfo().isAppleSilicon() } -> std::same_as<bool>;
    ch.systemInfo().appleSiliconFlag();
    { ch.isTahoeFirmware() } -> std::same_as<bool>;
    { ch.isCHLSAvailable() } -> std::same_as<bool>;
    // macOS's own limit, written by us on the smart-system strategy.
    h.writeOwnNativeLimit(limit);
    // macOS's own limit holds another value that the service put there itself.
    { ch.mirroredNativeLimitDiffers(limit) } -> std::same_as<bool>;
};

inline constexpr int kMaxAttempts = 6;
inline constexpr double kFirstRetryDelay = 0.2;
inline constexpr double kRetryGrowth = 1.8;
inline constexpr double kMaxRetryDelay = 4.0;

// The wait before the attempt after the one that waited `delay`.
inline double nextRetryDelay(double delay) {
    return std::min(delay * kRetryGrowth, kMaxRetryDelay);
}

// The value macOS's firmware limit key (CHLS) can hold.
inline std::uint8_t chlsValue(std::int64_t limit) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(limit, 10, 100));
}

// The value the SMC's own limit key can hold.
inline std::uint8_t bclmValue(std::uint8_t effectiveLimit) {
    return std::clamp<std::uint8_t>(effectiveLimit, 20, 100);
}

// What one attempt writes, decided on the main queue.
struct ChargeKeys {
    std::uint8_t effectiveLimit = 80; // as the tier engine computed it; BCLM gets it clamped
    bool shouldCharge = false;
    bool inhibitThroughCHTE = false;
    // An Intel Mac (no Apple-silicon flag at all) also gets the discharge-mode byte.
    bool writeDischargeMode = false;
    bool writeMagSafeLED = false;
    // The firmware limit to write as well, when it has to change.
    std::optional<std::uint8_t> chls;
};

// CHLS caps the charge as BCLM does where the firmware has it, so it follows the effective limit
// (a top-up to 100 % must lift it too): the value it must hold, where it exists.
template <Host H> std::optional<std::uint8_t> chlsToWrite(H& h, std::uint8_t effectiveLimit) {
    if (!h.systemInfo().isAppleSilicon() || !h.isCHLSAvailable())
        return std::nullopt;
    return chlsValue(effectiveLimit);
}

// Whether the SMC holds `value` in the one-byte `key` now (read on the SMC queue).
template <class Manager> bool smcHolds(Manager& smc, const QString& key, std::uint8_t value) {
    const auto held = smc.readKey(key);
    return held.ok() && held.value() == value;
}

inline const QString kCHLSFailureNote = QStringLiteral("[SYNC] ERROR: CHLS write failed: ");

// Puts `value` into CHLS on the SMC queue unless the SMC already holds it: what the key holds is
// read back every time (a read is cheap), so a CHLS that something else changed is put back on
// the next pass. Answers the log line of a failure, or nothing. A value known to be new is written
// without the read (`readFirst` false).
template <class Manager> std::optional<QString> writeCHLS(Manager& smc, std::uint8_t value, bool readFirst = true) {
    const QString key = QStringLiteral("CHLS");
    if (readFirst && smcHolds(smc, key, value))
        return std::nullopt;
    const auto status = smc.writeKey(key, value);
    if (status.ok())
        return std::nullopt;
    return kCHLSFailureNote + status.error().errorDescription();
}

// One write of an attempt.
struct KeyWrite {
    QString key;
    std::vector<std::uint8_t> bytes;
    // The start of the line logged when the write fails and the attempt goes on; empty when a
    // failure ends the attempt (to be retried).
    QString failureNote;
    // Written only when the SMC does not hold the value already (read first).
    bool unlessHeld = false;
};

// The writes of an attempt with `keys`, in the order it makes them.
inline std::vector<KeyWrite> keyWrites(const ChargeKeys& keys) {
    std::vector<KeyWrite> writes;
    const auto add = [&writes](const char* key, std::vector<std::uint8_t> bytes, QString failureNote = {},
                               bool unlessHeld = false) {
        writes.push_back(KeyWrite{QString::fromLatin1(key), std::move(bytes), std::move(failureNote), unlessHeld});
    };
    const auto byte = [](int value) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(value)}; };
    add("BCLM", byte(bclmValue(keys.effectiveLimit)));
    if (keys.inhibitThroughCHTE) {
        add("CHTE", {keys.shouldCharge ? std::uint8_t(0) : std::uint8_t(1), 0, 0, 0});
    } else {
        const int inhibit = keys.shouldCharge ? 0 : 2;
        add("CH0B", byte(inhibit));
        add("CH0C", byte(inhibit));
    }
    if (keys.chls)
        add("CHLS", byte(*keys.chls), kCHLSFailureNote, true);
    if (keys.writeDischargeMode)
        add("CH0C", byte(keys.shouldCharge ? 0 : 1), QStringLiteral("[HARDWARE] SMC discharge mode write failed: "));
    if (keys.writeMagSafeLED)
        add("ACLC", byte(keys.shouldCharge ? 1 : 2), QStringLiteral("[HARDWARE] SMC MagSafe LED write failed: "));
    return writes;
}

// The result of one attempt's writes: the failure that ended it, if any, and the lines of the
// writes whose failure does not end an attempt.
template <class Error> struct AttemptOutcome {
    std::optional<Error> failure;
    QStringList notes;
};

template <class Manager> auto writeChargeKeys(Manager& smc, const ChargeKeys& keys) {
    using Error = std::remove_cvref_t<decltype(smc.writeKey(QString(), 0).error())>;
    AttemptOutcome<Error> outcome;
    for (const KeyWrite& write : keyWrites(keys)) {
        if (write.unlessHeld && smcHolds(smc, write.key, write.bytes.front()))
            continue;
        const auto status = write.bytes.size() == 1 ? smc.writeKey(write.key, write.bytes.front())
                                                    : smc.writeBytes(write.key, write.bytes);
        if (status.ok())
            continue;
        if (write.failureNote.isEmpty()) {
            // Another client's hold is retried whole. A limit refused otherwise (a laptop's threshold
            // its driver will not take) takes nothing else with it: the inhibit still goes, so that the
            // battery does not charge past the limit meanwhile.
            if (!outcome.failure)
                outcome.failure = status.error();
            if (status.error().isExclusiveAccess() || write.key != QLatin1String("BCLM"))
                return outcome;
            continue;
        }
        outcome.notes << write.failureNote + status.error().errorDescription();
    }
    return outcome;
}

template <Host H> void smcActuationAttempt(H& h, bool shouldCharge, int attempt, double delay);

namespace detail {

template <Host H, class Outcome>
void finishAttempt(H& s, const ChargeKeys& keys, int attempt, double delay, const Outcome& outcome) {
    for (const QString& note : outcome.notes)
        s.logEvent(note);
    if (!outcome.failure) {
        s.logEvent(QStringLiteral("[HARDWARE] SMC write OK (attempt %1) — chargeLimit: %2%, inhibit: %3")
                       .arg(attempt)
                       .arg(keys.effectiveLimit)
                       .arg(keys.shouldCharge ? QStringLiteral("false") : QStringLiteral("true")));
        return;
    }
    if (outcome.failure->isExclusiveAccess() && attempt < kMaxAttempts) {
        s.logEvent(QStringLiteral("[HARDWARE] SMC exclusive access (attempt %1/%2) — retrying in %3s")
                       .arg(attempt)
                       .arg(kMaxAttempts)
                       .arg(QString::number(delay, 'f', 2)));
        // The retry reads the limit in force when it runs, not the one of this attempt.
        s.scheduler().postAfter(platform::seconds(delay),
                                [weak = s.weakSelf(), shouldCharge = keys.shouldCharge, attempt, delay] {
                                    if (const auto self = weak.lock())
                                        smcActuationAttempt(*self, shouldCharge, attempt + 1, nextRetryDelay(delay));
                                });
        return;
    }
    s.logEvent(QStringLiteral("[HARDWARE] SMC write failed after %1 attempt(s): %2")
                   .arg(attempt)
                   .arg(outcome.failure->errorDescription()));
}

} // namespace detail

// What an attempt writes for `shouldCharge`, from the state in force now.
template <Host H> ChargeKeys chargeKeys(H& s, bool shouldCharge) {
    ChargeKeys keys;
    keys.effectiveLimit = effectiveHardwareChargeLimit(s.chargeModes());
    keys.shouldCharge = shouldCharge;
    keys.inhibitThroughCHTE = s.isTahoeFirmware();
    keys.writeDischargeMode = !s.systemInfo().appleSiliconFlag().has_value();
    keys.writeMagSafeLED = s.settingsInForce().magsafeLEDEnabled;
    keys.chls = chlsToWrite(s, keys.effectiveLimit);
    return keys;
}

// Each key an attempt with `keys` leaves behind, with the value it leaves there (the last write
// of a key wins: CH0C on a Mac that also gets the discharge-mode byte).
inline std::vector<std::pair<QString, std::vector<std::uint8_t>>> valuesAfter(const ChargeKeys& keys) {
    std::vector<std::pair<QString, std::vector<std::uint8_t>>> values;
    for (KeyWrite& write : keyWrites(keys)) {
        const auto same =
            std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == write.key; });
        if (same != values.end())
            same->second = std::move(write.bytes);
        else
            values.emplace_back(std::move(write.key), std::move(write.bytes));
    }
    return values;
}

namespace detail {

template <Host H> void queueAttempt(H& s, const ChargeKeys& keys, int attempt, double delay) {
    platform::Scheduler* scheduler = &s.scheduler();
    s.smcQueue().async([weak = s.weakSelf(), scheduler, keys, attempt, delay](auto& smc) {
        auto outcome = writeChargeKeys(smc, keys);
        scheduler->post([weak, keys, attempt, delay, outcome = std::move(outcome)] {
            if (const auto self = weak.lock())
                detail::finishAttempt(*self, keys, attempt, delay, outcome);
        });
    });
}

} // namespace detail

// One attempt; callers start with attempt 1 and the first retry delay.
template <Host H> void smcActuationAttempt(H& s, bool shouldCharge, int attempt, double delay) {
    detail::queueAttempt(s, chargeKeys(s, shouldCharge), attempt, delay);
}

// A fresh actuation, unless the SMC holds it already: the caller finds the decision in force
// (`inForce`: the battery charges when it may and does not when it may not, and a key that
// something else changes is caught another way, such as the enforcement tick's look at BCLM), and
// `holds` (SMCQueue::holds) finds every key at the value the attempt would write, as our own last
// access of it saw it, with nothing queued that could change it. Answers whether an attempt was
// made.
template <Host H, class Holds> bool actuateUnlessHeld(H& s, bool shouldCharge, bool inForce, const Holds& holds) {
    const ChargeKeys keys = chargeKeys(s, shouldCharge);
    if (inForce && holds(valuesAfter(keys)))
        return false;
    detail::queueAttempt(s, keys, 1, kFirstRetryDelay);
    return true;
}

// Writes CHLS at once; `done` gets, on the main queue while the host lives, the failure's
// description or nothing. The next actuation compares with what the SMC holds, so a failed write is
// written again then.
template <Host H> void writeFirmwareLimit(H& s, std::uint8_t value, std::function<void(std::optional<QString>)> done) {
    platform::Scheduler* scheduler = &s.scheduler();
    s.smcQueue().async([weak = s.weakSelf(), scheduler, value, done = std::move(done)](auto& smc) {
        const auto status = smc.writeKey(QStringLiteral("CHLS"), value);
        const std::optional<QString> failure =
            status.ok() ? std::nullopt : std::optional<QString>(status.error().errorDescription());
        scheduler->post([weak, failure, done] {
            if (weak.lock())
                done(failure);
        });
    });
}

// Writes a new user limit to CHLS at once (settings ingestion); a failure is logged, and the next
// actuation, which compares with what the SMC holds, writes it again. The limit has just changed,
// so it is written without reading the key first: one call to the SMC, not two.
template <Host H> void pushFirmwareLimit(H& s, std::uint8_t value) {
    platform::Scheduler* scheduler = &s.scheduler();
    s.smcQueue().async([weak = s.weakSelf(), scheduler, value](auto& smc) {
        const std::optional<QString> failure = writeCHLS(smc, value, false);
        scheduler->post([weak, value, failure] {
            if (const auto self = weak.lock())
                self->logEvent(failure.value_or(QStringLiteral("[SYNC] CHLS written: %1%").arg(value)));
        });
    });
}

// Writes only the SMC's limit key, in step with the effective limit (and, on the smart-system
// strategy, macOS's own limit first), without touching the charge inhibit.
template <Host H> void syncBCLMToHardware(H& s) {
    const ChargeModes modes = s.chargeModes();
    const ChargingStrategy strategy = chargingStrategy(modes);
    const std::uint8_t limit = effectiveHardwareChargeLimit(modes);
    const QString flags = effectiveHardwareChargeLimitFlags(modes);
    const bool smartSystem = strategy == ChargingStrategy::smartSystem;
    // The limit the service mirrored into macOS's own caps the charge as well: it follows the SMC's
    // limit, so that a top-up to 100 % is not stopped at the user's limit, and comes back after.
    if (smartSystem || s.mirroredNativeLimitDiffers(limit))
        s.writeOwnNativeLimit(limit);
    platform::Scheduler* scheduler = &s.scheduler();
    const std::optional<std::uint8_t> chls = chlsToWrite(s, limit);
    s.smcQueue().async([weak = s.weakSelf(), scheduler, limit, flags, smartSystem, chls](auto& smc) {
        const auto status = smc.writeKey(QStringLiteral("BCLM"), bclmValue(limit));
        const std::optional<QString> chlsFailure = status.ok() && chls ? writeCHLS(smc, *chls) : std::nullopt;
        QString line;
        if (status.ok())
            line = (smartSystem ? QStringLiteral("[SMART SYS] BCLM+Native written: %1% [%2]")
                                : QStringLiteral("[HARDWARE] BCLM proactively synced to %1% [%2]"))
                       .arg(limit)
                       .arg(flags);
        else
            line = (smartSystem ? QStringLiteral("⚠️ [SMART SYS] BCLM write failed: ")
                                : QStringLiteral("⚠️ BCLM sync failed: ")) +
                   status.error().errorDescription();
        scheduler->post([weak, line, chlsFailure] {
            if (const auto self = weak.lock()) {
                self->logEvent(line);
                if (chlsFailure)
                    self->logEvent(*chlsFailure);
            }
        });
    });
}

} // namespace actuation
