/*
 * Carries a GATT peripheral's work over the machine's channel in two directions. Outgoing calls
 * become radio operations stamped with the handle from the opening. Incoming events are unpacked
 * where they arrive, then posted to the serial queue, where the delegate is called. Posted work
 * reaches the delegate through a shared link whose mutex is held for the whole delegate call; the
 * destructor clears the delegate under that mutex, so work still queued finds nothing to call.
 */
#include "platform/bluetooth/SimulatedPeripheral.h"

#include <QJsonArray>

namespace platform::bluetooth {

namespace {

// JSON has no type for raw bytes, so values travel as base64 text; `onEvent` decodes the incoming
// ones the same way.
QString base64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

SimulatedPeripheral::SimulatedPeripheral(std::shared_ptr<machine::MachineChannel> channel,
                                         std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate)
    : channel_(std::move(channel)), queue_(std::move(queue)) {
    // Set without the lock because no handler or posted work exists yet that could read it.
    link_->delegate = &delegate;
    const machine::MachineReply opened = channel_->call(QStringLiteral("radio.peripheral.open"));
    if (opened.ok) {
        handle_ = opened.result.value("handle").toDouble();
        // The handle and the state are in place before the handler is added, since `onEvent`
        // compares each event with `handle_` and a power event overwrites the state.
        state_->store(RadioState(opened.result.value("state").toInt()));
        eventToken_ = channel_->addEventHandler([this](const machine::MachineEvent& event) { onEvent(event); });
    } else {
        // Nothing was opened, so the handle stays 0: later calls answer unavailable without
        // touching the channel, and the destructor has nothing to close.
        state_->store(RadioState::Unsupported);
    }
    // The first state report, as the platform gives one after the manager is made.
    queue_->async([link = link_, state = state_->load()] {
        std::lock_guard lock(link->mutex);
        if (link->delegate)
            link->delegate->radioStateChanged(state);
    });
}

SimulatedPeripheral::~SimulatedPeripheral() {
    {
        // Waits for a delegate call in progress to end, after which none can start, so the
        // delegate may be destroyed once this destructor returns. The mutex is not recursive: a
        // delegate must not destroy the peripheral from inside one of its own calls, or the thread
        // would wait for itself.
        std::lock_guard lock(link_->mutex);
        link_->delegate = nullptr;
    }
    // The lock is released before this point, so the queue is not held up while the radio closes.
    if (handle_ != 0) {
        channel_->removeEventHandler(eventToken_);
        call(QStringLiteral("radio.peripheral.close"), {});
    }
}

// Adds the handle to the arguments of each operation. Most callers drop the reply, so for them a
// refused operation passes silently; `notify` is the one that looks at it.
machine::MachineReply SimulatedPeripheral::call(const QString& op, QJsonObject args) {
    if (handle_ == 0)
        return machine::MachineReply::unavailable(QStringLiteral("no simulated radio"));
    args.insert(QStringLiteral("handle"), handle_);
    return channel_->call(op, args);
}

void SimulatedPeripheral::removeAllServices() {
    call(QStringLiteral("radio.peripheral.removeServices"), {});
}

void SimulatedPeripheral::addService(const GattService& service) {
    QJsonArray characteristics;
    // The property and permission flags cross as plain integers, so both ends of the channel have
    // to agree on their numeric values.
    for (const GattCharacteristic& c : service.characteristics)
        characteristics.append(
            QJsonObject{{"uuid", c.uuid}, {"properties", int(c.properties)}, {"permissions", int(c.permissions)}});
    call(QStringLiteral("radio.peripheral.addService"),
         QJsonObject{{"service", QJsonObject{{"uuid", service.uuid},
                                             {"primary", service.primary},
                                             {"characteristics", characteristics}}}});
}

void SimulatedPeripheral::startAdvertising(const Advertisement& advertisement) {
    call(QStringLiteral("radio.peripheral.advertise"),
         QJsonObject{{"serviceUuids", QJsonArray::fromStringList(advertisement.serviceUuids)},
                     {"localName", advertisement.localName}});
}

void SimulatedPeripheral::stopAdvertising() {
    call(QStringLiteral("radio.peripheral.stopAdvertising"), {});
}

void SimulatedPeripheral::setValue(const QString& characteristic, const AttributeValue& value) {
    // Bytes and error are both sent on each call, so the new value replaces an earlier error and
    // the other way round.
    call(QStringLiteral("radio.peripheral.setValue"),
         QJsonObject{{"characteristic", characteristic}, {"value", base64(value.bytes)}, {"error", int(value.error)}});
}

bool SimulatedPeripheral::notify(const QString& characteristic, const QByteArray& value,
                                 std::optional<CentralId> only) {
    QJsonObject args{{"characteristic", characteristic}, {"value", base64(value)}};
    // Leaving the argument out is what addresses the notification to no central in particular.
    if (only)
        args.insert(QStringLiteral("central"), double(*only));
    const machine::MachineReply reply = call(QStringLiteral("radio.peripheral.notify"), args);
    // Success takes more than an accepted call: with a sent count of 0 nobody was notified, and
    // the result is false.
    return reply.ok && reply.result.value("sent").toInt() > 0;
}

// Events arrive on the main queue; the delegate hears of them on its own.
void SimulatedPeripheral::onEvent(const machine::MachineEvent& event) {
    // Several users may share the channel, so events of another kind or with another handle are
    // passed over.
    if (!event.name.startsWith(QLatin1String("radio.")) || event.body.value("handle").toDouble() != handle_)
        return;
    // The posted work below captures values taken from the event, never the event itself, which is
    // only borrowed for the length of this call.
    const QJsonObject body = event.body;
    const CentralId central = CentralId(body.value("central").toDouble());
    const QString characteristic = body.value("characteristic").toString();
    if (event.name == QLatin1String("radio.power")) {
        const auto state = RadioState(body.value("state").toInt());
        // Stored before the report is posted, so `state()` is already up to date when the delegate
        // hears of the change. It can even be ahead: with two quick changes the first report still
        // carries the first state, since each one captures its own.
        state_->store(state);
        queue_->async([link = link_, state] {
            std::lock_guard lock(link->mutex);
            if (link->delegate)
                link->delegate->radioStateChanged(state);
        });
    } else if (event.name == QLatin1String("radio.subscribed") || event.name == QLatin1String("radio.unsubscribed")) {
        const bool subscribed = event.name == QLatin1String("radio.subscribed");
        queue_->async([link = link_, subscribed, central, characteristic] {
            std::lock_guard lock(link->mutex);
            if (!link->delegate)
                return;
            if (subscribed)
                link->delegate->centralSubscribed(central, characteristic);
            else
                link->delegate->centralUnsubscribed(central, characteristic);
        });
    } else if (event.name == QLatin1String("radio.readServed")) {
        // The read has already been answered; the delegate is only told what was served, and
        // nothing goes back to the radio.
        const int offset = body.value("offset").toInt();
        const int length = body.value("length").toInt();
        const auto status = AttError(body.value("status").toInt());
        queue_->async([link = link_, central, characteristic, offset, length, status] {
            std::lock_guard lock(link->mutex);
            if (link->delegate)
                link->delegate->readServed(central, characteristic, offset, length, status);
        });
    } else if (event.name == QLatin1String("radio.writes")) {
        // `batch` and `ids` are filled in step, so position i in both means the same request. The
        // ids stay the JSON values they came as and are returned unchanged with the answers.
        std::vector<WriteRequest> batch;
        QJsonArray ids;
        for (const QJsonValue& r : body.value("requests").toArray()) {
            const QJsonObject request = r.toObject();
            ids.append(request.value("request"));
            batch.push_back(WriteRequest{central, request.value("characteristic").toString(),
                                         request.value("offset").toInt(),
                                         QByteArray::fromBase64(request.value("value").toString().toLatin1())});
        }
        // This work also needs `this`, for sending the answers. It uses it only after finding the
        // delegate set, with the mutex held, and the destructor cannot get past that mutex until
        // the answers are sent.
        queue_->async([this, link = link_, batch = std::move(batch), ids] {
            std::lock_guard lock(link->mutex);
            if (!link->delegate)
                return;
            // The whole batch goes to the delegate in one call, so it can judge the writes
            // together.
            const std::vector<AttError> answers = link->delegate->writesReceived(batch);
            QJsonArray list;
            for (qsizetype i = 0; i < ids.size(); ++i) {
                // Each request gets a status even if the delegate returns too few: with three
                // requests and two answers, the third is answered AttributeNotFound. Surplus
                // answers are ignored.
                const AttError answer =
                    std::size_t(i) < answers.size() ? answers[std::size_t(i)] : AttError::AttributeNotFound;
                list.append(QJsonObject{{"request", ids.at(i)}, {"status", int(answer)}});
            }
            call(QStringLiteral("radio.peripheral.answer"), QJsonObject{{"answers", list}});
        });
    }
}

} // namespace platform::bluetooth
