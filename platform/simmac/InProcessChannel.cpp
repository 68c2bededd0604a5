/*
 * Passes calls directly to the machine's service under this channel's session, while events take a
 * detour through the scheduler before reaching the handlers.
 */
#include "platform/simmac/InProcessChannel.h"

namespace platform::simmac {

InProcessChannel::InProcessChannel(SimulatedMac& mac, Scheduler& scheduler, ClientInfo client)
    : mac_(mac), service_(mac), session_(mac.openSession(client)), handlers_(std::make_shared<EventHandlerSet>()) {
    // A posted event can outlive the channel, so it holds only a weak pointer and does nothing
    // once the handlers are gone.
    std::weak_ptr<EventHandlerSet> weak = handlers_;
    listener_ = mac_.addListener([weak, &scheduler](const MachineEvent& event) {
        scheduler.post([weak, event] {
            if (auto handlers = weak.lock())
                handlers->deliver(event);
        });
    });
}

InProcessChannel::~InProcessChannel() {
    // Removing the listener first stops new events from being posted while the session closes.
    mac_.removeListener(listener_);
    mac_.closeSession(session_);
}

MachineReply InProcessChannel::call(const QString& op, const QJsonObject& args) {
    return MachineReply::fromAnswer(service_.handle(session_, QJsonObject{{"op", op}, {"args", args}}));
}

int InProcessChannel::addEventHandler(EventHandler handler) {
    const int token = handlers_->add(std::move(handler));
    return token;
}

void InProcessChannel::removeEventHandler(int token) {
    handlers_->remove(token);
}

} // namespace platform::simmac
