#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/machine/MachineChannel.h"
#include "platform/simmac/MachineService.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform::simmac {

// A channel straight into a machine in the same process: the same requests as over the socket,
// answered at once; events are posted to the scheduler's main queue, so under the manual clock
// they arrive when the test runs due work. One channel is one client session (its assertions and
// sleep registration end with it). The machine must outlive its channels.
class InProcessChannel final : public MachineChannel {
public:
    explicit InProcessChannel(SimulatedMac& mac, Scheduler& scheduler = Scheduler::shared(),
                              ClientInfo client = currentProcessInfo());
    ~InProcessChannel() override;

    MachineReply call(const QString& op, const QJsonObject& args = {}) override;
    int addEventHandler(EventHandler handler) override;
    void removeEventHandler(int token) override;

private:
    SimulatedMac& mac_;
    MachineService service_;
    SimulatedMac::SessionId session_;
    std::shared_ptr<EventHandlerSet> handlers_;
    int listener_ = 0;
};

} // namespace platform::simmac
