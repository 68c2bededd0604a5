#pragma once

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "core/contract/BrenmoralixProtocol.h"

#include <cstdint>
#include <functional>
#include <optional>

// What the components that own a mode (macOS's limit and precision hold, discharge and sailing,
// calibration, adaptive mode, the enforcement tick, travel automation) may ask of the charge
// control. They are built before it, so they are given this face of it; the charge control itself
// answers every call. Main queue only.
class ChargeRequests {
public:
    virtual ~ChargeRequests() = default;

    // Decides afresh whether the battery may charge (one tier pass).
    virtual void applyThresholdLogic() = 0;
    // Allows or inhibits charging through the SMC, behind the safety gate.
    virtual void performHardwareActuation(bool shouldCharge) = 0;
    // Brings the SMC's charge limit (and CHLS) into line with the limit in force.
    virtual void syncBCLMToHardware() = 0;
    // Whether macOS's optimized charging and hardware mode must be off for the limit to hold.
    virtual bool needsHardwareOverrideDisabled() const = 0;
    // Rebuilds the state record without a new reading, decides and pushes it to every client.
    virtual void rebuildRecord() = 0;
    // Pushes the record as it stands to every client.
    virtual void publishRecord() = 0;
    // Copies the calibration and travel automation settings into the record (no push).
    virtual void showAutomationSettings() = 0;
    virtual const KXBatteryState& record() const = 0;
    // The modes that make the charging strategy and the effective hardware limit.
    virtual ChargeModes chargeModes() const = 0;
    // Writes macOS's firmware limit key (CHLS) now, on the SMC queue like every other write, so it
    // never interleaves with an actuation's keys. `done` runs on the main queue with the failure's
    // description, or nothing on success.
    virtual void writeFirmwareLimit(std::uint8_t value, std::function<void(std::optional<QString>)> done) = 0;
};
