#pragma once

#include "platform/clock/Scheduler.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A Bluetooth LE GATT peripheral: one published service whose characteristics serve stored values
// to reads (at any offset, as a central's long read asks), take writes in batches that the owner
// answers one by one, and notify subscribed centrals. Two implementations: the simulated Mac's
// radio, and a LinkedPeripheral over the controller's stack (Qt Bluetooth on BlueZ) where the
// machine has one; both decide through a GattServer, so they answer a central alike.
namespace platform::bluetooth {

// The ATT error codes a peripheral answers with.
enum class AttError : quint8 {
    Success = 0x00,
    ReadNotPermitted = 0x02,
    WriteNotPermitted = 0x03,
    InvalidOffset = 0x07,
    AttributeNotFound = 0x0A,
    InsufficientEncryption = 0x0F,
};

// Characteristic properties and attribute permissions, as the platform's bit masks.
namespace property {
inline constexpr quint8 kRead = 0x02;
inline constexpr quint8 kWrite = 0x08;
inline constexpr quint8 kNotify = 0x10;
} // namespace property
namespace permission {
inline constexpr quint8 kReadable = 0x01;
inline constexpr quint8 kWriteable = 0x02;
} // namespace permission

// The radio's state, numbered as the platform numbers it (diagnostics show the number).
enum class RadioState { Unknown = 0, Resetting = 1, Unsupported = 2, Unauthorized = 3, PoweredOff = 4, PoweredOn = 5 };

struct GattCharacteristic {
    QString uuid;
    quint8 properties = 0;
    quint8 permissions = 0;
};

struct GattService {
    QString uuid;
    bool primary = true;
    QList<GattCharacteristic> characteristics;
};

struct Advertisement {
    QStringList serviceUuids;
    QString localName;
};

// A central as the peripheral tells them apart.
using CentralId = quint64;

// What a characteristic answers every read with: its bytes, or an error.
struct AttributeValue {
    QByteArray bytes;
    AttError error = AttError::Success;
};

struct WriteRequest {
    CentralId central = 0;
    QString characteristic;
    int offset = 0;
    QByteArray value;
};

// The owner's side. Every call comes on the queue the peripheral was made with.
class PeripheralDelegate {
public:
    virtual ~PeripheralDelegate() = default;
    virtual void radioStateChanged(RadioState state) = 0;
    virtual void centralSubscribed(CentralId central, const QString& characteristic) = 0;
    virtual void centralUnsubscribed(CentralId central, const QString& characteristic) = 0;
    // A read the peripheral answered from the stored value; for diagnostics.
    virtual void readServed(CentralId central, const QString& characteristic, int offset, int valueLength,
                            AttError answer) = 0;
    // One batch of writes as a central sent it: one answer per request, in order.
    virtual std::vector<AttError> writesReceived(const std::vector<WriteRequest>& batch) = 0;
};

// Calls are made from the owner's queue; none blocks for long.
class GattPeripheral {
public:
    virtual ~GattPeripheral() = default;
    virtual RadioState state() const = 0;
    virtual void removeAllServices() = 0;
    virtual void addService(const GattService& service) = 0;
    // Advertises (again) with this data; does nothing while the radio is not powered on.
    virtual void startAdvertising(const Advertisement& advertisement) = 0;
    virtual void stopAdvertising() = 0;
    // What reads of `characteristic` get from now on.
    virtual void setValue(const QString& characteristic, const AttributeValue& value) = 0;
    // Sends `value` to the centrals subscribed to `characteristic` (to `only` alone when given),
    // without changing what reads get. False when nothing was sent.
    virtual bool notify(const QString& characteristic, const QByteArray& value,
                        std::optional<CentralId> only = std::nullopt) = 0;
};

// Makes a peripheral whose delegate calls run on `queue`. The delegate outlives the peripheral.
using PeripheralFactory =
    std::function<std::unique_ptr<GattPeripheral>(std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate)>;

} // namespace platform::bluetooth
