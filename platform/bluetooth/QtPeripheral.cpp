/*
 * Runs a GATT peripheral on Qt Bluetooth, whose objects live on the main thread while the link may
 * be called from another. QtBluetoothLink hands its calls to a QtPeripheralStack through onStack,
 * with arguments copied; the stack drives the Qt controller and service, and turns their signals
 * into events through tell. start() comes first, as it creates the device and controller that the
 * later calls use. The events pointer is shared between threads and guarded by a mutex; the
 * stack's other state belongs to the main thread.
 */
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

// The Qt objects, on the main thread; they go with it, after the link is gone.
class QtPeripheralStack final : public QObject {
public:
    explicit QtPeripheralStack(std::shared_ptr<GattLink::Events> events) : events_(std::move(events)) {}

    // Called from the link's destructor, on whatever thread that runs. A tell() that has already
    // copied the pointer still completes its call.
    void forgetEvents() {
        std::lock_guard lock(mutex_);
        events_.reset();
    }

    // Main thread from here on.
    void start() {
        device_ = new QBluetoothLocalDevice(this);
        controller_ = QLowEnergyController::createPeripheral(device_->address(), this);
        connect(device_, &QBluetoothLocalDevice::hostModeStateChanged, this, [this] { reportState(); });
        // Qt's peripheral holds one link at a time: each gets an id of its own, and BlueZ forgets
        // that central's subscriptions with it.
        connect(controller_, &QLowEnergyController::connected, this, [this] { central_ = nextCentral_++; });
        connect(controller_, &QLowEnergyController::disconnected, this, [this] {
            const CentralId gone = central_;
            // Zero means no central, and real ids start at 1. Clearing it before telling means a
            // repeated disconnected signal reports nothing.
            central_ = 0;
            if (gone != 0)
                tell([gone](GattLink::Events& e) { e.centralGone(gone); });
        });
        // The signal above covers changes alone; without this first report the state would stay
        // Unknown until the adapter changed mode.
        reportState();
    }

    void unpublish() {
        if (service_)
            service_->deleteLater();
        // Cleared at once, though the object itself lives until the event loop deletes it, so a
        // value served in between does not reach the outgoing service.
        service_ = nullptr;
    }

    void publish(const GattService& service) {
        QLowEnergyServiceData data;
        data.setType(service.primary ? QLowEnergyServiceData::ServiceTypePrimary
                                     : QLowEnergyServiceData::ServiceTypeSecondary);
        data.setUuid(QBluetoothUuid(service.uuid));
        for (const GattCharacteristic& c : service.characteristics) {
            QLowEnergyCharacteristicData characteristic;
            characteristic.setUuid(QBluetoothUuid(c.uuid));
            // The mask passes straight through because its bits are Qt's own: read 0x02 with
            // notify 0x10 makes 0x12 on both sides.
            characteristic.setProperties(QLowEnergyCharacteristic::PropertyTypes(int(c.properties)));
            characteristic.setValueLength(0, 512);
            // A central subscribes by writing this descriptor, so a notifying characteristic needs
            // one. Its two zero bytes mean that notifications start switched off.
            if (c.properties & property::kNotify)
                characteristic.addDescriptor(QLowEnergyDescriptorData(
                    QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration, QByteArray(2, 0)));
            data.addCharacteristic(characteristic);
        }
        service_ = controller_->addService(data, this);
        // With no service added there are no signals to connect, and serveValue() does nothing.
        if (!service_)
            return;
        // A write Qt has already taken, handed over as a batch of one.
        connect(service_, &QLowEnergyService::characteristicChanged, this,
                [this](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                    // The central is taken now, on the main thread, so the write stays tied to the
                    // link it came over even if that link is gone when the queue handles it.
                    const WriteRequest request{central_, uuidText(c.uuid()), 0, value};
                    const quint64 number = nextRequest_++;
                    tell([request, number](GattLink::Events& e) { e.writesRequested(number, {request}); });
                });
        connect(
            service_, &QLowEnergyService::descriptorWritten, this,
            [this](const QLowEnergyDescriptor& descriptor, const QByteArray& value) {
                QString uuid;
                // The signal names the descriptor alone, so its characteristic is found by
                // comparing each one's configuration descriptor.
                for (const QLowEnergyCharacteristic& c : service_->characteristics())
                    if (c.clientCharacteristicConfiguration() == descriptor)
                        uuid = uuidText(c.uuid());
                // The value is little-endian, so the flags are in the first byte: bit 0 asks for
                // notifications, bit 1 for indications, and either counts as on. 01 00 and 02 00
                // subscribe; 00 00 or an empty value unsubscribes.
                const bool on = !value.isEmpty() && (value.at(0) & 0x03);
                tell([central = central_, uuid, on](GattLink::Events& e) { e.subscriptionWritten(central, uuid, on); });
            });
    }

    void advertise(const Advertisement& advertisement) {
        QLowEnergyAdvertisingData data;
        data.setDiscoverability(QLowEnergyAdvertisingData::DiscoverabilityGeneral);
        data.setLocalName(advertisement.localName);
        QList<QBluetoothUuid> uuids;
        for (const QString& uuid : advertisement.serviceUuids)
            uuids << QBluetoothUuid(uuid);
        data.setServices(uuids);
        // Qt starts advertising only from its unconnected state, so a running advertisement is
        // stopped first for the new data to take effect.
        controller_->stopAdvertising();
        controller_->startAdvertising(QLowEnergyAdvertisingParameters(), data);
    }

    void stopAdvertising() { controller_->stopAdvertising(); }

    // Qt answers reads from the value it stores; an error value has no form there.
    void serveValue(const QString& characteristic, const QByteArray& bytes) {
        if (service_)
            service_->writeCharacteristic(service_->characteristic(QBluetoothUuid(characteristic)), bytes);
    }

private:
    // Gives the full 36-character form without braces. GattServer forgives a difference in case
    // but not in form, so services must be published with UUIDs spelled this way for writes and
    // subscriptions to match.
    static QString uuidText(const QBluetoothUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

    void reportState() {
        // Validity is tested first, so that a missing adapter reads as Unsupported whatever host
        // mode it gives. Any mode other than powered off counts as PoweredOn, connectable or not.
        const RadioState now = !device_->isValid()                                            ? RadioState::Unsupported
                               : device_->hostMode() == QBluetoothLocalDevice::HostPoweredOff ? RadioState::PoweredOff
                                                                                              : RadioState::PoweredOn;
        tell([now](GattLink::Events& e) { e.linkStateChanged(now); });
    }

    void tell(const std::function<void(GattLink::Events&)>& call) {
        std::shared_ptr<GattLink::Events> events;
        {
            // The lock covers the copy alone. The call runs outside it, so forgetEvents() never
            // waits for a receiver, and the copy keeps the receiver alive until the call returns.
            std::lock_guard lock(mutex_);
            events = events_;
        }
        if (events)
            call(*events);
    }

    std::mutex mutex_;
    std::shared_ptr<GattLink::Events> events_;
    QBluetoothLocalDevice* device_ = nullptr;
    QLowEnergyController* controller_ = nullptr;
    // Turns null by itself if Qt deletes the service, which the checks before use rely on.
    QPointer<QLowEnergyService> service_;
    CentralId central_ = 0;
    CentralId nextCentral_ = 1;
    quint64 nextRequest_ = 1;
};

bool QtBluetoothLink::controllerPresent() {
    // Qt Bluetooth asked on a machine without BlueZ warns "Cannot find a compatible running Bluez",
    // which reads as a fault although the simulated radio then serves as designed: it is asked only
    // when BlueZ runs on the system bus.
    const QDBusConnection bus = QDBusConnection::systemBus();
    // The order matters: interface() may be null without a connection, so it is tested before it
    // is used.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(QStringLiteral("org.bluez")))
        return false;
    return !QBluetoothLocalDevice::allDevices().isEmpty();
}

QtBluetoothLink::~QtBluetoothLink() {
    if (stack_) {
        // The stack lives on until the main thread's event loop deletes it, so it is silenced
        // first; signals arriving in that interval are told to nobody.
        stack_->forgetEvents();
        stack_->deleteLater();
    }
}

void QtBluetoothLink::start(std::shared_ptr<Events> events) {
    auto* stack = new QtPeripheralStack(std::move(events));
    // Allowed because the new object has no parent and belongs to the calling thread. Its Qt
    // children are created later, in start(), so they belong to the main thread from the outset.
    // The application object must already exist.
    stack->moveToThread(QCoreApplication::instance()->thread());
    stack_ = stack;
    onStack([](QtPeripheralStack& s) { s.start(); });
}

void QtBluetoothLink::onStack(std::function<void(QtPeripheralStack&)> work) {
    QPointer<QtPeripheralStack> stack = stack_;
    if (!stack)
        return;
    // Runs directly when the caller is on the main thread, and otherwise queues in call order, so
    // a publish() follows the start() before it. The work may run after the caller has returned,
    // so it must capture its arguments by value.
    QMetaObject::invokeMethod(stack, [stack, work = std::move(work)] {
        if (stack)
            work(*stack);
    });
}

void QtBluetoothLink::unpublish() {
    onStack([](QtPeripheralStack& s) { s.unpublish(); });
}

void QtBluetoothLink::publish(const GattService& service) {
    onStack([service](QtPeripheralStack& s) { s.publish(service); });
}

void QtBluetoothLink::advertise(const Advertisement& advertisement) {
    onStack([advertisement](QtPeripheralStack& s) { s.advertise(advertisement); });
}

void QtBluetoothLink::stopAdvertising() {
    onStack([](QtPeripheralStack& s) { s.stopAdvertising(); });
}

void QtBluetoothLink::serveValue(const QString& characteristic, const AttributeValue& value) {
    // A stored error is served as an empty value, so any bytes held beside the error are not
    // handed to Qt.
    const QByteArray bytes = value.error == AttError::Success ? value.bytes : QByteArray();
    onStack([characteristic, bytes](QtPeripheralStack& s) { s.serveValue(characteristic, bytes); });
}

} // namespace platform::bluetooth
