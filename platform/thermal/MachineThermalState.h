#pragma once

#include "platform/simmac/MachineChannel.h"
#include "platform/thermal/ThermalState.h"

#include <memory>

namespace platform::thermal {

// The simulated Mac's thermal state. An unreachable machine reads as nominal.
class MachineThermalState final : public ThermalStateSource {
public:
    explicit MachineThermalState(std::shared_ptr<simmac::MachineChannel> channel = simmac::MachineChannel::shared());
    ~MachineThermalState() override;
    int currentState() override;
    void setChangeHandler(std::function<void(int state)> handler) override;

private:
    std::shared_ptr<simmac::MachineChannel> channel_;
    int token_ = 0;
};

} // namespace platform::thermal
