/*
 * Reads and writes SMC keys over one user client and turns its return codes into described errors.
 * Opening connects and probes which charge keys exist; key access is refused until that has
 * succeeded. Reads and writes both build their request from the firmware's key information and
 * then go through one low-level call, the single place where a lost connection is noticed. Key
 * information and last seen values live only as long as the connection. The free functions at the
 * end compose these writes into charging resets that collect failures instead of stopping at the
 * first.
 */
#include "BrenmoralixDaemon/smc/SMCManager.h"

#include <QStringList>

#include <algorithm>

using platform::IOReturn;
using platform::smc::ParamRecord;

// A reason, when set, takes the place of the hex code. For a failed connection or read, the
// missing-privilege text wins over both; for a failed write, the reason comes first.
QString SMCError::errorDescription() const {
    const QString hex = reason_.isEmpty() ? platform::ioReturnHex(code_) : reason_;
    const bool notPrivileged = code_ == platform::kIOReturnNotPrivileged;
    switch (kind_) {
    case Kind::connectionFailed:
        return notPrivileged
                   ? QStringLiteral(
                         "SMC connection failed: not running as root. Daemon must be installed via SMAppService.")
                   : QStringLiteral("SMC connection failed: ") + hex;
    case Kind::keyInfoFailed:
        return QStringLiteral("SMC key info failed for '%1': %2").arg(key_, hex);
    case Kind::writeFailed:
        // The machine's own words say all there is; the advice below is a Mac's.
        if (!reason_.isEmpty())
            return QStringLiteral("SMC write failed for '%1': %2").arg(key_, reason_);
        if (notPrivileged)
            return QStringLiteral("SMC write '%1' failed: kIOReturnNotPrivileged — daemon must run as root. Verify "
                                  "registration: System Settings → General → Login Items & Extensions → enable "
                                  "Brenmoralix.")
                .arg(key_);
        if (isExclusiveAccess())
            return QStringLiteral("SMC write '%1' failed: kIOReturnExclusiveAccess (%2) — will retry with backoff.")
                .arg(key_, hex);
        return QStringLiteral("SMC write failed for '%1': %2").arg(key_, hex);
    case Kind::readFailed:
        return notPrivileged
                   ? QStringLiteral("SMC read '%1' failed: kIOReturnNotPrivileged — daemon must run as root.").arg(key_)
                   : QStringLiteral("SMC read failed for '%1': %2").arg(key_, hex);
    case Kind::unsupportedKey:
        return QStringLiteral("SMC key '%1' is not supported on this hardware.").arg(key_);
    case Kind::serviceNotFound:
        return QStringLiteral("AppleSMC service not found. Ensure the daemon is running as root.");
    }
    return {};
}

SMCManager::SMCManager(std::shared_ptr<platform::smc::UserClient> client) : client_(std::move(client)) {}

SMCManager::~SMCManager() {
    close();
}

SMCStatus SMCManager::open() {
    const IOReturn code = client_->open();
    // Kept apart from other open failures because wasNeverLimited() recognises a machine without
    // an SMC by this kind alone.
    if (code == platform::kIOReturnNotFound)
        return SMCError::serviceNotFound();
    if (code != platform::kIOReturnSuccess)
        return SMCError::connectionFailed(code);
    keyInfos_.clear();
    seen_.clear();
    // Set before the probes: keyInfo() caches its answers, and call() reacts to a lost connection,
    // only while this is true.
    isOpen_ = true;
    // Keeps a loss during the probes from reaching the handler; the caller learns of it from the
    // result of open() instead.
    opening_ = true;
    probeChargingGeneration();
    probeCHLS();
    probeForceDischarge();
    readsOnly_ = client_->readsOnly();
    opening_ = false;
    // Lost while the probes ran: what they found says nothing.
    if (!isOpen_)
        return SMCError::connectionFailed(platform::kIOReturnNoDevice);
    return SMCDone{};
}

bool SMCManager::isConnectionGone(IOReturn code) {
    return code == platform::kIOReturnNoDevice || code == platform::kIOReturnNotOpen;
}

void SMCManager::close() {
    // The client is closed once per successful open, so a second call, or the destructor after a
    // loss, leaves it alone. The probe results are not reset: they keep what the last open found.
    if (isOpen_) {
        client_->close();
        isOpen_ = false;
    }
    // Another connection may reach other firmware (the SMC restarted with an update), and whatever
    // happened to the keys meanwhile is unknown.
    keyInfos_.clear();
    seen_.clear();
}

void SMCManager::noteSeen(std::uint32_t key, const ParamRecord& record) {
    // The declared size is capped at the buffer's length, so an oversized answer cannot make the
    // copy run past it. A key declared with 4 bytes is noted with exactly 4.
    const auto size = std::min<std::size_t>(record.dataSize, record.bytes.size());
    KeyValue value(record.bytes.begin(), record.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const auto known = std::find_if(seen_.begin(), seen_.end(), [key](const SeenValue& s) { return s.key == key; });
    if (known != seen_.end())
        known->value = std::move(value);
    else
        seen_.push_back({key, std::move(value)});
}

void SMCManager::forgetSeen(std::uint32_t key) {
    std::erase_if(seen_, [key](const SeenValue& s) { return s.key == key; });
}

IOReturn SMCManager::call(const ParamRecord& input, ParamRecord& output) {
    output = ParamRecord{};
    const IOReturn code = platform::smc::callStructMethod(*client_, platform::smc::kSmcHandleYPCEvent, input, output);
    // Only the first answer that the connection is gone acts here, since close() clears isOpen_.
    // The handler runs after that, so it finds the manager closed and is told once per loss.
    if (isOpen_ && isConnectionGone(code)) {
        close();
        if (!opening_ && onLost_)
            onLost_(SMCError::connectionFailed(code));
    }
    return code;
}

// Answers from the list when the key is known, filling in only the key, size, type and attributes.
// Failures are not stored, so a key the firmware lacks costs a call each time it is asked for.
IOReturn SMCManager::keyInfo(const QString& key, ParamRecord& output) {
    const std::uint32_t code = platform::smc::encodeKey(key);
    const auto known =
        std::find_if(keyInfos_.begin(), keyInfos_.end(), [code](const auto& entry) { return entry.first == code; });
    if (known != keyInfos_.end()) {
        output = ParamRecord{};
        output.key = code;
        output.dataSize = known->second.dataSize;
        output.dataType = known->second.dataType;
        output.dataAttributes = known->second.attributes;
        return platform::kIOReturnSuccess;
    }
    ParamRecord input;
    input.key = code;
    input.command = platform::smc::kCommandReadKeyInfo;
    const IOReturn result = call(input, output);
    // A key that does not encode is no key of the firmware's, whatever a call answered for it.
    if (result == platform::kIOReturnSuccess && code != 0 && isOpen_)
        keyInfos_.emplace_back(code, platform::smc::KeyInfo{output.dataSize, output.dataType, output.dataAttributes});
    return result;
}

void SMCManager::probeChargingGeneration() {
    ParamRecord info;
    // Presence alone is not enough: a CHTE of any size but 4 counts as absent, and charging is
    // then allowed through CH0B and CH0C.
    isTahoeFirmware_ = keyInfo(CHTE, info) == platform::kIOReturnSuccess && info.dataSize == 4;
}

void SMCManager::probeCHLS() {
    ParamRecord info;
    isCHLSAvailable_ = keyInfo(CHLS, info) == platform::kIOReturnSuccess;
}

void SMCManager::probeForceDischarge() {
    ParamRecord info;
    isForceDischargeAvailable_ = keyInfo(CH0I, info) == platform::kIOReturnSuccess;
}

SMCResult<ParamRecord> SMCManager::requestFor(const QString& key, std::uint8_t command) {
    if (!isOpen_)
        return SMCError::connectionFailed(platform::kIOReturnNotOpen);
    const std::uint32_t code = platform::smc::encodeKey(key);
    // Forgotten before the key information is asked for, so a failure at any later step leaves no
    // old value behind.
    forgetSeen(code);
    ParamRecord info;
    if (const IOReturn status = keyInfo(key, info); status != platform::kIOReturnSuccess)
        return SMCError::keyInfoFailed(key, status);
    ParamRecord request;
    request.key = code;
    request.command = command;
    // The size comes from the firmware, not from the caller: one byte written to a key declared
    // with 4 still goes out as a 4-byte request.
    request.dataSize = info.dataSize;
    request.dataType = info.dataType;
    return request;
}

SMCResult<std::uint8_t> SMCManager::readKey(const QString& key) {
    const SMCResult<ParamRecord> request = requestFor(key, platform::smc::kCommandReadBytes);
    if (!request)
        return request.error();
    const ParamRecord& input = request.value();
    ParamRecord output;
    if (const IOReturn status = call(input, output); status != platform::kIOReturnSuccess)
        return SMCError::readFailed(key, status);
    // noteSeen() takes the length from the record, so the size the request declared is put in,
    // whatever the answer carried in that field.
    output.dataSize = input.dataSize;
    if (isOpen_ && input.key != 0)
        noteSeen(input.key, output);
    return output.bytes[0];
}

SMCStatus SMCManager::writeKey(const QString& key, std::uint8_t value) {
    return write(key, {value});
}

SMCStatus SMCManager::writeBytes(const QString& key, const std::vector<std::uint8_t>& bytes) {
    if (!isOpen_)
        return SMCError::connectionFailed(platform::kIOReturnNotOpen);
    // Keeps the copy in write() inside the record's fixed buffer. This is checked after the open
    // state, so a closed manager reports the connection rather than the length.
    if (bytes.empty() || bytes.size() > platform::smc::KeyBytes{}.size())
        return SMCError::unsupportedKey(key);
    return write(key, bytes);
}

SMCStatus SMCManager::write(const QString& key, const std::vector<std::uint8_t>& bytes) {
    SMCResult<ParamRecord> request = requestFor(key, platform::smc::kCommandWriteBytes);
    if (!request)
        return request.error();
    ParamRecord input = request.value();
    std::copy(bytes.begin(), bytes.end(), input.bytes.begin());
    ParamRecord output;
    // The client's reason is attached even if empty; the description then falls back to the return
    // code.
    if (const IOReturn status = call(input, output); status != platform::kIOReturnSuccess)
        return SMCError::writeFailed(key, status).because(client_->lastFailureReason());
    // What is noted is the value sent, since the answer to a write is not read for one.
    if (isOpen_ && input.key != 0)
        noteSeen(input.key, input);
    return SMCDone{};
}

std::vector<SMCError> resetCharging(std::shared_ptr<platform::smc::UserClient> client, ChargingReset what) {
    SMCManager manager(client);
    if (SMCStatus opened = manager.open(); !opened)
        return {opened.error()};
    // If the connection is lost partway, the remaining writes fail at once, and each required one
    // still adds its own failure to the list.
    std::vector<SMCError> failures =
        what == ChargingReset::factory ? restoreFactoryCharging(manager) : liftForcingKeys(manager);
    // On a machine whose limit was set before the service came (a laptop's own threshold), that
    // setting rather than the factory's is what the machine gets back on a stop, tried even where the
    // factory limit was refused. After a crash the limit the service held stays until it is back.
    if (what == ChargingReset::factory)
        if (const platform::IOReturn code = client->restoreOriginals(); code != platform::kIOReturnSuccess)
            failures.push_back(SMCError::writeFailed(SMCManager::BCLM, code).because(client->lastFailureReason()));
    manager.close();
    return failures;
}

QString describeFailures(const std::vector<SMCError>& failures) {
    QStringList texts;
    for (const SMCError& failure : failures)
        texts << failure.errorDescription();
    return texts.join(QStringLiteral("; "));
}

bool wasNeverLimited(const std::vector<SMCError>& failures) {
    // When opening fails, resetCharging() returns that error alone, hence exactly one entry. An
    // empty list, a reset that went through, gives false.
    return failures.size() == 1 && failures.front().kind() == SMCError::Kind::serviceNotFound;
}

namespace {

// Charging allowed: CHTE cleared on firmware that has it, else CH0B and CH0C; then both forms of the
// inhibit cleared, ignoring failures (a key the machine lacks just fails here). Each required write
// is tried whatever the one before it answered.
void allowCharging(SMCManager& manager, std::vector<SMCError>& failures) {
    // Four zero bytes, matching the 4-byte value that the probe demands of CHTE.
    const std::vector<std::uint8_t> chargingAllowed{0, 0, 0, 0};
    const auto required = [&failures](const SMCStatus& status) {
        if (!status)
            failures.push_back(status.error());
    };
    // Only this branch's writes can add failures. With a 4-byte CHTE, a refused CH0B goes
    // unreported; without one, a refused CHTE does.
    if (manager.isTahoeFirmware()) {
        required(manager.writeBytes(SMCManager::CHTE, chargingAllowed));
    } else {
        required(manager.writeKey(SMCManager::CH0B, 0));
        required(manager.writeKey(SMCManager::CH0C, 0));
    }
    (void)manager.writeKey(SMCManager::CH0B, 0);
    (void)manager.writeKey(SMCManager::CH0C, 0);
    (void)manager.writeBytes(SMCManager::CHTE, chargingAllowed);
}

// Forced discharge off; a failure counts where the machine has the key.
void endForcedDischarge(SMCManager& manager, std::vector<SMCError>& failures) {
    // Written even if the probe did not find the key; the probe's result only decides whether a
    // refusal is reported.
    const SMCStatus status = manager.writeKey(SMCManager::CH0I, 0);
    if (!status && manager.isForceDischargeAvailable())
        failures.push_back(status.error());
}

} // namespace

std::vector<SMCError> liftForcingKeys(SMCManager& manager) {
    std::vector<SMCError> failures;
    allowCharging(manager, failures);
    endForcedDischarge(manager, failures);
    return failures;
}

std::vector<SMCError> restoreFactoryCharging(SMCManager& manager) {
    // What keeps the battery from charging goes first and on its own: a refused limit must never
    // leave a machine that cannot charge.
    std::vector<SMCError> failures = liftForcingKeys(manager);
    // A refused BCLM is reported, while the CHLS write after it is tried either way and its result
    // dropped.
    if (SMCStatus status = manager.writeKey(SMCManager::BCLM, 100); !status)
        failures.push_back(status.error());
    (void)manager.writeKey(SMCManager::CHLS, 100);
    return failures;
}
