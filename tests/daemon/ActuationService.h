#pragma once

#include "BrenmoralixDaemon/control/SmcActuation.h"
#include "tests/daemon/RecordingChargeService.h"

#include <deque>
#include <map>
#include <memory>

// An SMC that keeps every written key, and the tier engine's stand-in with an SMC queue on the
// manual clock: enough of a service to run the actuation and the settings ingestion against.

inline constexpr int kExclusiveAccess = -536870203; // 0xE00002C5

struct FakeSmcError {
    int code = 0;
    QString description;
    bool isExclusiveAccess() const { return code == kExclusiveAccess; }
    QString errorDescription() const { return description; }
};

struct FakeSmcStatus {
    std::optional<FakeSmcError> failure;
    bool ok() const { return !failure; }
    const FakeSmcError& error() const { return *failure; }
};

// An SMC that keeps every written key and fails the calls it is told to.
struct FakeSmc {
    std::map<QString, std::vector<std::uint8_t>> keys;
    QStringList writes;                    // "KEY=v" in order
    std::deque<FakeSmcError> nextFailures; // consumed by the next calls, whatever the key
    std::map<QString, FakeSmcError> failingKeys;

    FakeSmcStatus writeBytes(const QString& key, const std::vector<std::uint8_t>& bytes) {
        if (!nextFailures.empty()) {
            FakeSmcError error = nextFailures.front();
            nextFailures.pop_front();
            return {error};
        }
        if (const auto it = failingKeys.find(key); it != failingKeys.end())
            return {it->second};
        keys[key] = bytes;
        QStringList values;
        for (const auto byte : bytes)
            values << QString::number(byte);
        writes << key + u'=' + values.join(u',');
        return {};
    }
    FakeSmcStatus writeKey(const QString& key, std::uint8_t value) { return writeBytes(key, {value}); }

    // A read of a one-byte key as it stands; a key never written reads as a failure.
    struct Read {
        std::optional<std::uint8_t> byte;
        bool ok() const { return byte.has_value(); }
        std::uint8_t value() const { return *byte; }
    };
    Read readKey(const QString& key) const {
        const auto it = keys.find(key);
        return it == keys.end() || it->second.size() != 1 ? Read{} : Read{it->second.front()};
    }
};

struct FakeSystemInfo {
    std::optional<std::int64_t> flag = 1;
    std::optional<std::int64_t> appleSiliconFlag() const { return flag; }
    bool isAppleSilicon() const { return flag == 1; }
};

struct FakeNativeLimit {
    std::vector<int> written;
    bool writeLimit(int limit) {
        written.push_back(limit);
        return true;
    }
};

// The tier engine's stand-in with an SMC queue on the manual clock.
struct ActuationService : RecordingChargeService, std::enable_shared_from_this<ActuationService> {
    struct Queue {
        ActuationService& owner;
        template <class Job> void async(Job job) {
            owner.queue->async([this, job = std::move(job)] { job(owner.smc); });
        }
    };

    ActuationService() : queue(clock.makeSerialQueue(QStringLiteral("app.brenmoralix.smc"))) {}
    ActuationService(const ActuationService&) = delete;
    ActuationService& operator=(const ActuationService&) = delete;

    FakeSmc smc;
    std::shared_ptr<platform::SerialQueue> queue;
    Queue smcQueueView{*this};
    FakeSystemInfo info;
    FakeNativeLimit native;
    bool tahoe = false;
    bool& magsafeLEDEnabled = settings.magsafeLEDEnabled;
    bool chlsAvailable = false;
    platform::MonotonicTime& lastNativeLimitWriteTime = hold.lastNativeLimitWriteTime;

    Queue& smcQueue() { return smcQueueView; }
    platform::ManualScheduler& scheduler() { return clock; }
    const FakeSystemInfo& systemInfo() const { return info; }
    bool isTahoeFirmware() const { return tahoe; }
    bool isCHLSAvailable() const { return chlsAvailable; }
    FakeNativeLimit& nativeLimitManager() { return native; }

    // --- actuation::Host ---
    const ChargeSettings& settingsInForce() const { return settings; }
    std::weak_ptr<ActuationService> weakSelf() { return weak_from_this(); }
    void writeOwnNativeLimit(std::uint8_t limit) {
        hold.noteOwnLimitWrite(limit, clock.monotonicNow());
        native.writeLimit(limit);
    }
    bool mirroredNativeLimitDiffers(std::uint8_t limit) const {
        return info.isAppleSilicon() && !native.written.empty() && native.written.back() != limit;
    }

    void actuate(bool shouldCharge) {
        actuation::smcActuationAttempt(*this, shouldCharge, 1, actuation::kFirstRetryDelay);
        clock.runUntilIdle();
    }
};

inline FakeSmcError exclusiveAccessError() {
    return {kExclusiveAccess, QStringLiteral("exclusive access")};
}

static_assert(actuation::Host<ActuationService>);
