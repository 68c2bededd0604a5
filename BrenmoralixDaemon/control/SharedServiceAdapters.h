/*
 * Each adapter implements one of the service's interfaces by forwarding to a core object,
 * converting only where the two sides' types differ. Readings flow outward through callbacks
 * handed to startMonitoring, while history samples and notices flow inward to the store and the
 * manager. The two reading adapters share ownership of their source; the history and notice
 * adapters only borrow theirs, so the store and the manager must outlive them.
 */
#pragma once

#include "BrenmoralixDaemon/control/ServiceReaders.h"
#include "core/contract/BatteryDataSource.h"
#include "core/services/AnalyticsStore.h"
#include "core/services/NotificationManager.h"
#include "core/services/ThermalMonitorService.h"

#include <memory>

// The shared core's readers, store and notices, seen as the service uses them.

class BatteryServiceReadings final : public BatteryReadings {
public:
    explicit BatteryServiceReadings(std::shared_ptr<BatteryDataSource> reader) : reader_(std::move(reader)) {}
    void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) override {
        reader_->startMonitoring(std::move(onUpdate));
    }

private:
    std::shared_ptr<BatteryDataSource> reader_;
};

class ThermalServiceReadings final : public ThermalReadings {
public:
    explicit ThermalServiceReadings(std::shared_ptr<ThermalMonitorService> monitor) : monitor_(std::move(monitor)) {}
    void startMonitoring(std::function<void(const QString&)> onUpdate) override {
        // The callback is moved into the closure, which captures nothing of this adapter, and gets
        // the state as its rawValue text instead of the core's enum.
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
        // Held as const so that begin() and end() do not detach, which would deep-copy a list
        // still sharing its data with the store.
        const QList<KXHistorySnapshot> history = store_.getHistory();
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
    // Both closures keep their own copy of the connection pointer, and postsNotices asks the
    // remote side anew at each call rather than remembering an answer.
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
        // A null client clears the target; it must not reach relayTo, whose closures dereference
        // the connection when called.
        manager_.setXpcNotificationTarget(client ? relayTo(std::move(client)) : nullptr);
    }
    void setLowBatteryAlertsEnabled(bool enabled) override { manager_.setLowBatteryAlertsEnabled(enabled); }
    void send(const Notice& notice) override { manager_.send(notice); }

private:
    NotificationManager& manager_;
};
