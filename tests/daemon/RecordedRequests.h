#pragma once

#include "BrenmoralixDaemon/control/ChargeRequests.h"

#include <QStringList>

// The charge control as the modes' owner sees it: a record whose percentage the test sets, and the
// requests it was sent.
class RecordedRequests final : public ChargeRequests {
public:
    KXBatteryState state;
    QStringList calls;

    void applyThresholdLogic() override { calls << QStringLiteral("pass"); }
    void performHardwareActuation(bool shouldCharge) override {
        calls << (shouldCharge ? QStringLiteral("charge on") : QStringLiteral("charge off"));
    }
    void syncBCLMToHardware() override { calls << QStringLiteral("sync"); }
    bool needsHardwareOverrideDisabled() const override { return false; }
    void rebuildRecord() override { calls << QStringLiteral("rebuild"); }
    void publishRecord() override { calls << QStringLiteral("publish"); }
    void showAutomationSettings() override {}
    const KXBatteryState& record() const override { return state; }
    ChargeModes chargeModes() const override { return {}; }
    void writeFirmwareLimit(std::uint8_t, std::function<void(std::optional<QString>)> done) override {
        done(std::nullopt);
    }
};
