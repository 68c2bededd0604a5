/*
 * Asks the machine channel for the thermal state on each call and turns its "thermalState" events
 * into handler calls, with token_ standing for the one event handler registered at a time.
 */
#include "platform/thermal/MachineThermalState.h"

namespace platform::thermal {

MachineThermalState::MachineThermalState(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

MachineThermalState::~MachineThermalState() {
    if (token_)
        channel_->removeEventHandler(token_);
}

int MachineThermalState::currentState() {
    const machine::MachineReply reply = channel_->call(QStringLiteral("thermal.state"));
    return reply.ok ? reply.result.value(QStringLiteral("state")).toInt() : kThermalNominal;
}

void MachineThermalState::setChangeHandler(std::function<void(int state)> handler) {
    if (token_)
        channel_->removeEventHandler(token_);
    // Zero stands for no registration, so after an empty handler the destructor has nothing left
    // to remove.
    token_ = 0;
    if (!handler)
        return;
    token_ = channel_->addEventHandler([handler = std::move(handler)](const machine::MachineEvent& event) {
        if (event.name == QLatin1String("thermalState"))
            handler(event.body.value(QStringLiteral("state")).toInt());
    });
}

} // namespace platform::thermal
