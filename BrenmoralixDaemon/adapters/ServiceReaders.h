#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationPhase.h"
#include "core/contract/SharedBatteryState.h"
#include "core/services/Notice.h"
#include "platform/ipc/Connection.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// What the service takes from the shared readers, stores and notices, seen through the few calls
// it makes of them.

// Battery readings: one at start, then on the reader's poll and on every power-source change,
// delivered on the main queue.
class BatteryReadings {
public:
    virtual ~BatteryReadings() = default;
    // The idle form delivers nothing.
    virtual void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) { (void)onUpdate; }
};

// The machine's thermal state as its text ("Nominal", "Fair", "Serious", "Critical"): the current
// one at once, then each change, on any thread.
class ThermalReadings {
public:
    virtual ~ThermalReadings() = default;
    // The idle form delivers nothing.
    virtual void startMonitoring(std::function<void(const QString& thermalState)> onUpdate) { (void)onUpdate; }
};

// The service's battery history, oldest first.
class BatteryHistory {
public:
    virtual ~BatteryHistory() = default;
    virtual std::vector<KXHistorySnapshot> getHistory() const { return {}; }
    // Adds one sample (health and temperature 0 when unknown).
    virtual void record(double percentage, const QString& thermalState, bool isCharging, double health,
                        double temperature) {
        (void)percentage;
        (void)thermalState;
        (void)isCharging;
        (void)health;
        (void)temperature;
    }
};

// Notices the service raises (core/services/Notice.h). While a client is connected they are relayed
// to the most recently connected one, which posts them as the logged-in user.
class ServiceNotices {
public:
    virtual ~ServiceNotices() = default;
    // The client connection notices go to; null when no client is connected.
    virtual void setRelayTarget(platform::ipc::ConnectionPtr client) { (void)client; }
    virtual void setLowBatteryAlertsEnabled(bool enabled) { (void)enabled; }
    virtual void send(const Notice& notice) { (void)notice; }
};
