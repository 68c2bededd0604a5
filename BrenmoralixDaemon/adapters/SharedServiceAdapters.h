/*
 * Thin adapters that let the service use the shared core's readers, history store and notification
 * manager through its own small interfaces. Readings and thermal changes flow from the core into
 * the callback given to startMonitoring, while history samples and notices flow the other way. The
 * readers are held by shared pointer, but the store and the manager by reference, so those two
 * must outlive their adapters.
 */
#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "core/contract/BatteryDataSource.h"
#include "core/services/AnalyticsStore.h"
#include "core/services/NotificationManager.h"
#include "core/services/ThermalMonitorService.h"

#include <memory>

// The shared core's readers, store and notices, seen as the service uses them.

// `afterEachReading`, when given, runs after each reading is handed on: what else is to be looked at
// as often as the battery is (a laptop's thermal zones) is looked at in the same wake-up.
class BatteryServiceReadings final : public BatteryReadings {
public:
    explicit BatteryServiceReadings(std::shared_ptr<BatteryDataSource> reader,
                                    std::function<void()> afterEachReading = {})
        : reader_(std::move(reader)), afterEachReading_(std::move(afterEachReading)) {}
    void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) override {
        if (!afterEachReading_) {
            reader_->startMonitoring(std::move(onUpdate));
            return;
        }
        // The lambda owns its callbacks and does not capture this, so it does not depend on the
        // adapter's lifetime. afterEachReading_ is copied rather than moved, leaving it in place
        // for another call.
        reader_->startMonitoring(
            [onUpdate = std::move(onUpdate), after = afterEachReading_](const SharedBatteryState& reading) {
                // The reading is handed on first, so the follow-up work runs with it already
                // delivered. Both run in the same call, and a slow follow-up holds up the reader.
                onUpdate(reading);
                after();
            });
    }

private:
    std::shared_ptr<BatteryDataSource> reader_;
    std::function<void()> afterEachReading_;
};

class ThermalServiceReadings final : public ThermalReadings {
public:
    explicit ThermalServiceReadings(std::shared_ptr<ThermalMonitorService> monitor) : monitor_(std::move(monitor)) {}
    void startMonitoring(std::function<void(const QString&)> onUpdate) override {
        // The state is turned into its text inside the monitor's own call, so the callback runs on
        // whatever thread the monitor uses.
        monitor_->startMonitoring([onUpdate = std::move(onUpdate)](ThermalMonitorService::ThermalState state) {
            onUpdate(ThermalMonitorService::rawValue(state));
        });
    }

private:
    std::shared_ptr<ThermalMonitorService> monitor_;
};

class AnalyticsStoreHistory final : public BatteryHistory {
public:
    explicit AnalyticsStoreHistory(AnalyticsStore& store) : store_(store) {}
    std::vector<KXHistorySnapshot> getHistory() const override {
        const QList<KXHistorySnapshot> history = store_.getHistory();
        // Copies the samples from Qt's list into a vector in the same order; later changes to the
        // store do not show in it.
        return {history.begin(), history.end()};
    }
    void record(double percentage, const QString& thermalState, bool isCharging, double health,
                double temperature) override {
        store_.record(percentage, thermalState, isCharging, health, temperature);
    }

private:
    AnalyticsStore& store_;
};

// Relays notices to one client connection: the application posts them as the logged-in user.
inline std::shared_ptr<NoticeRelayTarget> relayTo(platform::ipc::ConnectionPtr connection) {
    // Each callback keeps its own copy of the connection pointer, which must not be null, since
    // both use it unchecked.
    return std::make_shared<NoticeRelayTarget>(NoticeRelayTarget{
        .postsNotices = [connection] { return connection->remoteResponds(ClientSelector::sendLocalNotification); },
        .postNotice =
            [connection](const QString& id, const QString& title, const QString& body,
                         const QString& categoryIdentifier, int interruptionLevel) {
                BrenmoralixClientProxy(connection)
                    .sendLocalNotification(id, title, body, categoryIdentifier, interruptionLevel);
            },
    });
}

class NotificationManagerNotices final : public ServiceNotices {
public:
    explicit NotificationManagerNotices(NotificationManager& manager) : manager_(manager) {}
    void setRelayTarget(platform::ipc::ConnectionPtr client) override {
        // A null client must become a null target; wrapping it with relayTo would build callbacks
        // that dereference a null connection.
        manager_.setXpcNotificationTarget(client ? relayTo(std::move(client)) : nullptr);
    }
    void setLowBatteryAlertsEnabled(bool enabled) override { manager_.setLowBatteryAlertsEnabled(enabled); }
    void send(const Notice& notice) override { manager_.send(notice); }

private:
    NotificationManager& manager_;
};
