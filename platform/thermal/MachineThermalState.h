#pragma once

#include "platform/machine/MachineChannel.h"
#include "platform/thermal/ThermalState.h"

#include <memory>

namespace platform::thermal {

// The simulated Mac's thermal state. An unreachable machine reads as nominal.
class MachineThermalState final : public ThermalStateSource {
public:
    explicit MachineThermalState(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    ~MachineThermalState() override;
    int currentState() override;
    void setChangeHandler(std::function<void(int state)> handler) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
    int token_ = 0;
};

} // namespace platform::thermal
