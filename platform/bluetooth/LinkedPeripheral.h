#pragma once

#include "platform/bluetooth/GattPeripheral.h"
#include "platform/bluetooth/GattServer.h"

#include <memory>

namespace platform::bluetooth {

// What a controller's stack carries for a peripheral: bytes and the events of the air, no decision.
// Its calls may come from any thread; the events may be told from any thread.
class GattLink {
public:
    // What the air tells. A request number is the stack's own; its answer names it again.
    class Events {
    public:
        virtual ~Events() = default;
        virtual void linkStateChanged(RadioState state) = 0;
        virtual void readRequested(quint64 request, CentralId central, const QString& characteristic, int offset,
                                   int maxChunk) = 0;
        // One batch as the central sent it (a single write, or the prepared ones it executes).
        virtual void writesRequested(quint64 request, const std::vector<WriteRequest>& batch) = 0;
        virtual void subscriptionWritten(CentralId central, const QString& characteristic, bool on) = 0;
        // The central's link went; the stack never uses its id again.
        virtual void centralGone(CentralId central) = 0;
    };

    virtual ~GattLink() = default;
    // Called once, before anything else.
    virtual void start(std::shared_ptr<Events> events) = 0;
    virtual void publish(const GattService& service) = 0;
    virtual void unpublish() = 0;
    virtual void advertise(const Advertisement& advertisement) = 0;
    virtual void stopAdvertising() = 0;
    virtual void answerRead(quint64 request, AttError status, const QByteArray& chunk) = 0;
    virtual void answerWrites(quint64 request, const std::vector<AttError>& answers) = 0;
    // One notification to one central; false when it could not be queued.
    virtual bool sendNotification(CentralId central, const QString& characteristic, const QByteArray& value) = 0;
    // For a stack that answers reads itself from a value it stores: what it is to serve. A stack
    // that asks for every read ignores it.
    virtual void serveValue(const QString& characteristic, const AttributeValue& value) = 0;
};

// A peripheral on a controller whose stack carries bytes: every decision (what a read gets, which
// centrals hear a notification, the answers to a batch, whose subscriptions go with a link) is its
// GattServer's, as on the simulated Mac's radio. The server belongs to the owner's queue: the
// link's events hop onto it.
class LinkedPeripheral final : public GattPeripheral {
public:
    LinkedPeripheral(std::unique_ptr<GattLink> link, std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate);
    ~LinkedPeripheral() override;

    RadioState state() const override;
    void removeAllServices() override;
    void addService(const GattService& service) override;
    void startAdvertising(const Advertisement& advertisement) override;
    void stopAdvertising() override;
    void setValue(const QString& characteristic, const AttributeValue& value) override;
    bool notify(const QString& characteristic, const QByteArray& value, std::optional<CentralId> only) override;

private:
    class Events;

    // On the queue: the link's events, decided.
    void linkStateChanged(RadioState state);
    void readRequested(quint64 request, CentralId central, const QString& characteristic, int offset, int maxChunk);
    void writesRequested(quint64 request, const std::vector<WriteRequest>& batch);
    void subscriptionWritten(CentralId central, const QString& characteristic, bool on);
    void centralGone(CentralId central);

    std::shared_ptr<SerialQueue> queue_;
    PeripheralDelegate& delegate_;
    // What the link tells; it reaches this peripheral on its queue while the peripheral lives.
    std::shared_ptr<Events> events_;
    std::unique_ptr<GattLink> link_;
    // The queue's.
    GattServer gatt_;
};

} // namespace platform::bluetooth
