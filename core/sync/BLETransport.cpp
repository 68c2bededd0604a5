/*
 * Turns start, broadcast and stop calls into work on one serial queue that drives a GATT
 * peripheral. Starting needs the shared key first, fetched by way of the main queue and back; only
 * then is a peripheral made, and its power-on report publishes the service. A broadcast seals the
 * state, keeps the bytes, hands them to the peripheral and notifies subscribers. Writes from
 * centrals travel the other way: they are opened on the queue and posted as commands to the main
 * queue. Queued and posted work checks the shared cell self_ before it touches the object.
 */
#include "core/sync/BLETransport.h"

#include "platform/crypto/Crypto.h"

#include <QJsonDocument>

#include <QJsonParseError>
#include <algorithm>

using platform::bluetooth::AttError;
using platform::bluetooth::AttributeValue;
using platform::bluetooth::CentralId;
using platform::bluetooth::RadioState;
using platform::bluetooth::WriteRequest;

// Centrals find the service and its characteristics by these values, so a changed one cuts off
// every central that still looks for the old one.
const QString BLETransport::kServiceUUID = QStringLiteral("E20A39F4-73F5-4BC4-A12F-17D1AD07A961");
const QString BLETransport::kStateCharUUID = QStringLiteral("08590F7E-DB05-467E-8757-72F6FAEB13D4");
const QString BLETransport::kDeviceIDCharUUID = QStringLiteral("6B28F3C6-8A45-4F1F-B9C1-3A8627E5A9D2");
const QString BLETransport::kCommandCharUUID = QStringLiteral("C1F4A2E8-5D63-4B17-9E2A-7F8B0C3D6E91");
const QString BLETransport::kLocalName = QStringLiteral("Brenmoralix");
const QString BLETransport::kDiagnosticsKey = QStringLiteral("ble_diag");

namespace {

// The hex letters of a UUID mean the same in either case, so "c1f4" and "C1F4" must match.
bool sameUuid(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// Starts nothing by itself. The scheduler pointer is dereferenced here, so it must be set although
// its default is null. The queue is made from scheduler_, which must therefore stay declared ahead
// of queue_.
BLETransport::BLETransport(Collaborators collaborators)
    : scheduler_(*collaborators.scheduler), makePeripheral_(std::move(collaborators.makePeripheral)),
      fetchKey_(std::move(collaborators.fetchKey)), defaults_(std::move(collaborators.defaults)),
      showDiagnostics_(std::move(collaborators.showDiagnostics)),
      queue_(scheduler_.makeSerialQueue(QStringLiteral("app.brenmoralix.ble"))) {}

BLETransport::~BLETransport() {
    // The queue lets go of the peripheral and of this object before the fields go.
    queue_->sync([this] {
        // Set before the peripheral is released, so that a callback arriving during its teardown
        // returns early.
        closed_ = true;
        *self_ = nullptr;
        peripheral_.reset();
    });
}

void BLETransport::assertOnQueue() const {
    Q_ASSERT(queue_->isCurrent());
}

// The cell is read when the work runs, not when it is posted: work still waiting when the
// transport goes finds null and does nothing.
void BLETransport::onMain(std::function<void(BLETransport&)> work) {
    scheduler_.post([self = self_, work = std::move(work)] {
        if (*self)
            work(**self);
    });
}

// --- public calls ----------------------------------------------------------------------------

void BLETransport::startAdvertising(const QString& localDeviceID) {
    // The raw this may be stale by the time the block runs, so the cell is checked before any
    // field is touched.
    queue_->async([this, self = self_, localDeviceID] {
        if (!*self)
            return;
        // On the first call localDeviceID_ holds nothing, which differs from any id, so it counts
        // as changed; but no service exists yet, and the id goes out when the service is added.
        const bool changed = localDeviceID_ != localDeviceID;
        localDeviceID_ = localDeviceID;
        if (changed && serviceAdded_)
            publishDeviceIDLocked();
        // The peripheral is looked up when the key is there, not now. Two starts made before the
        // key arrives each ask for it: the first answer makes the peripheral, the second finds it
        // and goes on to advertise.
        ensureKey([this] {
            if (peripheral_)
                startAdvertisingLocked();
            else
                peripheral_ = makePeripheral_(queue_, *this); // its first state report drives advertising
        });
    });
}

void BLETransport::broadcastState(const QByteArray& stateText) {
    queue_->async([this, self = self_, stateText] {
        if (!*self)
            return;
        // Without a key nothing was ever published, and that is what the line says.
        if (!haveStateCharacteristic_) {
            diag(QStringLiteral("broadcast skipped: not advertising yet (no characteristic)"));
            return;
        }
        // No key and a failed seal end the same way: the payload served before stays in place.
        const std::optional<QByteArray> sealed = key_ ? seal(*key_, stateText, Sealed::State) : std::nullopt;
        if (!sealed) {
            diag(QStringLiteral("broadcast skipped: seal failed (key fp=%1)").arg(keyFingerprint_));
            return;
        }
        // Kept beyond this call: it is set again when the service is added anew after stop(), and
        // it decides whether a new subscriber is notified.
        latestStatePayload_ = *sealed;
        if (peripheral_) {
            // Sealed once here; every read until the next broadcast serves these same bytes.
            peripheral_->setValue(kStateCharUUID, AttributeValue{*sealed});
            // A doorbell that finds no room is lost, not retried: the next state rings again. With
            // nobody subscribed it would reach nobody, and costs a round trip to the radio: a
            // central that subscribes later is rung on subscribing.
            if (stateHasSubscribers())
                peripheral_->notify(kStateCharUUID, QByteArray(1, kDoorbell));
        }
        // Every few seconds while the state changes: routine.
        diag(QStringLiteral("broadcast doorbell (payload %1B, fp=%2)").arg(sealed->size()).arg(keyFingerprint_), true);
    });
}

// The key, the peripheral, the device id and the last payload stay, so a later start needs no new
// fetch and can publish at once if the radio is on.
void BLETransport::stop() {
    queue_->async([this, self = self_] {
        if (!*self)
            return;
        if (peripheral_) {
            peripheral_->stopAdvertising();
            peripheral_->removeAllServices();
        }
        // Makes the next start add the service again; left true, it would advertise a service that
        // was just removed.
        serviceAdded_ = false;
        subscriptions_.clear();
        setConnectedLocked(false);
    });
}

void BLETransport::setOnCommandReceived(std::function<void(const QJsonObject&)> callback) {
    Q_ASSERT(scheduler_.isMainQueue());
    // Read on the main queue too, so no lock is needed. A command already posted goes to whichever
    // callback is set when it runs.
    onCommandReceived_ = std::move(callback);
}

void BLETransport::setOnConnectivityChange(std::function<void(bool)> callback) {
    Q_ASSERT(scheduler_.isMainQueue());
    onConnectivityChange_ = std::move(callback);
}

// --- key and sealing -------------------------------------------------------------------------

QString BLETransport::fingerprint(const QByteArray& key) {
    // Leading zeros are kept: a digest that begins with the bytes 0x0A 0xF3 gives "0af3". Both
    // ends can compare this short form in their logs without showing the key.
    return QString::fromLatin1(platform::crypto::sha256(key).left(2).toHex());
}

namespace {

// GCM authenticates these bytes but does not send them, so the other end must supply the very same
// text; changing one here makes that kind of value unreadable to a peer with the old text.
QByteArray associatedData(BLETransport::Sealed kind) {
    switch (kind) {
    case BLETransport::Sealed::State:
        return QByteArrayLiteral("app.brenmoralix.ble.state");
    case BLETransport::Sealed::DeviceIdentity:
        return QByteArrayLiteral("app.brenmoralix.ble.deviceID");
    case BLETransport::Sealed::Command:
        return QByteArrayLiteral("app.brenmoralix.ble.command");
    }
    return {};
}

} // namespace

std::optional<QByteArray> BLETransport::seal(const QByteArray& key, const QByteArray& text, Sealed kind) {
    if (key.size() != platform::crypto::kAesKeySize)
        return std::nullopt;
    return platform::crypto::aesGcmSeal(key, text, associatedData(kind));
}

std::optional<QByteArray> BLETransport::seal(const QByteArray& key, const QJsonObject& object, Sealed kind) {
    return seal(key, QJsonDocument(object).toJson(QJsonDocument::Compact), kind);
}

// Gives nothing for a wrong key, altered bytes or another kind, and does not tell the caller which
// it was.
std::optional<QJsonObject> BLETransport::open(const QByteArray& key, const QByteArray& sealed, Sealed kind) {
    // 28 is a 12-byte nonce and a 16-byte tag. A value of exactly 28 bytes passes this check, but
    // it carries empty text, which then fails as JSON.
    if (key.size() != platform::crypto::kAesKeySize || sealed.size() < kMinSealedBytes)
        return std::nullopt;
    const std::optional<QByteArray> plaintext = platform::crypto::aesGcmOpen(key, sealed, associatedData(kind));
    if (!plaintext)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*plaintext, &error);
    // Valid JSON is not enough: "[1]" parses, yet is refused because callers expect an object.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Runs the continuation on the queue, at once if the key is held. Otherwise control goes to the
// main queue for the fetch and returns to the queue with the answer. The continuation may capture
// the transport bare, since it runs only after the cell has been checked.
void BLETransport::ensureKey(std::function<void()> then) {
    assertOnQueue();
    if (key_) {
        then();
        return;
    }
    onMain([then = std::move(then)](BLETransport& transport) mutable {
        if (!transport.fetchKey_)
            return;
        // The answer holds the queue itself, so it has somewhere to go even when the transport is
        // gone by then.
        transport.fetchKey_([self = transport.self_, queue = transport.queue_,
                             then = std::move(then)](std::optional<QByteArray> answer) mutable {
            queue->async([self, answer = std::move(answer), then = std::move(then)] {
                if (!*self)
                    return;
                BLETransport& transport = **self;
                // A key of any other length is treated like no answer, since seal() and open()
                // would refuse it every time.
                if (answer && answer->size() == platform::crypto::kAesKeySize) {
                    transport.key_ = *answer;
                    transport.keyFingerprint_ = fingerprint(*answer);
                    transport.diag(QStringLiteral("key ready src=cloudkit fp=%1").arg(transport.keyFingerprint_));
                    then();
                    return;
                }
                // Fail closed: no key, no peripheral, nothing on the air.
                transport.key_.reset();
                transport.keyFingerprint_ = QStringLiteral("----");
                // The continuation is dropped here. With key_ empty, the next startAdvertising()
                // asks for the key again.
                transport.diag(QStringLiteral("no CloudKit PSK — BLE command channel disabled (fail-closed)"));
            });
        });
    });
}

// --- publishing ------------------------------------------------------------------------------

void BLETransport::startAdvertisingLocked() {
    assertOnQueue();
    // Not an error: when the radio comes on, radioStateChanged() calls this again.
    if (!peripheral_ || peripheral_->state() != RadioState::PoweredOn)
        return;
    using namespace platform::bluetooth;
    if (!serviceAdded_) {
        GattService service;
        service.uuid = kServiceUUID;
        service.primary = true;
        service.characteristics = {
            {kStateCharUUID, quint8(property::kRead | property::kNotify), permission::kReadable},
            {kDeviceIDCharUUID, property::kRead, permission::kReadable},
            {kCommandCharUUID, property::kWrite, permission::kWriteable},
        };
        // Cleared first, so that the service is not registered beside an earlier copy.
        peripheral_->removeAllServices();
        peripheral_->addService(service);
        haveStateCharacteristic_ = true;
        // Must be set before publishDeviceIDLocked(), which returns without doing anything while
        // it is false.
        serviceAdded_ = true;
        // Empty on the first publication, because broadcastState() keeps no payload until the
        // characteristic exists. After a stop and a new start it restores the last state without
        // waiting for a broadcast.
        if (latestStatePayload_)
            peripheral_->setValue(kStateCharUUID, AttributeValue{*latestStatePayload_});
        publishDeviceIDLocked();
    }
    peripheral_->startAdvertising(Advertisement{{kServiceUUID}, kLocalName});
    diag(QStringLiteral("ADVERTISING (deviceID=%1, key fp=%2)")
             .arg(localDeviceID_ ? localDeviceID_->right(8) : QStringLiteral("?"), keyFingerprint_));
}

// The identity is sealed when it or the key changes, so that a long read joins one ciphertext.
void BLETransport::publishDeviceIDLocked() {
    // Returning early loses nothing: adding the service calls this again with the id held then.
    if (!peripheral_ || !serviceAdded_)
        return;
    const std::optional<QByteArray> sealed =
        key_ ? seal(*key_, QJsonObject{{"deviceID", localDeviceID_.value_or(QString())}}, Sealed::DeviceIdentity)
             : std::nullopt;
    // If the identity could not be sealed, reads are answered with an error instead of a plain id.
    peripheral_->setValue(kDeviceIDCharUUID,
                          sealed ? AttributeValue{*sealed} : AttributeValue{{}, AttError::InsufficientEncryption});
}

// --- the peripheral's callbacks --------------------------------------------------------------

void BLETransport::radioStateChanged(RadioState state) {
    assertOnQueue();
    if (closed_)
        return;
    const bool on = state == RadioState::PoweredOn;
    diag(QStringLiteral("peripheral state=%1 (%2)")
             .arg(int(state))
             .arg(on ? QStringLiteral("poweredOn") : QStringLiteral("not ready")));
    if (on) {
        startAdvertisingLocked();
    } else {
        // The links went with the power.
        subscriptions_.clear();
        setConnectedLocked(false);
    }
}

void BLETransport::centralSubscribed(CentralId central, const QString& characteristic) {
    assertOnQueue();
    if (closed_)
        return;
    // The set compares text exactly, so the UUID is stored in upper case; the unsubscribe must do
    // the same to find its entry. A repeated subscription adds nothing.
    subscriptions_.insert({central, characteristic.toUpper()});
    diag(QStringLiteral("central subscribed (%1)")
             .arg(latestStatePayload_ ? QStringLiteral("ringing doorbell") : QStringLiteral("no payload yet")));
    // Sent to the new central alone; the others were notified when the state was broadcast.
    if (latestStatePayload_ && haveStateCharacteristic_ && peripheral_)
        peripheral_->notify(kStateCharUUID, QByteArray(1, kDoorbell), central);
    setConnectedLocked(true);
}

void BLETransport::centralUnsubscribed(CentralId central, const QString& characteristic) {
    assertOnQueue();
    if (closed_)
        return;
    subscriptions_.erase({central, characteristic.toUpper()});
    diag(QStringLiteral("central unsubscribed"));
    // With centrals A and B subscribed, A leaving keeps the flag true; B leaving next empties the
    // set and clears it.
    setConnectedLocked(!subscriptions_.empty());
}

void BLETransport::readServed(CentralId, const QString& characteristic, int offset, int valueLength, AttError answer) {
    assertOnQueue();
    // Only successful reads of the state are logged; nothing here affects what the central
    // receives.
    if (closed_ || !sameUuid(characteristic, kStateCharUUID) || answer != AttError::Success)
        return;
    if (!latestStatePayload_)
        diag(QStringLiteral("read served: no payload yet"));
    else
        diag(QStringLiteral("state read served (offset %1/%2B)").arg(offset).arg(valueLength));
}

// Gives one answer per request, in the order of the batch. A refused write does not stop the ones
// after it, nor take back commands already posted.
std::vector<AttError> BLETransport::writesReceived(const std::vector<WriteRequest>& batch) {
    assertOnQueue();
    std::vector<AttError> answers;
    answers.reserve(batch.size());
    for (const WriteRequest& request : batch) {
        if (closed_ || !sameUuid(request.characteristic, kCommandCharUUID)) {
            answers.push_back(AttError::AttributeNotFound);
            continue;
        }
        // The whole value is one sealed message; its offset does not matter.
        const std::optional<QJsonObject> command = key_ ? open(*key_, request.value, Sealed::Command) : std::nullopt;
        if (!command) {
            // The window decides whether this refusal gets its own line or is only counted, so a
            // flood of bad writes does not flood the log.
            if (rejectedWrites_.note(QStringLiteral("decrypt failed")))
                diag(QStringLiteral("command write rejected: decrypt failed (fp=%1)").arg(keyFingerprint_));
            answers.push_back(AttError::InsufficientEncryption);
            continue;
        }
        diag(QStringLiteral("command received (%1B decrypted, fp=%2)").arg(request.value.size()).arg(keyFingerprint_));
        answers.push_back(AttError::Success);
        // The command is copied into the posted work, because the loop's own value is gone before
        // the main queue runs it.
        onMain([command = *command](BLETransport& transport) {
            if (transport.onCommandReceived_)
                transport.onCommandReceived_(command);
        });
    }
    return answers;
}

// A subscription to another characteristic does not count, though it does keep the connected flag
// true.
bool BLETransport::stateHasSubscribers() const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                       [](const auto& subscription) { return sameUuid(subscription.second, kStateCharUUID); });
}

void BLETransport::setConnectedLocked(bool connected) {
    // Only real changes go further, so a second subscriber causes no second callback.
    if (isConnected_ == connected)
        return;
    isConnected_ = connected;
    // Stored before the callback is posted, so isConnected() called from that callback already
    // reflects this change or a later one.
    connectedForReaders_->store(connected);
    onMain([connected](BLETransport& transport) {
        if (transport.onConnectivityChange_)
            transport.onConnectivityChange_(connected);
    });
}

void BLETransport::diag(const QString& message, bool routine) {
    const QString line = QStringLiteral("mac: ") + message;
    // The flag chooses the log level only; routine lines reach the preferences and the display as
    // well.
    if (routine)
        log_.debug(QStringLiteral("BLE %1").arg(line));
    else
        log_.info(QStringLiteral("BLE %1").arg(line));
    onMain([line](BLETransport& transport) {
        // A new line comes with every broadcast: kept with the preferences' next write.
        if (transport.defaults_)
            transport.defaults_->setStringLater(kDiagnosticsKey, line);
        if (transport.showDiagnostics_)
            transport.showDiagnostics_(line);
    });
}
