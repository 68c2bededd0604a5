#pragma once

#include "platform/bluetooth/GattPeripheral.h"
#include "platform/machine/MachineChannel.h"

#include <QJsonArray>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::bluetooth {

// A central on a simulated Mac's radio, as a phone near that Mac would be one: the tests' and the
// tools' side of the air. Calls answer at once; write results and notifications come as the
// machine's events, on the main queue, and are kept here for the caller to look at.
class SimulatedCentral {
public:
    using PeripheralId = quint64;

    struct Found {
        PeripheralId peripheral = 0;
        QString localName;
        QStringList serviceUuids;
    };
    struct Read {
        int status = 0; // an AttError's number
        QByteArray value;
    };
    struct Notification {
        PeripheralId peripheral = 0;
        QString characteristic;
        QByteArray value;
    };
    using Write = std::pair<QString, QByteArray>; // characteristic, value

    explicit SimulatedCentral(std::shared_ptr<machine::MachineChannel> channel);
    ~SimulatedCentral();
    SimulatedCentral(const SimulatedCentral&) = delete;
    SimulatedCentral& operator=(const SimulatedCentral&) = delete;

    bool isOpen() const { return handle_ != 0; }
    // Whether the answers to writes and the notifications reach this central: over a socket that
    // takes a turn of the main loop after the central opens. An announcement made before would be
    // lost for good, so `write` waits for this.
    bool isReceivingEvents() const { return channel_->isReceivingEvents(); }
    std::vector<Found> scan();
    bool connect(PeripheralId peripheral);
    bool disconnect(PeripheralId peripheral);
    // The published services as the radio describes them.
    QJsonArray services(PeripheralId peripheral);
    // One read at `offset`: at most `mtu` - 1 bytes.
    Read read(PeripheralId peripheral, const QString& characteristic, int offset, int mtu = 23);
    // A whole value by successive reads at increasing offsets, as a central joins a long value.
    Read readLong(PeripheralId peripheral, const QString& characteristic, int mtu = 23);
    // Sends one batch; gives one request number per write, whose answer `writeStatus` tells once
    // it came. Nothing when the radio refused the batch, or when this central cannot hear the
    // answers yet (see isReceivingEvents): a write whose answer would be lost is not sent.
    std::optional<std::vector<quint64>> write(PeripheralId peripheral, const std::vector<Write>& writes);
    // The answer to a write; nothing while it has not come.
    std::optional<int> writeStatus(quint64 request) const;
    bool subscribe(PeripheralId peripheral, const QString& characteristic);
    bool unsubscribe(PeripheralId peripheral, const QString& characteristic);
    std::vector<Notification> notifications() const;
    // Whether the link to `peripheral` dropped since this central last connected to it.
    bool wasDisconnected(PeripheralId peripheral) const;

private:
    struct Received {
        std::mutex mutex;
        std::map<quint64, int> writeStatus;
        std::vector<Notification> notifications;
        std::vector<PeripheralId> disconnected;
    };

    machine::MachineReply call(const QString& op, QJsonObject args);

    std::shared_ptr<machine::MachineChannel> channel_;
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
    double handle_ = 0;
    int eventToken_ = 0;
    // Requests the radio answered itself are numbered here, above any number the radio gives.
    quint64 nextLocalRequest_ = quint64(1) << 60;
};

} // namespace platform::bluetooth
