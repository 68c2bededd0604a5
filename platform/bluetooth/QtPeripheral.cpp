#include "platform/bluetooth/QtPeripheral.h"

#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QCoreApplication>
#include <QLowEnergyAdvertisingData>
#include <QLowEnergyAdvertisingParameters>
#include <QLowEnergyCharacteristicData>
#include <QLowEnergyController>
#include <QLowEnergyDescriptorData>
#include <QLowEnergyService>
#include <QLowEnergyServiceData>
#include <QMetaObject>

namespace platform::bluetooth {

bool QtPeripheral::controllerPresent() {
    return !QBluetoothLocalDevice::allDevices().isEmpty();
}

QtPeripheral::QtPeripheral(std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate)
    : queue_(std::move(queue)), delegate_(std::make_shared<PeripheralDelegate*>(&delegate)) {
    moveToThread(QCoreApplication::instance()->thread());
    onMain([this] {
        device_ = new QBluetoothLocalDevice(this);
        controller_ = QLowEnergyController::createPeripheral(device_->address(), this);
        connect(device_, &QBluetoothLocalDevice::hostModeStateChanged, this, [this] {
            const RadioState now = state();
            tellDelegate([now](PeripheralDelegate& d) { d.radioStateChanged(now); });
        });
        connect(controller_, &QLowEnergyController::disconnected, this, [this] {
            // BlueZ forgets a central's subscriptions with its link; so does the owner.
            for (const GattCharacteristic& c : published_.characteristics)
                if (c.properties & property::kNotify)
                    tellDelegate([uuid = c.uuid](PeripheralDelegate& d) { d.centralUnsubscribed(1, uuid); });
        });
        const RadioState now = state();
        tellDelegate([now](PeripheralDelegate& d) { d.radioStateChanged(now); });
    });
}

QtPeripheral::~QtPeripheral() {
    *delegate_ = nullptr;
}

void QtPeripheral::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::AutoConnection);
}

void QtPeripheral::tellDelegate(std::function<void(PeripheralDelegate&)> call) {
    queue_->async([delegate = delegate_, call = std::move(call)] {
        if (*delegate)
            call(**delegate);
    });
}

RadioState QtPeripheral::state() const {
    if (!device_ || !device_->isValid())
        return RadioState::Unsupported;
    return device_->hostMode() == QBluetoothLocalDevice::HostPoweredOff ? RadioState::PoweredOff
                                                                        : RadioState::PoweredOn;
}

void QtPeripheral::removeAllServices() {
    onMain([this] {
        if (service_)
            service_->deleteLater();
        service_ = nullptr;
        published_ = {};
    });
}

void QtPeripheral::addService(const GattService& service) {
    onMain([this, service] {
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
                    tellDelegate([request](PeripheralDelegate& d) { d.writesReceived({request}); });
                });
        connect(service_, &QLowEnergyService::descriptorWritten, this,
                [this](const QLowEnergyDescriptor& descriptor, const QByteArray& value) {
                    QString uuid;
                    for (const QLowEnergyCharacteristic& c : service_->characteristics())
                        if (c.clientCharacteristicConfiguration() == descriptor)
                            uuid = c.uuid().toString(QUuid::WithoutBraces).toUpper();
                    const bool on = !value.isEmpty() && (value.at(0) & 0x03);
                    tellDelegate([uuid, on](PeripheralDelegate& d) {
                        if (on)
                            d.centralSubscribed(1, uuid);
                        else
                            d.centralUnsubscribed(1, uuid);
                    });
                });
    });
}

void QtPeripheral::startAdvertising(const Advertisement& advertisement) {
    onMain([this, advertisement] {
        QLowEnergyAdvertisingData data;
        data.setDiscoverability(QLowEnergyAdvertisingData::DiscoverabilityGeneral);
        data.setLocalName(advertisement.localName);
        QList<QBluetoothUuid> uuids;
        for (const QString& uuid : advertisement.serviceUuids)
            uuids << QBluetoothUuid(uuid);
        data.setServices(uuids);
        controller_->stopAdvertising();
        controller_->startAdvertising(QLowEnergyAdvertisingParameters(), data);
    });
}

void QtPeripheral::stopAdvertising() {
    onMain([this] { controller_->stopAdvertising(); });
}

void QtPeripheral::setValue(const QString& characteristic, const AttributeValue& value) {
    // An error value cannot be served through Qt: reads then get an empty value.
    onMain([this, characteristic, bytes = value.error == AttError::Success ? value.bytes : QByteArray()] {
        values_[characteristic.toUpper()] = bytes;
        if (service_)
            service_->writeCharacteristic(service_->characteristic(QBluetoothUuid(characteristic)), bytes);
    });
}

bool QtPeripheral::notify(const QString& characteristic, const QByteArray&, std::optional<CentralId>) {
    // Qt notifies only a new stored value: send the stored value again as the notification.
    onMain([this, characteristic] {
        if (service_)
            service_->writeCharacteristic(service_->characteristic(QBluetoothUuid(characteristic)),
                                          values_[characteristic.toUpper()]);
    });
    return service_ != nullptr;
}

} // namespace platform::bluetooth

#include "moc_QtPeripheral.cpp"
