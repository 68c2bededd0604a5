/*
 * Carries out the requests that programs send to a simulated Bluetooth LE radio and sends them
 * events through one callback. handle() takes each request under the machine's mutex, checks that
 * the handle belongs to the session, and passes the request through a table of routes to
 * dispatch(), which finds the peripheral or link it needs before the handler runs. Reads are
 * answered on the spot from the peripheral's GattServer, while writes wait in pendingWrites_ until
 * the peripheral's program answers them by number. Links exist only in each central's connected
 * set, and disconnectLocked is the one place that takes them out, together with their
 * subscriptions and waiting writes.
 */
#include "platform/simmac/SimulatedRadio.h"

#include <QJsonArray>

#include <cmath>
#include <optional>
#include <vector>

namespace platform::simmac {

namespace {

using bluetooth::AttError;
using bluetooth::GattServer;
using bluetooth::WriteRequest;

// The platform's numbers for a radio that is on and one that is off.
constexpr int kPoweredOn = 5;
constexpr int kPoweredOff = 4;

// The smallest and largest ATT MTU a central may read with.
constexpr int kMinMtu = 23;
// readValue passes the MTU less one as the limit for a chunk, so these bounds give 22 to 516 bytes
// a read.
constexpr int kMaxMtu = 517;

// Reads typed fields from a request and remembers the first failure. A getter that fails still
// returns a usable placeholder, so a handler can read all its fields in a row and check ok() once,
// but it must do so before it changes anything.
class Reader {
public:
    explicit Reader(const QJsonObject& args) : args_(args) {}
    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    // JSON numbers are doubles, and 9007199254740991 (2^53 - 1) is the top of the range where each
    // whole number is exact. A missing or non-numeric value fails, and so does 2.5, because it
    // differs from its floor. The 0 returned on failure matches no handle or request, since both
    // counters start at 1.
    quint64 id(const QString& key) {
        const QJsonValue v = args_.value(key);
        const double d = v.toDouble(-1);
        if (!v.isDouble() || d < 1 || d > 9007199254740991.0 || d != std::floor(d)) {
            fail(QStringLiteral("\"%1\" must be a handle").arg(key));
            return 0;
        }
        return quint64(d);
    }
    // The fallback stands in only for a missing or null value; a value of the wrong type or out of
    // range fails even when there is a fallback. The fallback itself is not checked against the
    // range.
    int integer(const QString& key, int low, int high, std::optional<int> fallback = std::nullopt) {
        const QJsonValue v = args_.value(key);
        if ((v.isUndefined() || v.isNull()) && fallback)
            return *fallback;
        const double d = v.toDouble(low - 1.0);
        if (!v.isDouble() || d < low || d > high || d != std::floor(d)) {
            fail(QStringLiteral("\"%1\" must be a whole number from %2 to %3").arg(key).arg(low).arg(high));
            return low;
        }
        return int(d);
    }
    // An empty text passes, so a caller that needs one with content checks for that itself, as
    // publishService does.
    QString text(const QString& key, int maxLength = 64) {
        const QJsonValue v = args_.value(key);
        if (!v.isString() || v.toString().size() > maxLength) {
            fail(QStringLiteral("\"%1\" must be a text of at most %2 characters").arg(key).arg(maxLength));
            return {};
        }
        return v.toString();
    }
    QByteArray bytes(const QString& key) { return bytesOf(args_.value(key), key); }
    // Takes the value apart from the key so that entries of a list can be decoded too. The size
    // limit applies to the decoded bytes, not to the longer base64 text. The isString test is
    // needed because toString() turns a number or a missing value into an empty text, which would
    // decode without an error.
    QByteArray bytesOf(const QJsonValue& v, const QString& key) {
        const auto decoded =
            QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!v.isString() || !decoded || (*decoded).size() > SimulatedRadio::kMaxValueBytes) {
            fail(QStringLiteral("\"%1\" must be at most %2 bytes in base64")
                     .arg(key)
                     .arg(SimulatedRadio::kMaxValueBytes));
            return {};
        }
        return *decoded;
    }
    // Later messages are dropped, so the client hears about the first thing that was wrong. The
    // message must not be empty, because ok() tells failure by its presence.
    void fail(const QString& message) {
        if (error_.isEmpty())
            error_ = message;
    }

private:
    // Held by value, so a Reader can be built from a temporary such as the toObject() of a list
    // entry.
    const QJsonObject args_;
    QString error_;
};

QString base64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// The mutex is kept by reference and must outlive the radio. The callback runs with it held, often
// in the middle of a loop over the maps, so it must not close handles from inside.
SimulatedRadio::SimulatedRadio(std::recursive_mutex& mutex, Emit announce)
    : mutex_(mutex), emit_(std::move(announce)) {}

void SimulatedRadio::setPowered(bool powered) {
    std::lock_guard lock(mutex_);
    // Setting the state it already has sends no events and leaves the links alone.
    if (powered_ == powered)
        return;
    // The new state is stored before the links are cut, because disconnectLocked reads it: with
    // the power off, centrals are told of the lost link but peripherals get no radio.unsubscribed.
    powered_ = powered;
    if (!powered) {
        // The links go with the power; what the peripherals published stays, their advertising stops.
        for (auto& [handle, central] : centrals_) {
            // Loops over a copy, since disconnectLocked erases from the very set being walked.
            for (quint64 peripheral : std::set<quint64>(central.connected))
                disconnectLocked(handle, peripheral, true);
        }
        for (auto& [handle, peripheral] : peripherals_) {
            // Advertising does not resume when the power returns; the program has to ask for it
            // again.
            peripheral.advertising = false;
            peripheral.gatt.forgetAllCentrals();
        }
        pendingWrites_.clear();
    }
    // Only peripheral handles get this event. A central learns of a power loss from
    // radio.disconnected, once for each link it had.
    for (const auto& [handle, peripheral] : peripherals_)
        emit_(QStringLiteral("radio.power"),
              QJsonObject{{"handle", double(handle)}, {"state", powered ? kPoweredOn : kPoweredOff}});
}

bool SimulatedRadio::isPowered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

QJsonObject SimulatedRadio::stateJson() const {
    std::lock_guard lock(mutex_);
    QJsonArray advertising;
    for (const auto& [handle, peripheral] : peripherals_) {
        if (peripheral.advertising)
            advertising.append(peripheral.advertisement.value("localName"));
    }
    return QJsonObject{{"powered", powered_},
                       {"peripherals", int(peripherals_.size())},
                       {"centrals", int(centrals_.size())},
                       {"advertising", advertising}};
}

// Handles are collected first because dropping one erases it from the map being walked. Centrals
// go before peripherals, so the session's own centrals are not sent radio.disconnected for
// peripherals that close along with them.
void SimulatedRadio::closeSession(SessionId session) {
    std::lock_guard lock(mutex_);
    std::vector<quint64> centrals;
    for (const auto& [handle, central] : centrals_) {
        if (central.session == session)
            centrals.push_back(handle);
    }
    for (quint64 handle : centrals)
        dropCentralLocked(handle);
    std::vector<quint64> peripherals;
    for (const auto& [handle, peripheral] : peripherals_) {
        if (peripheral.session == session)
            peripherals.push_back(handle);
    }
    for (quint64 handle : peripherals)
        dropPeripheralLocked(handle);
}

QJsonObject SimulatedRadio::handle(SessionId session, const QString& op, const QJsonObject& args, QString& errorCode,
                                   QString& errorMessage) {
    std::lock_guard lock(mutex_);
    if (op == QLatin1String("peripheral.open") || op == QLatin1String("central.open")) {
        // The limit counts peripherals and centrals of all sessions together.
        if (peripherals_.size() + centrals_.size() >= std::size_t(kMaxHandles)) {
            errorCode = QStringLiteral("refused");
            errorMessage = QStringLiteral("the radio holds too many peripherals and centrals");
            return {};
        }
        // One counter serves both kinds and never goes back, so a handle names one thing for the
        // radio's whole life and clients can filter events by handle alone.
        const quint64 handle = nextHandle_++;
        if (op.startsWith(QLatin1String("peripheral")))
            peripherals_[handle].session = session;
        else
            centrals_[handle].session = session;
        // Opening works with the radio off as well; the returned state tells the program which it
        // is.
        return QJsonObject{{"handle", double(handle)}, {"state", powered_ ? kPoweredOn : kPoweredOff}};
    }
    Reader reader(args);
    // The handle is read before the operation's name is looked at, so an unknown operation without
    // a valid handle is answered with bad_args and not unknown_op.
    const quint64 handle = reader.id(QStringLiteral("handle"));
    if (!reader.ok()) {
        errorCode = QStringLiteral("bad_args");
        errorMessage = reader.error();
        return {};
    }
    if (op.startsWith(QLatin1String("peripheral."))) {
        const auto it = peripherals_.find(handle);
        // A handle of another session gets the same answer as one that does not exist.
        if (it == peripherals_.end() || it->second.session != session) {
            errorCode = QStringLiteral("refused");
            errorMessage = QStringLiteral("no such peripheral of this client");
            return {};
        }
        // "peripheral." is 11 characters long, so "peripheral.advertise" is passed on as
        // "advertise".
        return peripheralOp(handle, op.mid(11), args, errorCode, errorMessage);
    }
    if (op.startsWith(QLatin1String("central."))) {
        const auto it = centrals_.find(handle);
        if (it == centrals_.end() || it->second.session != session) {
            errorCode = QStringLiteral("refused");
            errorMessage = QStringLiteral("no such central of this client");
            return {};
        }
        // "central." is 8 characters long, so "central.read" is passed on as "read".
        return centralOp(handle, op.mid(8), args, errorCode, errorMessage);
    }
    errorCode = QStringLiteral("unknown_op");
    errorMessage = QStringLiteral("unknown operation \"radio.%1\"").arg(op.left(64));
    return {};
}

// One request on an open handle: what it asks, what it acts on, and where a refusal goes.
struct SimulatedRadio::Call {
    // Apart from the handle and the reader, this only refers to the caller's objects, so a Call
    // must not be kept beyond the request it was made for.
    Call(quint64 handle, const QString& op, const QJsonObject& args, QString& errorCode, QString& errorMessage)
        : handle(handle), op(op), args(args), reader(args), errorCode(errorCode), errorMessage(errorMessage) {}

    const quint64 handle; // the peripheral or the central the request is on
    const QString& op;    // its name after "radio.peripheral." or "radio.central."
    const QJsonObject& args;
    Reader reader;
    QString& errorCode;
    QString& errorMessage;
    Central* central = nullptr;       // a central's request: its own central
    Peripheral* peripheral = nullptr; // a peripheral's own, or the one a central's request reaches
    quint64 target = 0;               // the handle of the peripheral a central's request reaches

    // Handlers also report their own checks through reader.fail(), so this one answer covers both
    // those and the reader's.
    QJsonObject bad() {
        errorCode = QStringLiteral("bad_args");
        errorMessage = reader.error();
        return {};
    }
    QJsonObject refused(const QString& why) {
        errorCode = QStringLiteral("refused");
        errorMessage = why;
        return {};
    }
};

// A request by its name; the row without a name ends the table and takes every other request.
struct SimulatedRadio::Route {
    const char* op;
    Reach reach;
    QJsonObject (SimulatedRadio::*handler)(Call&);
};

QJsonObject SimulatedRadio::peripheralOp(quint64 handle, const QString& op, const QJsonObject& args, QString& errorCode,
                                         QString& errorMessage) {
    static constexpr Route routes[] = {
        {"close", Reach::Handle, &SimulatedRadio::closePeripheral},
        {"addService", Reach::Handle, &SimulatedRadio::publishService},
        {"removeServices", Reach::Handle, &SimulatedRadio::removeServices},
        {"advertise", Reach::Handle, &SimulatedRadio::startAdvertising},
        {"stopAdvertising", Reach::Handle, &SimulatedRadio::stopAdvertising},
        {"setValue", Reach::Handle, &SimulatedRadio::storeValue},
        {"notify", Reach::Handle, &SimulatedRadio::notifyCentrals},
        {"answer", Reach::Handle, &SimulatedRadio::answerWrites},
        {nullptr, Reach::Handle, &SimulatedRadio::unknownPeripheralOp},
    };
    Call call(handle, op, args, errorCode, errorMessage);
    // handle() found this entry under the same lock, so at() does not throw. A std::map keeps its
    // elements in place, so the pointer holds until the entry is erased.
    call.peripheral = &peripherals_.at(handle);
    return dispatch(call, routes);
}

QJsonObject SimulatedRadio::centralOp(quint64 handle, const QString& op, const QJsonObject& args, QString& errorCode,
                                      QString& errorMessage) {
    static constexpr Route routes[] = {
        {"close", Reach::Handle, &SimulatedRadio::closeCentral},
        {"scan", Reach::Handle, &SimulatedRadio::scanForPeripherals},
        {"connect", Reach::Peripheral, &SimulatedRadio::connectPeripheral},
        {"disconnect", Reach::Connection, &SimulatedRadio::disconnectPeripheral},
        {"services", Reach::Connection, &SimulatedRadio::listServices},
        {"read", Reach::Connection, &SimulatedRadio::readValue},
        {"write", Reach::Connection, &SimulatedRadio::writeValues},
        {"subscribe", Reach::Connection, &SimulatedRadio::changeSubscription},
        {"unsubscribe", Reach::Connection, &SimulatedRadio::changeSubscription},
        // A request the radio does not know is checked as one on a link first: clients are
        // answered as they always were.
        {nullptr, Reach::Connection, &SimulatedRadio::unknownCentralOp},
    };
    Call call(handle, op, args, errorCode, errorMessage);
    call.central = &centrals_.at(handle);
    return dispatch(call, routes);
}

// The search stops only at a matching name or at the nameless row, so each table must end with
// one.
QJsonObject SimulatedRadio::dispatch(Call& call, const Route* routes) {
    const Route* route = routes;
    while (route->op && call.op != QLatin1String(route->op))
        ++route;
    // The checks run from weakest to strongest: a valid number, an existing peripheral, then a
    // link. "connect" needs only the first two, since it is what makes the link. The peripheral
    // may belong to any session; only the central has to be the caller's own.
    if (route->reach != Reach::Handle) {
        call.target = call.reader.id(QStringLiteral("peripheral"));
        if (!call.reader.ok())
            return call.bad();
        const auto found = peripherals_.find(call.target);
        if (found == peripherals_.end())
            return call.refused(QStringLiteral("no such peripheral"));
        call.peripheral = &found->second;
        // call.central is set here because only the table in centralOp has rows that ask for a
        // connection.
        if (route->reach == Reach::Connection && !call.central->connected.count(call.target))
            return call.refused(QStringLiteral("not connected to that peripheral"));
    }
    return (this->*route->handler)(call);
}

QJsonObject SimulatedRadio::closePeripheral(Call& call) {
    // This destroys what call.peripheral points to, so nothing may use it afterwards.
    dropPeripheralLocked(call.handle);
    return {};
}

QJsonObject SimulatedRadio::publishService(Call& call) {
    // A missing "service" becomes an empty object, which then fails for want of a uuid.
    const QJsonObject service = call.args.value("service").toObject();
    bluetooth::GattService published;
    // The error of this temporary Reader is thrown away; a bad uuid shows as an empty text and is
    // reported by the check below.
    published.uuid = Reader(service).text("uuid");
    published.primary = service.value("primary").toBool(true);
    const QJsonArray characteristics = service.value("characteristics").toArray();
    if (published.uuid.isEmpty() || characteristics.size() > 16)
        call.reader.fail(QStringLiteral("\"service\" must have a uuid and at most 16 characteristics"));
    for (const QJsonValue& c : characteristics) {
        Reader item(c.toObject());
        const QString charUuid = item.text("uuid");
        const int props = item.integer("properties", 0, 255);
        const int permissions = item.integer("permissions", 0, 255);
        if (!item.ok() || charUuid.isEmpty())
            call.reader.fail(QStringLiteral("a characteristic needs a uuid, properties and permissions"));
        published.characteristics.append({charUuid, quint8(props), quint8(permissions)});
    }
    if (!call.reader.ok())
        return call.bad();
    // The service is kept in two forms: the JSON as sent, which listServices hands out, and the
    // parsed one, from which the GattServer answers. Both are set only after the whole description
    // has passed, so a bad characteristic leaves the old service in place.
    call.peripheral->service = service;
    call.peripheral->gatt.publish(published);
    return {};
}

QJsonObject SimulatedRadio::removeServices(Call& call) {
    std::vector<quint64> linked;
    for (const auto& [central, info] : centrals_) {
        if (info.connected.count(call.handle))
            linked.push_back(central);
    }
    // Links are cut while the service is still published, and each central is told. Advertising is
    // left as it was, so centrals can still find the peripheral and connect, and then get an empty
    // list of services.
    for (quint64 central : linked)
        disconnectLocked(central, call.handle, true);
    call.peripheral->service = {};
    call.peripheral->gatt.unpublish();
    return {};
}

QJsonObject SimulatedRadio::startAdvertising(Call& call) {
    const QString localName = call.reader.text("localName");
    if (!call.args.value("serviceUuids").isArray())
        call.reader.fail(QStringLiteral("\"serviceUuids\" must be a list"));
    if (!call.reader.ok())
        return call.bad();
    // The power is checked after the arguments, so a malformed request gets bad_args even while
    // the radio is off.
    if (!powered_)
        return call.refused(QStringLiteral("the radio is off"));
    call.peripheral->advertising = true;
    call.peripheral->advertisement =
        QJsonObject{{"localName", localName}, {"serviceUuids", call.args.value("serviceUuids")}};
    return {};
}

QJsonObject SimulatedRadio::stopAdvertising(Call& call) {
    // Links already made stay up; the peripheral only drops out of scans and refuses new
    // connections.
    call.peripheral->advertising = false;
    return {};
}

// Storing a value sends nothing to subscribers. That takes a separate "notify", which in turn
// leaves the stored value as it is.
QJsonObject SimulatedRadio::storeValue(Call& call) {
    const QString characteristic = call.reader.text("characteristic").toUpper();
    const QByteArray bytes = call.reader.bytes("value");
    const int error = call.reader.integer("error", 0, 255, 0);
    if (!call.reader.ok())
        return call.bad();
    if (!call.peripheral->gatt.setValue(characteristic, bluetooth::AttributeValue{bytes, AttError(error)}))
        return call.refused(QStringLiteral("no such characteristic"));
    return {};
}

QJsonObject SimulatedRadio::notifyCentrals(Call& call) {
    const QString characteristic = call.reader.text("characteristic").toUpper();
    const QByteArray bytes = call.reader.bytes("value");
    std::optional<quint64> only;
    // Left out, "central" means no restriction to one recipient. If the key is there but holds
    // null, the id check fails and the request is bad.
    if (call.args.contains("central"))
        only = call.reader.id("central");
    if (!call.reader.ok())
        return call.bad();
    int sent = 0;
    for (const quint64 central : call.peripheral->gatt.recipients(characteristic, only)) {
        emit_(QStringLiteral("radio.notification"), QJsonObject{{"handle", double(central)},
                                                                {"peripheral", double(call.handle)},
                                                                {"characteristic", characteristic},
                                                                {"value", base64(bytes)}});
        ++sent;
    }
    // Having nobody to notify is no error; the count is then 0.
    return QJsonObject{{"sent", sent}};
}

// Entries stand on their own: one that is malformed or no longer waiting is skipped, the others
// still count, and the request succeeds either way.
QJsonObject SimulatedRadio::answerWrites(Call& call) {
    const QJsonArray answers = call.args.value("answers").toArray();
    for (const QJsonValue& a : answers) {
        Reader answer(a.toObject());
        const quint64 request = answer.id("request");
        const int status = answer.integer("status", 0, 255);
        const auto pending = pendingWrites_.find(request);
        // Comparing the peripheral keeps a program from answering writes that were sent to
        // somebody else's.
        if (!answer.ok() || pending == pendingWrites_.end() || pending->second.peripheral != call.handle)
            continue; // answered already, or its central went away
        emit_(QStringLiteral("radio.writeResult"), QJsonObject{{"handle", double(pending->second.central)},
                                                               {"peripheral", double(call.handle)},
                                                               {"request", double(request)},
                                                               {"status", status}});
        // Erased after the event, which still reads the entry. A second answer with the same
        // number then finds nothing, so each write gets at most one result.
        pendingWrites_.erase(pending);
    }
    return {};
}

QJsonObject SimulatedRadio::unknownPeripheralOp(Call& call) {
    call.errorCode = QStringLiteral("unknown_op");
    call.errorMessage = QStringLiteral("unknown operation \"radio.peripheral.%1\"").arg(call.op.left(64));
    return {};
}

QJsonObject SimulatedRadio::closeCentral(Call& call) {
    dropCentralLocked(call.handle);
    return {};
}

QJsonObject SimulatedRadio::scanForPeripherals(Call&) {
    QJsonArray found;
    // With the radio off the scan succeeds with an empty list, where connecting would be refused.
    if (powered_) {
        for (const auto& [id, peripheral] : peripherals_) {
            if (!peripheral.advertising)
                continue;
            QJsonObject entry = peripheral.advertisement;
            // The handle is added to a copy of the advertisement, under the same key that
            // "connect" expects it back.
            entry.insert("peripheral", double(id));
            found.append(entry);
        }
    }
    return QJsonObject{{"peripherals", found}};
}

QJsonObject SimulatedRadio::connectPeripheral(Call& call) {
    if (!powered_ || !call.peripheral->advertising)
        return call.refused(QStringLiteral("the peripheral is not advertising"));
    // Connecting again to the same peripheral succeeds and changes nothing, as the set holds each
    // handle once. The peripheral's program gets no event for a new link.
    call.central->connected.insert(call.target);
    return {};
}

QJsonObject SimulatedRadio::disconnectPeripheral(Call& call) {
    // The central asked for this itself, so the reply is enough and no radio.disconnected is sent
    // to it.
    disconnectLocked(call.handle, call.target, false);
    return {};
}

QJsonObject SimulatedRadio::listServices(Call& call) {
    const QJsonObject& service = call.peripheral->service;
    return QJsonObject{{"services", service.isEmpty() ? QJsonArray() : QJsonArray{service}}};
}

QJsonObject SimulatedRadio::readValue(Call& call) {
    const QString characteristic = call.reader.text("characteristic").toUpper();
    const int offset = call.reader.integer("offset", 0, 65535);
    const int mtu = call.reader.integer("mtu", kMinMtu, kMaxMtu, kMinMtu);
    if (!call.reader.ok())
        return call.bad();
    // With an MTU of 185 the limit is 184 bytes, so a 300-byte value takes two reads: 184 bytes
    // from offset 0, then 116 from offset 184.
    const GattServer::Read answer = call.peripheral->gatt.read(characteristic, offset, mtu - 1);
    // The peripheral's program is told of the read after it has been answered, also when the
    // status is an error; it has no say in the result.
    emit_(QStringLiteral("radio.readServed"), QJsonObject{{"handle", double(call.target)},
                                                          {"central", double(call.handle)},
                                                          {"characteristic", characteristic},
                                                          {"offset", offset},
                                                          {"length", answer.valueLength},
                                                          {"status", int(answer.status)}});
    // A failed read comes back as a status in a normal reply. The error code is kept for requests
    // the radio itself turns down.
    return QJsonObject{{"status", int(answer.status)}, {"value", base64(answer.chunk)}};
}

QJsonObject SimulatedRadio::writeValues(Call& call) {
    const QJsonArray requests = call.args.value("requests").toArray();
    if (requests.isEmpty() || requests.size() > kMaxBatch)
        call.reader.fail(QStringLiteral("\"requests\" must be a list of 1 to %1 writes").arg(kMaxBatch));
    // Counts the whole batch as if all of it had to wait, before any write is screened. With 250
    // waiting, 6 more are taken, while 7 would make 257 and are refused. The limit is shared by
    // all centrals.
    if (pendingWrites_.size() + std::size_t(requests.size()) > std::size_t(kMaxPendingWrites))
        return call.refused(QStringLiteral("too many writes waiting for an answer"));
    // The radio answers writes to what the peripheral does not have; the rest go to the peripheral
    // as one batch, whose owner answers each as its own rules say (a write to a characteristic
    // that takes none among them).
    std::vector<WriteRequest> batch;
    for (const QJsonValue& r : requests) {
        Reader item(r.toObject());
        const QString characteristic = item.text("characteristic").toUpper();
        const int offset = item.integer("offset", 0, 65535, 0);
        const QByteArray value = item.bytesOf(r.toObject().value("value"), QStringLiteral("value"));
        if (!item.ok())
            call.reader.fail(item.error());
        batch.push_back(WriteRequest{call.handle, characteristic, offset, value});
    }
    // One bad entry fails the whole batch, before any request number is given out or anything
    // reaches the peripheral.
    if (!call.reader.ok())
        return call.bad();
    QJsonArray answers;
    QJsonArray forwarded;
    // The result is matched to the batch by index: an entry with a value is answered right away
    // with that status, and an empty one is forwarded.
    const std::vector<std::optional<AttError>> screened = call.peripheral->gatt.screenWrites(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (screened[i]) {
            answers.append(QJsonObject{{"status", int(*screened[i])}});
            continue;
        }
        const quint64 request = nextRequest_++;
        // Answers keep the order of the requests, so the central can match them by position. If
        // the second of three is screened out, the reply holds a request number, a status and a
        // request number.
        answers.append(QJsonObject{{"request", double(request)}});
        forwarded.append(QJsonObject{{"request", double(request)},
                                     {"characteristic", batch[i].characteristic},
                                     {"offset", batch[i].offset},
                                     {"value", base64(batch[i].value)}});
    }
    // Entries are registered before the event goes out, so an answer finds its write even if it is
    // made from within the callback.
    for (const QJsonValue& f : forwarded)
        pendingWrites_[quint64(f.toObject().value("request").toDouble())] = PendingWrite{call.handle, call.target};
    if (!forwarded.isEmpty())
        emit_(QStringLiteral("radio.writes"),
              QJsonObject{{"handle", double(call.target)}, {"central", double(call.handle)}, {"requests", forwarded}});
    return QJsonObject{{"answers", answers}};
}

// central.subscribe and central.unsubscribe.
QJsonObject SimulatedRadio::changeSubscription(Call& call) {
    const QString characteristic = call.reader.text("characteristic").toUpper();
    if (!call.reader.ok())
        return call.bad();
    // Both routes lead here, and dispatch lets no other names through, so anything but "subscribe"
    // means unsubscribe.
    const bool subscribe = call.op == QLatin1String("subscribe");
    const GattServer::Subscription result = call.peripheral->gatt.subscribe(call.handle, characteristic, subscribe);
    if (result == GattServer::Subscription::Refused)
        return call.refused(QStringLiteral("that characteristic does not notify"));
    // Repeating a subscription or its removal succeeds without an event, so the peripheral's
    // program hears only of real changes.
    if (result == GattServer::Subscription::Unchanged)
        return {};
    emit_(subscribe ? QStringLiteral("radio.subscribed") : QStringLiteral("radio.unsubscribed"),
          QJsonObject{
              {"handle", double(call.target)}, {"central", double(call.handle)}, {"characteristic", characteristic}});
    return {};
}

QJsonObject SimulatedRadio::unknownCentralOp(Call& call) {
    call.errorCode = QStringLiteral("unknown_op");
    call.errorMessage = QStringLiteral("unknown operation \"radio.central.%1\"").arg(call.op.left(64));
    return {};
}

// The caller must hold the mutex. tellCentral is true when the peripheral or the radio ends the
// link, and false when the central asked for it or is going away itself.
void SimulatedRadio::disconnectLocked(quint64 central, quint64 peripheral, bool tellCentral) {
    auto c = centrals_.find(central);
    // Erasing from the set doubles as the test that the link existed, so a second call for the
    // same pair does nothing and sends no events.
    if (c == centrals_.end() || !c->second.connected.erase(peripheral))
        return;
    auto p = peripherals_.find(peripheral);
    if (p != peripherals_.end()) {
        // The central is forgotten whether or not the power is on; only the events depend on it.
        for (const QString& characteristic : p->second.gatt.forgetCentral(central)) {
            if (powered_)
                emit_(QStringLiteral("radio.unsubscribed"), QJsonObject{{"handle", double(peripheral)},
                                                                        {"central", double(central)},
                                                                        {"characteristic", characteristic}});
        }
    }
    // Writes waiting on this link are dropped without a radio.writeResult, and an answer that
    // arrives later is skipped by answerWrites.
    for (auto it = pendingWrites_.begin(); it != pendingWrites_.end();) {
        if (it->second.central == central && it->second.peripheral == peripheral)
            it = pendingWrites_.erase(it);
        else
            ++it;
    }
    if (tellCentral)
        emit_(QStringLiteral("radio.disconnected"),
              QJsonObject{{"handle", double(central)}, {"peripheral", double(peripheral)}});
}

void SimulatedRadio::dropCentralLocked(quint64 handle) {
    const auto it = centrals_.find(handle);
    if (it == centrals_.end())
        return;
    // A copy again, because each call shrinks the original set.
    for (quint64 peripheral : std::set<quint64>(it->second.connected))
        disconnectLocked(handle, peripheral, false);
    // The central must stay in the map until its links are cut: disconnectLocked returns early for
    // an unknown central and would leave its subscriptions and waiting writes behind.
    centrals_.erase(handle);
}

void SimulatedRadio::dropPeripheralLocked(quint64 handle) {
    // Centrals of every session are told. The loop needs no copy, since disconnectLocked changes a
    // central's set but not the map.
    for (auto& [central, info] : centrals_) {
        if (info.connected.count(handle))
            disconnectLocked(central, handle, true);
    }
    // Erased last, because disconnectLocked still needs the peripheral's GattServer to find which
    // subscriptions end.
    peripherals_.erase(handle);
}

} // namespace platform::simmac
