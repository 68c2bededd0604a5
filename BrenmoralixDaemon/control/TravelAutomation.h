#pragma once

#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/TravelAutomationSettings.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QString>

#include <memory>
#include <optional>

// The service's side of travel automation: the settings the application sends (kept across
// restarts) and the periodic re-harvest of travel candidates from the calendar, timed on a utility
// queue that is a strand of the main queue.
class TravelAutomation {
public:
    static inline const QString kSettingsKey = QStringLiteral("com.brenmoralix.travelAutomation");
    static constexpr double kReharvestInterval = 600;

    struct Links {
        platform::Scheduler& scheduler;
        platform::Preferences& preferences;
        TravelPlanning& planning;
        ChargeRequests& charge;
        ServiceLifetime lifetime;
    };

    explicit TravelAutomation(Links links);
    ~TravelAutomation();
    TravelAutomation(const TravelAutomation&) = delete;
    TravelAutomation& operator=(const TravelAutomation&) = delete;

    // At construction: the stored settings; data that does not decode is ignored.
    void probe();
    // Starts the re-harvest: now, then every 600 s.
    void activate();

    const std::optional<TravelAutomationSettings>& settings() const { return settings_; }
    // Keeps and stores the settings and shows them in the record.
    void save(const TravelAutomationSettings& settings);

private:
    // One re-harvest, on the main queue.
    void reharvestNow();

    Links links_;
    // Whether a travel plan's charge window was open at the last re-harvest.
    bool chargeWindowOpen_ = false;
    std::optional<TravelAutomationSettings> settings_;
    std::shared_ptr<platform::SerialQueue> utilityQueue_;
    platform::WorkItem reharvestTimer_;
};
