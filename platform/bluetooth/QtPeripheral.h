#pragma once

#include "platform/bluetooth/GattPeripheral.h"

#include <QPointer>

#include <atomic>
#include <memory>

namespace platform::bluetooth {

class QtPeripheralStack;

// A peripheral through Qt Bluetooth on BlueZ, for machines with a controller. Qt's peripheral
// role serves reads from the stored value itself and takes writes before anyone can refuse them,
// and a value update is what it notifies: so here a notification carries the stored value, a
// write is accepted and then handed over as a batch of one (its answer cannot reach the central),
// an error value reads as empty, and reads are not reported. The Qt objects live on the main
// thread; the delegate hears on its queue.
class QtPeripheral final : public GattPeripheral {
public:
    // Whether this machine has a Bluetooth controller at all.
    static bool controllerPresent();

    QtPeripheral(std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate);
    ~QtPeripheral() override;

    RadioState state() const override { return state_->load(); }
    void removeAllServices() override;
    void addService(const GattService& service) override;
    void startAdvertising(const Advertisement& advertisement) override;
    void stopAdvertising() override;
    void setValue(const QString& characteristic, const AttributeValue& value) override;
    bool notify(const QString& characteristic, const QByteArray& value, std::optional<CentralId> only) override;

private:
    void onStack(std::function<void(QtPeripheralStack&)> work);

    std::shared_ptr<std::atomic<RadioState>> state_ = std::make_shared<std::atomic<RadioState>>(RadioState::Unknown);
    QPointer<QtPeripheralStack> stack_;
};

} // namespace platform::bluetooth
