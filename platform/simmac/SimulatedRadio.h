#pragma once

#include "platform/bluetooth/GattServer.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace platform::simmac {

// The simulated Mac's Bluetooth LE radio. Programs on the machine open peripherals (a published
// GATT service, its stored values, an advertisement) and centrals; a central reaches the
// peripherals of the radio it talks to, so a program reaches another simulated Mac's peripherals
// by opening a central on that machine's socket. Reads are answered here from the stored values,
// at any offset and at most one packet (the central's MTU less one) at a time; writes go to the
// peripheral's program as one batch and its answers come back to the central. What each peripheral
// answers is its GattServer's decision, the same a peripheral on a real controller makes.
//
// Every request names a handle that the same session opened; events name the handle they are
// meant for, and every client filters them by its own handles. Values travel as base64.
//
// Requests (after "radio."): peripheral.open, peripheral.close {handle},
//   peripheral.addService {handle, service: {uuid, primary, characteristics: [{uuid, properties,
//   permissions}]}}, peripheral.removeServices {handle}, peripheral.advertise {handle, serviceUuids,
//   localName}, peripheral.stopAdvertising {handle}, peripheral.setValue {handle, characteristic,
//   value, error?}, peripheral.notify {handle, characteristic, value, central?},
//   peripheral.answer {handle, answers: [{request, status}]};
//   central.open, central.close {handle}, central.scan {handle}, central.connect {handle, peripheral},
//   central.disconnect {handle, peripheral}, central.services {handle, peripheral},
//   central.read {handle, peripheral, characteristic, offset, mtu?},
//   central.write {handle, peripheral, requests: [{characteristic, offset, value}]},
//   central.subscribe / central.unsubscribe {handle, peripheral, characteristic}.
// Events: radio.power {handle, state}, radio.subscribed / radio.unsubscribed {handle, central,
//   characteristic}, radio.readServed {handle, central, characteristic, offset, length, status},
//   radio.writes {handle, central, requests: [{request, characteristic, offset, value}]},
//   radio.writeResult {handle, peripheral, request, status}, radio.notification {handle,
//   peripheral, characteristic, value}, radio.disconnected {handle, peripheral}.
// The machine's owner switches the radio with control.radio {powered}.
class SimulatedRadio {
public:
    using SessionId = std::uint64_t;
    using Emit = std::function<void(const QString& name, QJsonObject body)>;

    // Bounds on what one program can make the radio hold.
    static constexpr int kMaxHandles = 256;
    static constexpr int kMaxValueBytes = 4096;
    static constexpr int kMaxBatch = 32;
    static constexpr int kMaxPendingWrites = 256;

    // `mutex` is the machine's; `announce` is called with it held.
    SimulatedRadio(std::recursive_mutex& mutex, Emit announce);

    // One request; on failure `errorCode` and `errorMessage` are set and nothing changed.
    QJsonObject handle(SessionId session, const QString& op, const QJsonObject& args, QString& errorCode,
                       QString& errorMessage);
    // The session's peripherals and centrals go, as when their program ends.
    void closeSession(SessionId session);

    void setPowered(bool powered);
    bool isPowered() const;
    QJsonObject stateJson() const;

private:
    struct Peripheral {
        SessionId session = 0;
        QJsonObject service; // as the program described it; empty until a service is added
        bluetooth::GattServer gatt;
        bool advertising = false;
        QJsonObject advertisement;
    };
    struct Central {
        SessionId session = 0;
        std::set<quint64> connected;
    };
    struct PendingWrite {
        quint64 central = 0;
        quint64 peripheral = 0;
    };

    // What a request on a handle needs before its handler runs: the handle alone, a peripheral the
    // request names, or one that the central is connected to.
    enum class Reach { Handle, Peripheral, Connection };
    // One request on a handle as its handler sees it; a row of a table of requests (SimulatedRadio.cpp).
    struct Call;
    struct Route;

    QJsonObject peripheralOp(quint64 handle, const QString& op, const QJsonObject& args, QString& errorCode,
                             QString& errorMessage);
    QJsonObject centralOp(quint64 handle, const QString& op, const QJsonObject& args, QString& errorCode,
                          QString& errorMessage);
    // Runs the row of `routes` that names the request, once what it reaches is there.
    QJsonObject dispatch(Call& call, const Route* routes);

    // A peripheral's requests.
    QJsonObject closePeripheral(Call& call);
    QJsonObject publishService(Call& call);
    QJsonObject removeServices(Call& call);
    QJsonObject startAdvertising(Call& call);
    QJsonObject stopAdvertising(Call& call);
    QJsonObject storeValue(Call& call);
    QJsonObject notifyCentrals(Call& call);
    QJsonObject answerWrites(Call& call);
    QJsonObject unknownPeripheralOp(Call& call);
    // A central's requests.
    QJsonObject closeCentral(Call& call);
    QJsonObject scanForPeripherals(Call& call);
    QJsonObject connectPeripheral(Call& call);
    QJsonObject disconnectPeripheral(Call& call);
    QJsonObject listServices(Call& call);
    QJsonObject readValue(Call& call);
    QJsonObject writeValues(Call& call);
    QJsonObject changeSubscription(Call& call);
    QJsonObject unknownCentralOp(Call& call);
    void dropPeripheralLocked(quint64 handle);
    void dropCentralLocked(quint64 handle);
    void disconnectLocked(quint64 central, quint64 peripheral, bool tellCentral);

    std::recursive_mutex& mutex_;
    Emit emit_;
    bool powered_ = true;
    quint64 nextHandle_ = 1;
    quint64 nextRequest_ = 1;
    std::map<quint64, Peripheral> peripherals_;
    std::map<quint64, Central> centrals_;
    std::map<quint64, PendingWrite> pendingWrites_;
};

} // namespace platform::simmac
