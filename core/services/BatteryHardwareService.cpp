#include "core/services/BatteryHardwareService.h"

#include "platform/log/Logger.h"
#include "platform/power/MachinePower.h"
#include "platform/power/PropertyValues.h"
#include "platform/text/TextForms.h"

#include <QCoreApplication>
#include <QMetaMethod>

#include <algorithm>
#include <cmath>
#include <mutex>

using namespace platform;
using namespace platform::power;

namespace {

std::optional<double> number(const QVariantMap& map, const QString& key) {
    return numberValue(map.value(key));
}

// A whole number of minutes; a fraction or any other type counts as missing.
qint64 minutes(const QVariantMap& description, const QString& key) {
    const std::optional<double> value = number(description, key);
    if (!value || !std::isfinite(*value) || std::trunc(*value) != *value)
        return -1;
    return qint64(*value);
}

std::optional<QVariantMap> internalBattery(const std::optional<QList<QVariantMap>>& descriptions) {
    if (!descriptions)
        return std::nullopt;
    for (const QVariantMap& description : *descriptions) {
        if (description.value(QStringLiteral("Type")).toString() == QLatin1String("InternalBattery"))
            return description;
    }
    return std::nullopt;
}

std::optional<double> percentageFromRegistry(const std::optional<QVariantMap>& properties) {
    if (!properties)
        return std::nullopt;
    const auto current = number(*properties, QStringLiteral("CurrentCapacity"));
    const auto maximum = number(*properties, QStringLiteral("MaxCapacity"));
    if (!current || !maximum || !(*maximum > 0))
        return std::nullopt;
    return *current / *maximum * 100;
}

// The battery's power in watts, positive while it charges; nothing where it is not measured.
std::optional<double> batteryPowerFromRegistry(const QVariantMap& properties) {
    const std::optional<double> amperage = number(properties, QStringLiteral("Amperage")); // mA
    const std::optional<double> voltage = number(properties, QStringLiteral("Voltage"));   // mV
    if (!amperage || !voltage)
        return std::nullopt;
    return *amperage * *voltage / 1e6;
}

std::pair<double, double> wattsFromRegistry(const std::optional<QVariantMap>& properties) {
    if (!properties)
        return {0, 0};
    const double acWatts =
        number(properties->value(QStringLiteral("AdapterDetails")).toMap(), QStringLiteral("Watts")).value_or(0);
    return {acWatts, std::abs(batteryPowerFromRegistry(*properties).value_or(0))};
}

} // namespace

// What the readings need. The service holds it; its queue's work and the handlers reach it by
// weak reference. It does not hold the queue: a reading that holds the state while it runs then
// never holds the queue, so letting the queue go (first, in the service's destructor) waits for it.
struct BatteryHardwareService::State {
    State(std::shared_ptr<PowerSources> sources, std::shared_ptr<BatteryReadouts> batteryReadouts,
          std::shared_ptr<SystemPower> power, Scheduler& sched, SerialQueue& readQueue)
        : powerSources(std::move(sources)), readouts(std::move(batteryReadouts)), systemPower(std::move(power)),
          scheduler(sched), iokitQueue(readQueue) {}

    const std::shared_ptr<PowerSources> powerSources;
    const std::shared_ptr<BatteryReadouts> readouts;
    const std::shared_ptr<SystemPower> systemPower;
    Scheduler& scheduler;
    // The service's, which outlives every piece of work it runs and lets it go before this state.
    SerialQueue& iokitQueue;
    Logger log{QStringLiteral("BatteryHardware")};

    // Main queue only.
    std::function<void(const SharedBatteryState&)> callback;
    std::function<void(std::optional<double>)> loadCallback;
    bool observingWake = false;
    bool monitoring = false;
    bool pollingEnabled = true;

    // The polling chain: a new generation stops the earlier chain.
    std::mutex pollMutex;
    std::uint64_t pollGeneration = 0;
    WorkItem pendingPoll;

    // iokitQueue only. Monotonic, so a clock change never stalls or floods the readings.
    std::optional<MonotonicTime> lastUpdateTime;
    // iokitQueue only: the reading that an unforced request within the quiet interval waits for.
    WorkItem deferredReading;

    void queueReading(const std::weak_ptr<State>& weak, bool force) {
        iokitQueue.async([weak, force] {
            if (const auto self = weak.lock())
                self->read(weak, force);
        });
    }

    void read(const std::weak_ptr<State>& weak, bool force) {
        const MonotonicTime now = scheduler.monotonicNow();
        if (!force && lastUpdateTime && now - *lastUpdateTime < kMinUpdateInterval) {
            // Too soon after the last reading, which may have been taken before the change this
            // request announces (a plug-in sends the adapter's and the battery's events a few
            // milliseconds apart): read at the end of the quiet interval, once for the whole burst.
            if (deferredReading.isCancelled())
                deferredReading = iokitQueue.asyncAfter(*lastUpdateTime + kMinUpdateInterval - now, [weak] {
                    if (const auto self = weak.lock())
                        self->read(weak, true);
                });
            return;
        }
        // This reading sees whatever a deferred one waited for.
        deferredReading.cancel();
        lastUpdateTime = now;
        const BatteryReadout readout = readouts->copyReadout();
        const std::optional<SharedBatteryState> reading = readBattery(readout);
        if (!reading) {
            log.error(QStringLiteral("fetchCurrentState returned nil — battery data unavailable"));
            return;
        }
        // Every poll, all day: at debug level, or it fills the user's journal.
        log.debug(QStringLiteral("Battery read: %1% charging=%2")
                      .arg(platform::fixedDecimal(reading->percentage, 1))
                      .arg(reading->isCharging ? 1 : 0));
        scheduler.post([weak, reading = *reading, load = readSystemLoad(readout)] {
            const auto self = weak.lock();
            if (self && self->loadCallback)
                self->loadCallback(load);
            if (self && self->callback)
                self->callback(reading);
        });
    }

    void startPolling(const std::weak_ptr<State>& weak) {
        std::lock_guard guard(pollMutex);
        pendingPoll.cancel();
        schedulePoll(weak, ++pollGeneration);
    }

    // With pollMutex held.
    void schedulePoll(const std::weak_ptr<State>& weak, std::uint64_t generation) {
        pendingPoll = iokitQueue.asyncAfter(kPollInterval, [weak, generation] {
            const auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard guard(self->pollMutex);
                if (generation != self->pollGeneration)
                    return;
                self->schedulePoll(weak, generation);
            }
            self->read(weak, false);
        });
    }

    void stopPolling() {
        std::lock_guard guard(pollMutex);
        ++pollGeneration;
        pendingPoll.cancel();
    }
};

namespace {

// The machine's own readout when neither layer is given; the two given layers asked in turn.
std::shared_ptr<BatteryReadouts> readoutsOf(const std::shared_ptr<PowerSources>& powerSources,
                                            std::shared_ptr<BatteryRegistry> registry) {
    if (!powerSources && !registry)
        return std::make_shared<MachineBatteryReadouts>();
    return std::make_shared<SeparateBatteryReadouts>(
        powerSources ? powerSources : std::make_shared<MachinePowerSources>(),
        registry ? std::move(registry) : std::make_shared<MachineBatteryRegistry>());
}

} // namespace

BatteryHardwareService::BatteryHardwareService(std::shared_ptr<PowerSources> powerSources,
                                               std::shared_ptr<BatteryRegistry> registry,
                                               std::shared_ptr<SystemPower> systemPower, Scheduler& scheduler)
    : BatteryHardwareService(powerSources ? powerSources : std::make_shared<MachinePowerSources>(),
                             readoutsOf(powerSources, std::move(registry)), std::move(systemPower), scheduler,
                             nullptr) {}

BatteryHardwareService::BatteryHardwareService(std::shared_ptr<PowerSources> powerSources,
                                               std::shared_ptr<BatteryReadouts> readouts,
                                               std::shared_ptr<SystemPower> systemPower, Scheduler& scheduler,
                                               std::shared_ptr<SerialQueue> readQueue)
    : readQueue_(readQueue ? std::move(readQueue) : scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.iokit"))),
      state_(std::make_shared<State>(std::move(powerSources), std::move(readouts),
                                     systemPower ? std::move(systemPower) : std::make_shared<MachineSystemPower>(),
                                     scheduler, *readQueue_)) {
    std::weak_ptr<State> weak = state_;
    // Without a change source the reader still polls.
    state_->powerSources->setChangeHandler([weak] {
        if (const auto self = weak.lock())
            self->queueReading(weak, false);
    });
}

BatteryHardwareService::~BatteryHardwareService() {
    state_->stopPolling();
    state_->powerSources->setChangeHandler({});
    state_->callback = nullptr;
    state_->loadCallback = nullptr;
    // The queue goes first, and this service holds it alone: the reading it runs ends while the
    // state and what it reads through still exist, and the readings still queued never run. What
    // the running one hands to the main queue finds the state gone, as does every handler.
    readQueue_.reset();
    state_.reset();
}

void BatteryHardwareService::startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) {
    State& state = *state_;
    std::weak_ptr<State> weak = state_;
    state.callback = std::move(onUpdate);
    state.monitoring = true;

    state.queueReading(weak, true);
    if (state.pollingEnabled)
        state.startPolling(weak);

    // Wake: registered once; a second start keeps the one registration.
    if (!state.observingWake) {
        state.observingWake =
            state.systemPower->registerForSystemPower([weak](std::uint32_t message, std::int64_t argument) {
                const auto self = weak.lock();
                if (!self)
                    return;
                if (message == kMessageCanSystemSleep || message == kMessageSystemWillSleep) {
                    // The reader has nothing to finish before sleep; never keep the machine waiting.
                    self->systemPower->allowPowerChange(argument);
                } else if (message == kMessageSystemHasPoweredOn) {
                    self->log.info(QStringLiteral("System woke — forcing battery refresh"));
                    self->queueReading(weak, true);
                }
            });
    }

    // Activation exists only where there is an application with a user interface.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const int index = app->metaObject()->indexOfSignal("applicationStateChanged(Qt::ApplicationState)");
        if (index >= 0) {
            const QMetaMethod slot =
                metaObject()->method(metaObject()->indexOfSlot("onApplicationStateChanged(Qt::ApplicationState)"));
            connect(app, app->metaObject()->method(index), this, slot, Qt::UniqueConnection);
        }
    }

    state.log.info(QStringLiteral("Battery polling started (10s) + wake/active refresh hooks"));
}

void BatteryHardwareService::observeSystemLoad(std::function<void(std::optional<double>)> onLoad) {
    Q_ASSERT(state_->scheduler.isMainQueue());
    state_->loadCallback = std::move(onLoad);
}

void BatteryHardwareService::update() {
    update(false);
}

void BatteryHardwareService::update(bool force) {
    state_->queueReading(state_, force);
}

void BatteryHardwareService::setPolling(bool enabled) {
    State& state = *state_;
    Q_ASSERT(state.scheduler.isMainQueue());
    if (enabled == state.pollingEnabled)
        return;
    state.pollingEnabled = enabled;
    if (!state.monitoring)
        return;
    if (!enabled) {
        state.stopPolling();
        return;
    }
    // What shows the readings again gets a fresh one, not one up to 10 s old.
    state.queueReading(state_, false);
    state.startPolling(state_);
}

void BatteryHardwareService::onApplicationStateChanged(Qt::ApplicationState applicationState) {
    if (applicationState == Qt::ApplicationActive)
        state_->queueReading(state_, true);
}

std::optional<SharedBatteryState> BatteryHardwareService::readBattery(const BatteryReadout& readout) {
    const std::optional<QVariantMap> battery = internalBattery(readout.descriptions);
    if (!battery)
        return std::nullopt;
    const std::optional<QVariantMap>& properties = readout.registryProperties;

    SharedBatteryState reading;
    if (const auto fromRegistry = percentageFromRegistry(properties)) {
        reading.percentage = *fromRegistry;
    } else {
        // A battery that reports its charge nowhere has no reading: 0 % made up would count as empty.
        const std::optional<double> current = number(*battery, QStringLiteral("Current Capacity"));
        if (!current)
            return std::nullopt;
        const std::optional<double> maximum = number(*battery, QStringLiteral("Max Capacity"));
        reading.percentage = maximum && *maximum > 0 ? *current / *maximum * 100 : *current;
    }
    reading.isCharging = battery->value(QStringLiteral("Is Charging")).toBool();
    reading.powerSource = battery->value(QStringLiteral("Power Source State")).toString() == QLatin1String("AC Power")
                              ? QStringLiteral("AC")
                              : QStringLiteral("Battery");
    reading.timeToFull = minutes(*battery, QStringLiteral("Time to Full Charge"));
    reading.timeToEmpty = minutes(*battery, QStringLiteral("Time to Empty"));
    const auto [acWatts, batteryWatts] = wattsFromRegistry(properties);
    reading.acWatts = acWatts;
    reading.batteryWatts = batteryWatts;
    if (properties) {
        if (const std::optional<double> cycles = number(*properties, QStringLiteral("CycleCount"));
            cycles && *cycles >= 0)
            reading.cycleCount = static_cast<qint64>(*cycles);
    }
    return reading;
}

std::optional<double> BatteryHardwareService::readSystemLoad(const BatteryReadout& readout) {
    if (!readout.registryProperties)
        return std::nullopt;
    const QVariantMap& properties = *readout.registryProperties;
    const QVariantMap telemetry = properties.value(QStringLiteral("PowerTelemetryData")).toMap(); // mW
    if (const std::optional<double> load = number(telemetry, QStringLiteral("SystemLoad")))
        return std::max(*load / 1000.0, 0.0);
    const std::optional<double> powerIn = number(telemetry, QStringLiteral("SystemPowerIn"));
    const std::optional<double> intoBattery = batteryPowerFromRegistry(properties);
    if (!powerIn || !intoBattery)
        return std::nullopt;
    // A battery that gives power adds to what comes in.
    return std::max(*powerIn / 1000.0 - *intoBattery, 0.0);
}

std::optional<QString> BatteryHardwareService::internalBatteryHealthCondition(PowerSources& powerSources) {
    const std::optional<QVariantMap> battery = internalBattery(powerSources.copyDescriptions());
    if (!battery)
        return std::nullopt;
    const QVariant condition = battery->value(QStringLiteral("BatteryHealthCondition"));
    if (condition.typeId() != QMetaType::QString)
        return std::nullopt;
    return condition.toString();
}
