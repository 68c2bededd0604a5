#pragma once

#include "platform/machine/MachineChannel.h"
#include "platform/smc/SmcUserClient.h"

#include <atomic>
#include <memory>

namespace platform::smc {

// The SMC user client of the simulated Mac. A machine that cannot be reached looks like a Mac
// without an SMC service at open, and answers kIOReturnNoDevice to calls.
class MachineSmcClient final : public UserClient {
public:
    explicit MachineSmcClient(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    ~MachineSmcClient() override = default;

    IOReturn open() override;
    void close() override;
    bool isOpen() const override;
    IOReturn keyInfo(std::uint32_t key, KeyInfo& info) override;
    IOReturn readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) override;
    IOReturn writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
    std::atomic<bool> open_{false};
};

} // namespace platform::smc
