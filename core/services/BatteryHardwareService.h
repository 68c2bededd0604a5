#pragma once

#include "core/contract/BatteryDataSource.h"
#include "platform/clock/Scheduler.h"
#include "platform/power/PowerLayers.h"

#include <QObject>

#include <memory>
#include <optional>

// Reads the Mac's internal battery from the power-source descriptions and the power-source
// registry entry, and hands each reading to one callback on the main queue. It reads when
// monitoring starts, every 10 s, on every power-source change, on system wake and when the
// application becomes active; an unforced reading within 1 s of the previous one is taken at the end
// of that second instead, one for all that ask in it.
// All readings are taken on the serial queue "app.brenmoralix.iokit". Destroying the service
// waits for the reading that runs and drops those still queued; no reading reaches the callback
// afterwards.
class BatteryHardwareService final : public QObject, public BatteryDataSource {
    Q_OBJECT
public:
    static constexpr platform::Duration kPollInterval = std::chrono::seconds(10);
    static constexpr platform::Duration kMinUpdateInterval = std::chrono::seconds(1);

    // Registers for power-source changes at once. Without arguments the simulated Mac's layers
    // are used, and each reading is one request to the machine.
    explicit BatteryHardwareService(std::shared_ptr<platform::power::PowerSources> powerSources = nullptr,
                                    std::shared_ptr<platform::power::BatteryRegistry> registry = nullptr,
                                    std::shared_ptr<platform::power::SystemPower> systemPower = nullptr,
                                    platform::Scheduler& scheduler = platform::Scheduler::shared());
    // Readings taken as one readout each, on `readQueue` ("app.brenmoralix.iokit", a thread of its
    // own, when null), which the service holds alone; `powerSources` only announces changes.
    BatteryHardwareService(std::shared_ptr<platform::power::PowerSources> powerSources,
                           std::shared_ptr<platform::power::BatteryReadouts> readouts,
                           std::shared_ptr<platform::power::SystemPower> systemPower, platform::Scheduler& scheduler,
                           std::shared_ptr<platform::SerialQueue> readQueue);
    ~BatteryHardwareService() override;

    void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) override;
    // Main queue only.
    void observeSystemLoad(std::function<void(std::optional<double>)> onLoad) override;
    // An unforced reading now.
    void update() override;
    void update(bool force);
    // Whether the 10 s poll runs (it does unless told otherwise). Off, readings still come on
    // every power-source change, on wake, on activation and on request: a process whose readings
    // feed only views that are off screen turns it off and misses only the values in between.
    // Turned on while monitoring, it reads at once and polls 10 s from then. Main queue only.
    void setPolling(bool enabled);

    // One reading of the internal battery; nothing when there is no power-source information or
    // no internal battery (a desktop Mac).
    static std::optional<SharedBatteryState> readBattery(const platform::power::BatteryReadout& readout);
    // What the system draws, in watts, where it is measured: the machine's own figure for it, else
    // what the adapter measurably gives less what goes into the battery. Nothing from an adapter's
    // rating, nor on battery power without the machine's figure (the battery's own power is then the
    // load, and the reading has it).
    static std::optional<double> readSystemLoad(const platform::power::BatteryReadout& readout);
    // macOS's health condition of the internal battery ("Check Battery"), read from the internal
    // battery's own entry whatever its place in the list; nothing when it reports none.
    static std::optional<QString> internalBatteryHealthCondition(platform::power::PowerSources& powerSources);

private slots:
    void onApplicationStateChanged(Qt::ApplicationState state);

private:
    struct State;
    // Held alone, and let go first: that waits for the reading it runs and drops the queued ones.
    std::shared_ptr<platform::SerialQueue> readQueue_;
    std::shared_ptr<State> state_;
};
