#include "platform/bluetooth/QtPeripheral.h"

#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyAdvertisingParameters>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyController>
#include <QLowEnergyDescriptorData>
#include <QLowEnergyService>
#include <QLowEnergyServiceData>
#include <QMetaObject>

#include <map>
#include <mutex>

namespace platform::bluetooth {

// The Qt objects, on the main thread; they go with it, after the peripheral is gone.
class QtPeripheralStack final : public QObject {
public:
    QtPeripheralStack(std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate,
                      std::shared_ptr<std::atomic<RadioState>> state)
        : queue_(std::move(queue)), delegate_(std::make_shared<Delegate>()), state_(std::move(state)) {
        delegate_->delegate = &delegate;
    }

    void forgetDelegate() {
        std::lock_guard lock(delegate_->mutex);
        delegate_->delegate = nullptr;
    }

    // Main thread from here on.
    void start() {
        device_ = new QBluetoothLocalDevice(this);
        controller_ = QLowEnergyController::createPeripheral(device_->address(), this);
        connect(device_, &QBluetoothLocalDevice::hostModeStateChanged, this, [this] { reportState(); });
        // BlueZ forgets a central's subscriptions with its link.
        connect(controller_, &QLowEnergyController::disconnected, this, [this] {
            for (const GattCharacteristic& c : published_.characteristics)
                if (c.properties & property::kNotify)
                    tell([uuid = c.uuid](PeripheralDelegate& d) { d.centralUnsubscribed(1, uuid); });
        });
        reportState();
    }

    void removeAllServices() {
        if (service_)
            service_->deleteLater();
        service_ = nullptr;
        published_ = {};
    }

    void addService(const GattService& service) {
        QLowEnergyServiceData data;
        data.setType(service.primary ? QLowEnergyServiceData::ServiceTypePrimary
                                     : QLowEnergyServiceData::ServiceTypeSecondary);
        data.setUuid(QBluetoothUuid(service.uuid));
        for (const GattCharacteristic& c : service.characteristics) {
            QLowEnergyCharacteristicData characteristic;
            characteristic.setUuid(QBluetoothUuid(c.uuid));
            characteristic.setProperties(QLowEnergyCharacteristic::PropertyTypes(int(c.properties)));
            characteristic.setValueLength(0, 512);
            if (c.properties & property::kNotify)
                characteristic.addDescriptor(QLowEnergyDescriptorData(
                    QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration, QByteArray(2, 0)));
            data.addCharacteristic(characteristic);
        }
        service_ = controller_->addService(data, this);
        published_ = service;
        if (!service_)
            return;
        connect(service_, &QLowEnergyService::characteristicChanged, this,
                [this](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                    const WriteRequest request{1, c.uuid().toString(QUuid::WithoutBraces).toUpper(), 0, value};
                    tell([request](PeripheralDelegate& d) { d.writesReceived({request}); });
                });
        connect(service_, &QLowEnergyService::descriptorWritten, this,
                [this](const QLowEnergyDescriptor& descriptor, const QByteArray& value) {
                    QString uuid;
                    for (const QLowEnergyCharacteristic& c : service_->characteristics())
                        if (c.clientCharacteristicConfiguration() == descriptor)
                            uuid = c.uuid().toString(QUuid::WithoutBraces).toUpper();
                    const bool on = !value.isEmpty() && (value.at(0) & 0x03);
                    tell([uuid, on](PeripheralDelegate& d) {
                        if (on)
                            d.centralSubscribed(1, uuid);
                        else
                            d.centralUnsubscribed(1, uuid);
                    });
                });
    }

    void startAdvertising(const Advertisement& advertisement) {
        QLowEnergyAdvertisingData data;
        data.setDiscoverability(QLowEnergyAdvertisingData::DiscoverabilityGeneral);
        data.setLocalName(advertisement.localName);
        QList<QBluetoothUuid> uuids;
        for (const QString& uuid : advertisement.serviceUuids)
            uuids << QBluetoothUuid(uuid);
        data.setServices(uuids);
        controller_->stopAdvertising();
        controller_->startAdvertising(QLowEnergyAdvertisingParameters(), data);
    }

    void stopAdvertising() { controller_->stopAdvertising(); }

    void setValue(const QString& characteristic, const QByteArray& bytes) {
        values_[characteristic.toUpper()] = bytes;
        write(characteristic, bytes);
    }

    // Qt notifies only by updating the value: the stored value goes out again.
    void notify(const QString& characteristic) { write(characteristic, values_[characteristic.toUpper()]); }

private:
    struct Delegate {
        std::mutex mutex;
        PeripheralDelegate* delegate = nullptr;
    };

    void write(const QString& characteristic, const QByteArray& bytes) {
        if (service_)
            service_->writeCharacteristic(service_->characteristic(QBluetoothUuid(characteristic)), bytes);
    }

    void reportState() {
        const RadioState now = !device_->isValid()                                            ? RadioState::Unsupported
                               : device_->hostMode() == QBluetoothLocalDevice::HostPoweredOff ? RadioState::PoweredOff
                                                                                              : RadioState::PoweredOn;
        state_->store(now);
        tell([now](PeripheralDelegate& d) { d.radioStateChanged(now); });
    }

    void tell(std::function<void(PeripheralDelegate&)> call) {
        queue_->async([delegate = delegate_, call = std::move(call)] {
            std::lock_guard lock(delegate->mutex);
            if (delegate->delegate)
                call(*delegate->delegate);
        });
    }

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Delegate> delegate_;
    std::shared_ptr<std::atomic<RadioState>> state_;
    QBluetoothLocalDevice* device_ = nullptr;
    QLowEnergyController* controller_ = nullptr;
    QPointer<QLowEnergyService> service_;
    GattService published_;
    std::map<QString, QByteArray> values_;
};

bool QtPeripheral::controllerPresent() {
    // Qt Bluetooth asked on a machine without BlueZ warns "Cannot find a compatible running Bluez",
    // which reads as a fault although the simulated radio then serves as designed: it is asked only
    // when BlueZ runs on the system bus.
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(QStringLiteral("org.bluez")))
        return false;
    return !QBluetoothLocalDevice::allDevices().isEmpty();
}

QtPeripheral::QtPeripheral(std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate) {
    auto* stack = new QtPeripheralStack(std::move(queue), delegate, state_);
    stack->moveToThread(QCoreApplication::instance()->thread());
    stack_ = stack;
    onStack([](QtPeripheralStack& s) { s.start(); });
}

QtPeripheral::~QtPeripheral() {
    if (stack_) {
        stack_->forgetDelegate();
        stack_->deleteLater();
    }
}

void QtPeripheral::onStack(std::function<void(QtPeripheralStack&)> work) {
    QPointer<QtPeripheralStack> stack = stack_;
    if (!stack)
        return;
    QMetaObject::invokeMethod(stack, [stack, work = std::move(work)] {
        if (stack)
            work(*stack);
    });
}

void QtPeripheral::removeAllServices() {
    onStack([](QtPeripheralStack& s) { s.removeAllServices(); });
}

void QtPeripheral::addService(const GattService& service) {
    onStack([service](QtPeripheralStack& s) { s.addService(service); });
}

void QtPeripheral::startAdvertising(const Advertisement& advertisement) {
    onStack([advertisement](QtPeripheralStack& s) { s.startAdvertising(advertisement); });
}

void QtPeripheral::stopAdvertising() {
    onStack([](QtPeripheralStack& s) { s.stopAdvertising(); });
}

void QtPeripheral::setValue(const QString& characteristic, const AttributeValue& value) {
    const QByteArray bytes = value.error == AttError::Success ? value.bytes : QByteArray();
    onStack([characteristic, bytes](QtPeripheralStack& s) { s.setValue(characteristic, bytes); });
}

bool QtPeripheral::notify(const QString& characteristic, const QByteArray&, std::optional<CentralId>) {
    onStack([characteristic](QtPeripheralStack& s) { s.notify(characteristic); });
    return state() == RadioState::PoweredOn;
}

} // namespace platform::bluetooth
