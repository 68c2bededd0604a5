#pragma once

#include "platform/bluetooth/LinkedPeripheral.h"

#include <QPointer>

#include <memory>

namespace platform::bluetooth {

class QtPeripheralStack;

// The bytes of a peripheral carried through Qt Bluetooth on BlueZ, for machines with a controller;
// the decisions are the LinkedPeripheral's. Each link a central makes gets an id of its own, so a
// central leaving drops its own subscriptions only.
//
// Qt's peripheral role does less than the link asks: it serves reads from the value it stores (the
// link gives it the value to serve, and an error value reads as empty), it takes a write before
// anyone can refuse it (the owner still decides what the write does; the central hears success),
// and it notifies only by replacing the stored value, so it cannot send a notification apart from
// the value (`sendNotification` sends nothing and says so). The Qt objects live on the main thread.
class QtBluetoothLink final : public GattLink {
public:
    // Whether this machine has a Bluetooth controller at all.
    static bool controllerPresent();

    QtBluetoothLink() = default;
    ~QtBluetoothLink() override;

    void start(std::shared_ptr<Events> events) override;
    void publish(const GattService& service) override;
    void unpublish() override;
    void advertise(const Advertisement& advertisement) override;
    void stopAdvertising() override;
    void answerRead(quint64, AttError, const QByteArray&) override {}
    void answerWrites(quint64, const std::vector<AttError>&) override {}
    bool sendNotification(CentralId, const QString&, const QByteArray&) override { return false; }
    void serveValue(const QString& characteristic, const AttributeValue& value) override;

private:
    void onStack(std::function<void(QtPeripheralStack&)> work);

    QPointer<QtPeripheralStack> stack_;
};

} // namespace platform::bluetooth
