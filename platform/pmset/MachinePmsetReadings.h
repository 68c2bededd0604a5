#pragma once

#include "platform/machine/MachineChannel.h"
#include "platform/pmset/PmsetReadings.h"

#include <memory>

namespace platform::pmset {

// The simulated Mac's power-management layer asked directly: each reading is one short request
// over the machine channel, taken on the calling queue.
class MachinePmsetReadings final : public PmsetReadings {
public:
    explicit MachinePmsetReadings(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());

    std::optional<QString> customSettings() override;
    std::optional<QString> chargeLimitSettings() override;
    void assertionListing(Scheduler& scheduler, std::function<void(std::optional<QString>)> done) override;

private:
    std::optional<QString> read(const QString& what);

    std::shared_ptr<machine::MachineChannel> channel_;
};

// The simulated Mac's power-management layer and user preferences, changed directly: one short
// request over the machine channel each.
class MachineToolLayer final : public ToolLayer {
public:
    explicit MachineToolLayer(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());

    ProcessResult pmset(const QStringList& arguments) override;
    ProcessResult defaults(const QString& user, const QStringList& arguments) override;

private:
    ProcessResult run(QJsonObject request);

    std::shared_ptr<machine::MachineChannel> channel_;
};

} // namespace platform::pmset
