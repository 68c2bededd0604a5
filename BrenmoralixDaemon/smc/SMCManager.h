#pragma once

#include "platform/smc/IOReturn.h"
#include "platform/smc/SmcUserClient.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Why an SMC call failed, with the text the service logs and replies.
class SMCError {
public:
    enum class Kind { connectionFailed, keyInfoFailed, writeFailed, readFailed, unsupportedKey, serviceNotFound };

    static SMCError connectionFailed(platform::IOReturn code) { return {Kind::connectionFailed, {}, code}; }
    static SMCError keyInfoFailed(const QString& key, platform::IOReturn code) {
        return {Kind::keyInfoFailed, key, code};
    }
    static SMCError writeFailed(const QString& key, platform::IOReturn code) { return {Kind::writeFailed, key, code}; }
    static SMCError readFailed(const QString& key, platform::IOReturn code) { return {Kind::readFailed, key, code}; }
    static SMCError unsupportedKey(const QString& key) { return {Kind::unsupportedKey, key, 0}; }
    static SMCError serviceNotFound() { return {Kind::serviceNotFound, {}, 0}; }

    // The same failure told in the machine's own words (a kernel's refusal), which then stand in
    // its description in place of the return code.
    SMCError because(QString reason) const {
        SMCError told = *this;
        told.reason_ = std::move(reason);
        return told;
    }

    Kind kind() const { return kind_; }
    const QString& key() const { return key_; }
    // The kernel return code; 0 for the cases that carry none.
    platform::IOReturn code() const { return code_; }
    // Another client holds the SMC exclusively: the one failure worth retrying.
    bool isExclusiveAccess() const { return code_ == platform::kIOReturnExclusiveAccess; }

    QString errorDescription() const;

    bool operator==(const SMCError&) const = default;

private:
    SMCError(Kind kind, QString key, platform::IOReturn code) : kind_(kind), key_(std::move(key)), code_(code) {}

    Kind kind_;
    QString key_;
    platform::IOReturn code_;
    QString reason_;
};

// The result of one SMC call: a value or the failure.
template <typename T> class SMCResult {
public:
    SMCResult(T value) : value_(std::move(value)) {}
    SMCResult(SMCError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *value_; }
    const SMCError& error() const { return *error_; }

private:
    std::optional<T> value_;
    std::optional<SMCError> error_;
};

struct SMCDone {};
using SMCStatus = SMCResult<SMCDone>;

// The service's path to the System Management Controller: opens the user client once, learns at
// open time which charge-control keys the firmware offers, and reads and writes keys. It neither
// locks nor queues: the service runs every call on its SMC queue (SMCQueue), one at a time.
//
// An open connection can be lost later (the SMC restarts, the kernel closes the connection): a call
// that answers so closes the manager, which then fails every call at once until it is opened again,
// and tells the handler set for that.
//
// A key's information (its size and type) is the firmware's and does not change while a connection
// is open: it is asked once per key and connection, so a held battery's every write is one call to
// the SMC, not two. A key whose information could not be had is asked again next time.
//
// It also notes, per key, the value that this connection's last access saw: the bytes a successful
// read returned or a successful write sent. A failed access forgets the key, a closed connection
// all of them. What something else did to a key since is not known here.
class SMCManager {
public:
    // Keys the service uses.
    static inline const QString BCLM = QStringLiteral("BCLM");
    static inline const QString CH0B = QStringLiteral("CH0B");
    static inline const QString CH0C = QStringLiteral("CH0C");
    static inline const QString CHTE = QStringLiteral("CHTE");
    static inline const QString CHLS = QStringLiteral("CHLS");
    static inline const QString CH0I = QStringLiteral("CH0I");
    static inline const QString ACLC = QStringLiteral("ACLC");

    explicit SMCManager(std::shared_ptr<platform::smc::UserClient> client);
    // Closes the connection when it is open.
    ~SMCManager();
    SMCManager(const SMCManager&) = delete;
    SMCManager& operator=(const SMCManager&) = delete;

    // Connects and probes the firmware's keys.
    SMCStatus open();
    void close();
    bool isOpen() const { return isOpen_; }

    // Called on the SMC queue, once per loss, when a call finds the open connection gone; the
    // manager is closed by then. Not called for a loss while opening: open() fails instead.
    void setConnectionLostHandler(std::function<void(const SMCError&)> handler) { onLost_ = std::move(handler); }
    // The return codes that say the connection itself is gone, not that one call failed.
    static bool isConnectionGone(platform::IOReturn code);

    // The first byte of the key's value.
    SMCResult<std::uint8_t> readKey(const QString& key);
    SMCStatus writeKey(const QString& key, std::uint8_t value);
    // Writes 1 to 32 bytes.
    SMCStatus writeBytes(const QString& key, const std::vector<std::uint8_t>& bytes);

    // The value the last access of `key` on this connection saw (its full data size); none when
    // unknown.
    using KeyValue = std::vector<std::uint8_t>;
    struct SeenValue {
        std::uint32_t key = 0;
        KeyValue value;
    };
    const std::vector<SeenValue>& seenValues() const { return seen_; }

    // CHTE exists with a 4-byte value: charging is inhibited through CHTE rather than CH0B/CH0C.
    bool isTahoeFirmware() const { return isTahoeFirmware_; }
    bool isCHLSAvailable() const { return isCHLSAvailable_; }
    bool isForceDischargeAvailable() const { return isForceDischargeAvailable_; }
    // The machine offers no charge control at all: it is only read (found at open).
    bool readsOnly() const { return readsOnly_; }
    // The limit the machine holds beside the one last written, where it can tell them apart.
    std::optional<platform::smc::LimitInForce> limitInForce() const {
        return isOpen_ ? client_->limitInForce() : std::nullopt;
    }

private:
    platform::IOReturn call(const platform::smc::ParamRecord& input, platform::smc::ParamRecord& output);
    platform::IOReturn keyInfo(const QString& key, platform::smc::ParamRecord& output);
    // The request of `command` on `key`, sized and typed as the firmware declares the key, with what
    // was seen of the key forgotten: until the call is answered the key may hold either value.
    SMCResult<platform::smc::ParamRecord> requestFor(const QString& key, std::uint8_t command);
    SMCStatus write(const QString& key, const std::vector<std::uint8_t>& bytes);
    void noteSeen(std::uint32_t key, const platform::smc::ParamRecord& record);
    void forgetSeen(std::uint32_t key);
    void probeChargingGeneration();
    void probeCHLS();
    void probeForceDischarge();

    std::shared_ptr<platform::smc::UserClient> client_;
    std::function<void(const SMCError&)> onLost_;
    // The information of the keys asked for on this connection; a handful of keys, so a list.
    std::vector<std::pair<std::uint32_t, platform::smc::KeyInfo>> keyInfos_;
    std::vector<SeenValue> seen_;
    bool isOpen_ = false;
    bool opening_ = false;
    bool isTahoeFirmware_ = false;
    bool isCHLSAvailable_ = false;
    bool isForceDischargeAvailable_ = false;
    bool readsOnly_ = false;
};

// Hands the battery back to factory charging on an open manager: first what keeps it from charging,
// each write tried whatever the others answered (charging allowed: CHTE cleared on firmware that has
// it, else CH0B and CH0C; forced discharge off where the machine has it), then no limit (BCLM 100);
// then, ignoring failures, both forms of the charge inhibit cleared and CHLS lifted, so every
// machine ends the same whatever keys it has. The failures of the required writes, in order; none
// when it went through.
std::vector<SMCError> restoreFactoryCharging(SMCManager& manager);
// Lifts only what forces the battery against its limit: charging allowed again and forced discharge
// off, as above. The limit itself (BCLM, CHLS) stays where it is.
std::vector<SMCError> liftForcingKeys(SMCManager& manager);

// What a reset on a connection of its own gives back: everything (factory charging), or only the
// forcing keys, leaving the limit in place.
enum class ChargingReset { factory, forcingKeysOnly };
// The reset on a connection of its own, opened on `client` for the reset and closed after it, so the
// reset does not depend on the state of any other connection. Every failure, in order (a connection
// that could not be opened alone); none when it went through.
std::vector<SMCError> resetCharging(std::shared_ptr<platform::smc::UserClient> client, ChargingReset what);
inline std::vector<SMCError> resetToFactoryCharging(std::shared_ptr<platform::smc::UserClient> client) {
    return resetCharging(std::move(client), ChargingReset::factory);
}
// The failures' descriptions in one text, "; " between them.
QString describeFailures(const std::vector<SMCError>& failures);
// A reset that failed only for want of an SMC: a machine without one was never limited, and nothing
// was left behind.
bool wasNeverLimited(const std::vector<SMCError>& failures);
