#pragma once

#include "platform/bluetooth/GattPeripheral.h"

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>

class QLowEnergyController;
class QLowEnergyService;
class QBluetoothLocalDevice;

namespace platform::bluetooth {

// A peripheral through Qt Bluetooth on BlueZ, for machines with a controller. Qt's peripheral
// role serves reads from the stored value itself and takes writes before anyone can refuse them,
// and a value update is what it notifies: so here a notification carries the new stored value, a
// write is accepted and then handed over as a batch of one (its answer cannot reach the central),
// and reads are not reported. Lives on the main thread; the delegate hears on its queue.
class QtPeripheral final : public QObject, public GattPeripheral {
    Q_OBJECT
public:
    // Whether this machine has a Bluetooth controller at all.
    static bool controllerPresent();

    QtPeripheral(std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate);
    ~QtPeripheral() override;

    RadioState state() const override;
    void removeAllServices() override;
    void addService(const GattService& service) override;
    void startAdvertising(const Advertisement& advertisement) override;
    void stopAdvertising() override;
    void setValue(const QString& characteristic, const AttributeValue& value) override;
    bool notify(const QString& characteristic, const QByteArray& value, std::optional<CentralId> only) override;

private:
    void onMain(std::function<void()> work);
    void tellDelegate(std::function<void(PeripheralDelegate&)> call);

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<PeripheralDelegate*> delegate_;
    QBluetoothLocalDevice* device_ = nullptr;
    QLowEnergyController* controller_ = nullptr;
    QPointer<QLowEnergyService> service_;
    GattService published_;
    std::map<QString, QByteArray> values_;
};

} // namespace platform::bluetooth
