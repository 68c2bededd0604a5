/*
 * Joins a link that carries bytes to a GattServer that decides and a delegate that owns the
 * service. Link events may arrive on another thread; Events copies each onto the serial queue,
 * where the peripheral consults gatt_, answers the link where an answer is due and tells the
 * delegate. Owner calls that change the service or its values go to gatt_ first and then to the
 * link. gatt_ has no lock, so the owner must make its calls on that same queue.
 */
#include "platform/bluetooth/LinkedPeripheral.h"

#include <atomic>
#include <mutex>

namespace platform::bluetooth {

// Hands each event of the link over to the peripheral's queue, and forgets the peripheral when it
// goes: the link may outlive it for a moment on another thread.
class LinkedPeripheral::Events final : public GattLink::Events, public std::enable_shared_from_this<Events> {
public:
    explicit Events(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    // Waits for an event in progress, as post() holds the same mutex while its work runs. Once
    // attach(nullptr) returns, no event touches the peripheral. The mutex is not recursive, so the
    // peripheral must not be destroyed from inside a delegate call that an event makes.
    void attach(LinkedPeripheral* peripheral) {
        std::lock_guard lock(mutex_);
        peripheral_ = peripheral;
    }
    RadioState state() const { return state_.load(); }

    void linkStateChanged(RadioState state) override {
        // Stored at once, ahead of the queued event, so state() may already show a value the
        // delegate has yet to hear.
        state_.store(state);
        post([state](LinkedPeripheral& p) { p.linkStateChanged(state); });
    }
    void readRequested(quint64 request, CentralId central, const QString& characteristic, int offset,
                       int maxChunk) override {
        post([=](LinkedPeripheral& p) { p.readRequested(request, central, characteristic, offset, maxChunk); });
    }
    void writesRequested(quint64 request, const std::vector<WriteRequest>& batch) override {
        post([request, batch](LinkedPeripheral& p) { p.writesRequested(request, batch); });
    }
    void subscriptionWritten(CentralId central, const QString& characteristic, bool on) override {
        post([=](LinkedPeripheral& p) { p.subscriptionWritten(central, characteristic, on); });
    }
    void centralGone(CentralId central) override {
        post([central](LinkedPeripheral& p) { p.centralGone(central); });
    }

private:
    void post(std::function<void(LinkedPeripheral&)> work) {
        // The weak pointer keeps waiting work from prolonging the life of Events; work that finds
        // it gone is dropped.
        queue_->async([self = weak_from_this(), work = std::move(work)] {
            const std::shared_ptr<Events> events = self.lock();
            if (!events)
                return;
            std::lock_guard lock(events->mutex_);
            if (events->peripheral_)
                work(*events->peripheral_);
        });
    }
    std::shared_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    LinkedPeripheral* peripheral_ = nullptr;
    std::atomic<RadioState> state_{RadioState::Unknown};
};

LinkedPeripheral::LinkedPeripheral(std::unique_ptr<GattLink> link, std::shared_ptr<SerialQueue> queue,
                                   PeripheralDelegate& delegate)
    : queue_(std::move(queue)), delegate_(delegate), events_(std::make_shared<Events>(queue_)), link_(std::move(link)) {
    // Attached before the link starts, or an early event could find no peripheral and be lost.
    events_->attach(this);
    link_->start(events_);
}

LinkedPeripheral::~LinkedPeripheral() {
    // Detached before the link is torn down, so events told during the teardown are dropped
    // instead of reaching a half-destroyed object.
    events_->attach(nullptr);
    link_.reset();
}

RadioState LinkedPeripheral::state() const {
    return events_->state();
}

void LinkedPeripheral::removeAllServices() {
    // The centrals' subscriptions go with the service, each told as the link drops it.
    gatt_.unpublish();
    link_->unpublish();
}

void LinkedPeripheral::addService(const GattService& service) {
    gatt_.publish(service);
    link_->publish(service);
}

void LinkedPeripheral::startAdvertising(const Advertisement& advertisement) {
    if (state() == RadioState::PoweredOn)
        link_->advertise(advertisement);
}

void LinkedPeripheral::stopAdvertising() {
    link_->stopAdvertising();
}

void LinkedPeripheral::setValue(const QString& characteristic, const AttributeValue& value) {
    // A value for a characteristic that is not published goes nowhere, so addService() has to come
    // first.
    if (gatt_.setValue(characteristic, value))
        link_->serveValue(characteristic, value);
}

bool LinkedPeripheral::notify(const QString& characteristic, const QByteArray& value, std::optional<CentralId> only) {
    bool sent = false;
    // The send stands left of ||: on the right, the first success would short-circuit the rest and
    // leave later subscribers without the notification.
    for (const CentralId central : gatt_.recipients(characteristic, only))
        sent = link_->sendNotification(central, characteristic, value) || sent;
    return sent;
}

void LinkedPeripheral::linkStateChanged(RadioState state) {
    // The links go with the power, and with them every subscription.
    if (state != RadioState::PoweredOn)
        gatt_.forgetAllCentrals();
    delegate_.radioStateChanged(state);
}

void LinkedPeripheral::readRequested(quint64 request, CentralId central, const QString& characteristic, int offset,
                                     int maxChunk) {
    const GattServer::Read answer = gatt_.read(characteristic, offset, maxChunk);
    link_->answerRead(request, answer.status, answer.chunk);
    delegate_.readServed(central, characteristic, offset, answer.valueLength, answer.status);
}

void LinkedPeripheral::writesRequested(quint64 request, const std::vector<WriteRequest>& batch) {
    const std::vector<std::optional<AttError>> screened = gatt_.screenWrites(batch);
    std::vector<WriteRequest> forwarded;
    // Keeps the batch's order, which mergeAnswers relies on to put each owner's answer back in its
    // place. With nothing to forward, the delegate is not called.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!screened[i])
            forwarded.push_back(batch[i]);
    }
    const std::vector<AttError> owners =
        forwarded.empty() ? std::vector<AttError>() : delegate_.writesReceived(forwarded);
    link_->answerWrites(request, GattServer::mergeAnswers(screened, owners));
}

void LinkedPeripheral::subscriptionWritten(CentralId central, const QString& characteristic, bool on) {
    if (gatt_.subscribe(central, characteristic, on) != GattServer::Subscription::Changed)
        return;
    if (on)
        delegate_.centralSubscribed(central, characteristic);
    else
        delegate_.centralUnsubscribed(central, characteristic);
}

void LinkedPeripheral::centralGone(CentralId central) {
    // These UUIDs are the server's upper-case keys, while subscriptionWritten passes on the link's
    // own spelling.
    for (const QString& characteristic : gatt_.forgetCentral(central))
        delegate_.centralUnsubscribed(central, characteristic);
}

} // namespace platform::bluetooth
