#pragma once

#include "platform/bluetooth/GattPeripheral.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/log/RepeatWindow.h"
#include "platform/prefs/Preferences.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

// This Mac as a Bluetooth LE peripheral for the user's companion devices: one primary service
// whose state characteristic serves this Mac's latest state and rings a one-byte doorbell on each
// new one, whose identity characteristic serves this Mac's device id, and whose command
// characteristic takes remote commands. Every value on the air is a JSON object sealed with
// AES-256-GCM under the account's shared key (nonce, ciphertext, tag); without a valid key nothing
// is advertised at all.
//
// Each value is sealed once per change, not per read: a central that reads a long value in pieces
// at increasing offsets joins pieces of one ciphertext. The connected flag counts subscriptions, so
// one central leaving does not mark the others gone. A write that does not open under the key is
// refused and changes nothing.
//
// The public calls return at once and do their work on the transport's serial queue
// "app.brenmoralix.ble", which owns every field; the peripheral's callbacks come on it too. The
// two callbacks and the diagnostic line reach the main queue, holding the transport weakly.
class BLETransport final : public platform::bluetooth::PeripheralDelegate {
public:
    static const QString kServiceUUID;
    static const QString kStateCharUUID;
    static const QString kDeviceIDCharUUID;
    static const QString kCommandCharUUID;
    static const QString kLocalName;      // "Brenmoralix"
    static const QString kDiagnosticsKey; // "ble_diag"
    static constexpr char kDoorbell = 0x01;
    // Nonce and tag: no sealed message is shorter.
    static constexpr int kMinSealedBytes = 28;

    using KeyAnswer = std::function<void(std::optional<QByteArray>)>;

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        platform::bluetooth::PeripheralFactory makePeripheral;
        // The account's shared key (the cloud manager's fetch or create). Called on the main queue;
        // the answer may come on any thread.
        std::function<void(KeyAnswer)> fetchKey;
        // The application's defaults, which keep the last diagnostic line.
        std::shared_ptr<platform::Preferences> defaults;
        // Where else the diagnostic line shows; main queue. Optional.
        std::function<void(const QString&)> showDiagnostics;
    };

    explicit BLETransport(Collaborators collaborators);
    ~BLETransport() override;
    BLETransport(const BLETransport&) = delete;
    BLETransport& operator=(const BLETransport&) = delete;

    void startAdvertising(const QString& localDeviceID);
    // Seals and serves a state: `stateText` is its compact JSON text, as the fleet link writes it
    // once for every nearby transport; these very bytes are sealed.
    void broadcastState(const QByteArray& stateText);
    void stop();

    // Main queue. Each decrypted command, and each change of the connected flag.
    void setOnCommandReceived(std::function<void(const QJsonObject&)> callback);
    void setOnConnectivityChange(std::function<void(bool)> callback);
    bool isConnected() const { return connectedForReaders_->load(); }

    // The first two bytes of the key's SHA-256 digest as four lower-case hex digits.
    static QString fingerprint(const QByteArray& key);
    // What a sealed value is. The state, the identity and the commands share the account's key: each
    // is sealed with its kind as associated data, so that a value opens only as what it was sealed
    // as (a state read from a Mac is no command when written back to it).
    enum class Sealed { State, DeviceIdentity, Command };
    // Sealing under a key, as both ends do it: nothing on any failure.
    static std::optional<QByteArray> seal(const QByteArray& key, const QByteArray& text, Sealed kind);
    // An object's compact JSON text, sealed.
    static std::optional<QByteArray> seal(const QByteArray& key, const QJsonObject& object, Sealed kind);
    static std::optional<QJsonObject> open(const QByteArray& key, const QByteArray& sealed, Sealed kind);

    // PeripheralDelegate, on the queue.
    void radioStateChanged(platform::bluetooth::RadioState state) override;
    void centralSubscribed(platform::bluetooth::CentralId central, const QString& characteristic) override;
    void centralUnsubscribed(platform::bluetooth::CentralId central, const QString& characteristic) override;
    void readServed(platform::bluetooth::CentralId central, const QString& characteristic, int offset, int valueLength,
                    platform::bluetooth::AttError answer) override;
    std::vector<platform::bluetooth::AttError>
    writesReceived(const std::vector<platform::bluetooth::WriteRequest>& batch) override;

private:
    void ensureKey(std::function<void()> then);
    void startAdvertisingLocked();
    void publishDeviceIDLocked();
    // Whether a central listens for the state's doorbell.
    bool stateHasSubscribers() const;
    void setConnectedLocked(bool connected);
    // A line of the transport's diagnostics: logged (at debug level when `routine`, as each
    // broadcast's is), kept in the preferences and shown where they are shown.
    void diag(const QString& message, bool routine = false);
    void onMain(std::function<void(BLETransport&)> work);
    void assertOnQueue() const;

    platform::Scheduler& scheduler_;
    platform::bluetooth::PeripheralFactory makePeripheral_;
    std::function<void(KeyAnswer)> fetchKey_;
    std::shared_ptr<platform::Preferences> defaults_;
    std::function<void(const QString&)> showDiagnostics_;
    std::shared_ptr<platform::SerialQueue> queue_;
    // Held by what is posted to the main queue; gone with the transport.
    std::shared_ptr<BLETransport*> self_ = std::make_shared<BLETransport*>(this);
    std::shared_ptr<std::atomic<bool>> connectedForReaders_ = std::make_shared<std::atomic<bool>>(false);
    platform::Logger log_{QStringLiteral("BLETransport")};
    // Anyone in radio range may write garbage: a refusal once, then a count a minute.
    platform::RepeatedLines rejectedWrites_{
        scheduler_, [this](const QString& line) { diag(line); },
        [](const QString& why, int repeats) {
            return QStringLiteral("command write rejected %1 more times in the last minute: %2").arg(repeats).arg(why);
        }};

    // Main queue.
    std::function<void(const QJsonObject&)> onCommandReceived_;
    std::function<void(bool)> onConnectivityChange_;

    // The queue's.
    bool closed_ = false;
    std::optional<QByteArray> key_;
    QString keyFingerprint_ = QStringLiteral("----");
    std::unique_ptr<platform::bluetooth::GattPeripheral> peripheral_;
    bool haveStateCharacteristic_ = false;
    std::optional<QString> localDeviceID_;
    std::optional<QByteArray> latestStatePayload_;
    bool serviceAdded_ = false;
    bool isConnected_ = false;
    std::set<std::pair<platform::bluetooth::CentralId, QString>> subscriptions_;
};
