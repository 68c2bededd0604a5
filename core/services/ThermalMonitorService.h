#pragma once

#include "platform/thermal/MachineThermalState.h"
#include "platform/thermal/ThermalState.h"

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

// Follows the thermal state the system reports for the process and hands each report to one
// callback. Every notification is reported, also when the state did not change.
class ThermalMonitorService {
public:
    enum class ThermalState { nominal, fair, serious, critical };

    static constexpr std::array<ThermalState, 4> allCases{ThermalState::nominal, ThermalState::fair,
                                                          ThermalState::serious, ThermalState::critical};

    // "Nominal", "Fair", "Serious", "Critical": the names used in records, history and payloads.
    static QString rawValue(ThermalState state);
    // Exact, case-sensitive match of one of the four names; nothing otherwise.
    static std::optional<ThermalState> thermalStateFromRawValue(const QString& name);
    // The platform's thermal-state number; numbers outside the four states count as nominal.
    static ThermalState fromPlatformState(int state);
    // The name of the colour shown for the state ("blue", "green", "orange", "red").
    static QString color(ThermalState state);

    using Callback = std::function<void(ThermalState)>;

    // Starts observing the system's thermal-state notifications at once.
    explicit ThermalMonitorService(std::shared_ptr<platform::thermal::ThermalStateSource> source =
                                       std::make_shared<platform::thermal::MachineThermalState>());
    ~ThermalMonitorService();
    ThermalMonitorService(const ThermalMonitorService&) = delete;
    ThermalMonitorService& operator=(const ThermalMonitorService&) = delete;

    // Replaces the callback and reports the current state to it at once, on the caller's thread.
    void startMonitoring(Callback onUpdate);
    // Reports the current state now.
    void update();

private:
    void report(int platformState);

    std::shared_ptr<platform::thermal::ThermalStateSource> source_;
    Callback callback_;
};
