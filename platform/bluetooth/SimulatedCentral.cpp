/*
 * Turns each method call into one named operation on the machine's channel and unpacks the JSON
 * reply. What the radio reports later takes a second path: an event handler set up in the
 * constructor files it in a shared, mutex-guarded record, and the query methods read that record
 * without asking the radio. A write joins the two paths, since its reply gives the request numbers
 * and the statuses mostly follow as events. A central whose open failed keeps handle 0, and its
 * operations then fail without reaching the channel.
 */
#include "platform/bluetooth/SimulatedCentral.h"

#include <algorithm>

namespace platform::bluetooth {

// Opening comes first because the handler filters by the handle it yields. On failure no handler
// is added and `handle_` stays 0, which is what `isOpen`, `call` and the destructor test.
SimulatedCentral::SimulatedCentral(std::shared_ptr<machine::MachineChannel> channel) : channel_(std::move(channel)) {
    const machine::MachineReply opened = channel_->call(QStringLiteral("radio.central.open"));
    if (!opened.ok)
        return;
    handle_ = opened.result.value("handle").toDouble();
    // The handler holds the record weakly and the handle by value, never `this`, so an event
    // delivered after the central is gone finds no record and is dropped.
    eventToken_ = channel_->addEventHandler([received = std::weak_ptr<Received>(received_),
                                             handle = handle_](const machine::MachineEvent& event) {
        // Events that carry another handle belong to some other user of the radio on this channel
        // and are ignored.
        const auto into = received.lock();
        if (!into || event.body.value("handle").toDouble() != handle)
            return;
        const QJsonObject& body = event.body;
        std::lock_guard lock(into->mutex);
        if (event.name == QLatin1String("radio.writeResult"))
            into->writeStatus[quint64(body.value("request").toDouble())] = body.value("status").toInt();
        else if (event.name == QLatin1String("radio.notification"))
            into->notifications.push_back(
                Notification{PeripheralId(body.value("peripheral").toDouble()), body.value("characteristic").toString(),
                             QByteArray::fromBase64(body.value("value").toString().toLatin1())});
        else if (event.name == QLatin1String("radio.disconnected"))
            into->disconnected.push_back(PeripheralId(body.value("peripheral").toDouble()));
    });
}

// With handle 0 there is neither a handler to remove nor an opening to close. Otherwise the
// handler goes first, so nothing more is recorded while the radio closes.
SimulatedCentral::~SimulatedCentral() {
    if (handle_ == 0)
        return;
    channel_->removeEventHandler(eventToken_);
    call(QStringLiteral("radio.central.close"), {});
}

// Adds the handle to the arguments, so callers pass only what is particular to their operation.
// The constructor's open cannot go through here, as there is no handle yet.
machine::MachineReply SimulatedCentral::call(const QString& op, QJsonObject args) {
    if (handle_ == 0)
        return machine::MachineReply::unavailable(QStringLiteral("no simulated radio"));
    args.insert(QStringLiteral("handle"), handle_);
    return channel_->call(op, args);
}

std::vector<SimulatedCentral::Found> SimulatedCentral::scan() {
    std::vector<Found> found;
    // The reply is not tested for success: one without a peripherals list simply gives no entries,
    // so a failed scan looks the same as an empty one.
    const machine::MachineReply reply = call(QStringLiteral("radio.central.scan"), {});
    for (const QJsonValue& v : reply.result.value("peripherals").toArray()) {
        const QJsonObject entry = v.toObject();
        QStringList uuids;
        for (const QJsonValue& uuid : entry.value("serviceUuids").toArray())
            uuids << uuid.toString();
        found.push_back(
            Found{PeripheralId(entry.value("peripheral").toDouble()), entry.value("localName").toString(), uuids});
    }
    return found;
}

bool SimulatedCentral::connect(PeripheralId peripheral) {
    if (!call(QStringLiteral("radio.central.connect"), QJsonObject{{"peripheral", double(peripheral)}}).ok)
        return false;
    // Only a successful connect forgets earlier drops, and it forgets all entries for this
    // peripheral; after a failed one `wasDisconnected` still tells of the old link.
    std::lock_guard lock(received_->mutex);
    std::erase(received_->disconnected, peripheral);
    return true;
}

bool SimulatedCentral::disconnect(PeripheralId peripheral) {
    return call(QStringLiteral("radio.central.disconnect"), QJsonObject{{"peripheral", double(peripheral)}}).ok;
}

QJsonArray SimulatedCentral::services(PeripheralId peripheral) {
    return call(QStringLiteral("radio.central.services"), QJsonObject{{"peripheral", double(peripheral)}})
        .result.value("services")
        .toArray();
}

SimulatedCentral::Read SimulatedCentral::read(PeripheralId peripheral, const QString& characteristic, int offset,
                                              int mtu) {
    const machine::MachineReply reply = call(
        QStringLiteral("radio.central.read"),
        QJsonObject{
            {"peripheral", double(peripheral)}, {"characteristic", characteristic}, {"offset", offset}, {"mtu", mtu}});
    // A call that fails as a whole has no status of its own, so it is reported as
    // AttributeNotFound. A caller cannot tell it from a peripheral that answered with that error.
    if (!reply.ok)
        return Read{int(AttError::AttributeNotFound), {}};
    return Read{reply.result.value("status").toInt(),
                QByteArray::fromBase64(reply.result.value("value").toString().toLatin1())};
}

// Each read starts at the number of bytes gathered so far, and a part shorter than `mtu` - 1 marks
// the end. With mtu 23, a 50-byte value comes as 22, 22 and 6 bytes. A 44-byte value fills two
// parts exactly, so a third read at offset 44 is needed to learn that it is over.
SimulatedCentral::Read SimulatedCentral::readLong(PeripheralId peripheral, const QString& characteristic, int mtu) {
    Read whole;
    for (;;) {
        const Read part = read(peripheral, characteristic, int(whole.value.size()), mtu);
        // An error ends the joining but keeps the bytes already read, so a caller has to look at
        // the status before it uses the value.
        if (part.status != 0)
            return Read{part.status, whole.value};
        whole.value += part.value;
        if (part.value.size() < mtu - 1)
            return whole;
    }
}

std::optional<std::vector<quint64>> SimulatedCentral::write(PeripheralId peripheral, const std::vector<Write>& writes) {
    // The peripheral's answer comes as an announcement, which a central that is not subscribed yet
    // never gets: better no write than one that looks unanswered.
    if (!isReceivingEvents())
        return std::nullopt;
    QJsonArray requests;
    for (const auto& [characteristic, value] : writes)
        requests.append(QJsonObject{
            {"characteristic", characteristic}, {"offset", 0}, {"value", QString::fromLatin1(value.toBase64())}});
    const machine::MachineReply reply = call(QStringLiteral("radio.central.write"),
                                             QJsonObject{{"peripheral", double(peripheral)}, {"requests", requests}});
    if (!reply.ok)
        return std::nullopt;
    std::vector<quint64> ids;
    // The lock covers both the local numbering and the statuses stored below, which the event
    // handler also writes.
    std::lock_guard lock(received_->mutex);
    for (const QJsonValue& v : reply.result.value("answers").toArray()) {
        const QJsonObject answer = v.toObject();
        if (answer.contains("request")) {
            // The radio passed this write on: its number goes back to the caller, and the status
            // is filed under it when the radio.writeResult event comes.
            ids.push_back(quint64(answer.value("request").toDouble()));
        } else {
            // Without a number the reply already holds the final status. It is stored under a
            // local number, so the caller can ask `writeStatus` the same way for both kinds and
            // gets this answer at once.
            ids.push_back(nextLocalRequest_++);
            received_->writeStatus[ids.back()] = answer.value("status").toInt();
        }
    }
    return ids;
}

std::optional<int> SimulatedCentral::writeStatus(quint64 request) const {
    // An empty result means no answer yet, while 0 is an answer in itself; the two must not be
    // merged.
    std::lock_guard lock(received_->mutex);
    const auto it = received_->writeStatus.find(request);
    return it == received_->writeStatus.end() ? std::nullopt : std::optional<int>(it->second);
}

bool SimulatedCentral::subscribe(PeripheralId peripheral, const QString& characteristic) {
    return call(QStringLiteral("radio.central.subscribe"),
                QJsonObject{{"peripheral", double(peripheral)}, {"characteristic", characteristic}})
        .ok;
}

bool SimulatedCentral::unsubscribe(PeripheralId peripheral, const QString& characteristic) {
    return call(QStringLiteral("radio.central.unsubscribe"),
                QJsonObject{{"peripheral", double(peripheral)}, {"characteristic", characteristic}})
        .ok;
}

std::vector<SimulatedCentral::Notification> SimulatedCentral::notifications() const {
    // Gives a copy made under the lock, as the handler may append at any moment. The list is never
    // emptied, so it holds everything since the central opened.
    std::lock_guard lock(received_->mutex);
    return received_->notifications;
}

bool SimulatedCentral::wasDisconnected(PeripheralId peripheral) const {
    std::lock_guard lock(received_->mutex);
    return std::find(received_->disconnected.begin(), received_->disconnected.end(), peripheral) !=
           received_->disconnected.end();
}

} // namespace platform::bluetooth
