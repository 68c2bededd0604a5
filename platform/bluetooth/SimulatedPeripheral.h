#pragma once

#include "platform/bluetooth/GattPeripheral.h"
#include "platform/machine/MachineChannel.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::bluetooth {

// A peripheral on the simulated Mac's radio, over the machine's channel. A machine that cannot be
// reached reports the radio as unsupported and publishes nothing.
class SimulatedPeripheral final : public GattPeripheral {
public:
    SimulatedPeripheral(std::shared_ptr<machine::MachineChannel> channel, std::shared_ptr<SerialQueue> queue,
                        PeripheralDelegate& delegate);
    ~SimulatedPeripheral() override;

    RadioState state() const override { return state_->load(); }
    void removeAllServices() override;
    void addService(const GattService& service) override;
    void startAdvertising(const Advertisement& advertisement) override;
    void stopAdvertising() override;
    void setValue(const QString& characteristic, const AttributeValue& value) override;
    bool notify(const QString& characteristic, const QByteArray& value, std::optional<CentralId> only) override;

private:
    // What posted work reaches; cleared when the peripheral goes, so late events do nothing.
    struct Link {
        std::mutex mutex;
        PeripheralDelegate* delegate = nullptr;
    };

    void onEvent(const machine::MachineEvent& event);
    machine::MachineReply call(const QString& op, QJsonObject args);

    std::shared_ptr<machine::MachineChannel> channel_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>();
    std::shared_ptr<std::atomic<RadioState>> state_ = std::make_shared<std::atomic<RadioState>>(RadioState::Unknown);
    double handle_ = 0;
    int eventToken_ = 0;
};

} // namespace platform::bluetooth
