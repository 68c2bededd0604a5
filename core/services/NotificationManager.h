#pragma once

#include "core/services/Notice.h"
#include "core/services/NoticeRelayTarget.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/prefs/Preferences.h"

#include <QHash>
#include <QList>
#include <QTimeZone>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

struct NoticeDelivery;

// How strongly a notice interrupts the user.
enum class NoticePriority { passive, timeSensitive };

// The one way the system raises user notices. Each notice id is delivered at most once per 900 s
// in this process. In the service every notice is relayed to the connected application, which
// posts it as the logged-in user; with no client, or one that cannot post, the service posts it
// through its own notification centre.
class NotificationManager {
public:
    static inline const QString categoryBatteryAlert = QStringLiteral("app.brenmoralix.notification.battery_alert");
    static inline const QString categoryChargingEvent = QStringLiteral("app.brenmoralix.notification.charging_event");
    static inline const QString categoryCalibration = QStringLiteral("app.brenmoralix.notification.calibration");
    static inline const QString categoryThermal = QStringLiteral("app.brenmoralix.notification.thermal");
    static inline const QString categoryPowerDrain = QStringLiteral("app.brenmoralix.notification.power_drain");
    static inline const QString categoryWeeklyReport = QStringLiteral("app.brenmoralix.notification.weekly_report");

    static inline const QString calibrationReminderIdentifier = QStringLiteral("calibration_monthly_reminder");
    static inline const QString weeklyReportLastSentKey = QStringLiteral("com.brenmoralix.weeklyReportLastSent");
    static inline const QString calibRecommendLastSentKey =
        QStringLiteral("app.brenmoralix.notifications.calibRecommendLastSent");

    static constexpr platform::Duration cooldownPeriod = std::chrono::seconds(900);

    // The process-wide manager, made on first use with the process's notification centre.
    static NotificationManager& shared();

    // Asks the centre for permission at once unless `requestAuthorizationNow` is false.
    NotificationManager(platform::notifications::NotificationCenter& center, platform::Scheduler& scheduler,
                        QTimeZone timeZone = QTimeZone::systemTimeZone(), bool requestAuthorizationNow = true);
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // The preference domain of the process, where the once-a-day and once-a-week gates keep their
    // dates. Until it is given, those dates live in memory only.
    void usePreferences(platform::Preferences& preferences);

    bool isAuthorized() const { return isAuthorized_.load(); }
    bool lowBatteryAlertsEnabled() const { return lowBatteryAlertsEnabled_.load(); }
    void setLowBatteryAlertsEnabled(bool enabled) { lowBatteryAlertsEnabled_.store(enabled); }

    std::shared_ptr<NoticeRelayTarget> xpcNotificationTarget() const;
    void setXpcNotificationTarget(std::shared_ptr<NoticeRelayTarget> target);

    // Raises one notice of the catalogue (core/services/Notice.h) past its gates. Returns at once
    // and reports no failure.
    void send(const Notice& notice);

    // Replaces the pending monthly calibration reminder by one due two months after `lastCalibration`.
    void scheduleCalibrationReminder(platform::WallTime lastCalibration);
    void cancelCalibrationReminder();

private:
    std::optional<platform::MonotonicTime> lastSent(const QString& id) const;
    void setLastSent(platform::MonotonicTime time, const QString& id);
    // True when the last delivery of `id` lies less than `interval` back.
    bool sentWithin(const QString& id, platform::Duration interval) const;
    bool relayTargetCanPost() const;
    // The drain notices and the weekly report go out only where someone can show them: to a client
    // that posts them, or through a centre that allowed this process to post.
    bool mayDeliverGatedNotice() const;
    platform::Preferences& preferences() const;
    // Applies the delivery's own gates, then hands it to the common path.
    void deliver(const NoticeDelivery& delivery);

    void requestAuthorization();
    void sendNotification(const QString& id, const QString& title, const QString& body, NoticePriority priority,
                          const QString& category);
    void postLocally(const QString& id, const QString& title, const QString& body, NoticePriority priority,
                     const QString& category);

    platform::notifications::NotificationCenter& center_;
    platform::Scheduler& scheduler_;
    const QTimeZone timeZone_;
    platform::Logger log_{QStringLiteral("NotificationManager")};

    std::atomic<bool> isAuthorized_{false};
    std::atomic<bool> lowBatteryAlertsEnabled_{true};

    mutable std::shared_mutex stampsMutex_;
    QHash<QString, platform::MonotonicTime> lastSentTimestamps_;

    mutable std::mutex targetMutex_;
    std::shared_ptr<NoticeRelayTarget> xpcNotificationTarget_;

    platform::MemoryPreferences memoryPreferences_;
    std::atomic<platform::Preferences*> preferences_{&memoryPreferences_};

    // Completions from the centre may arrive after the manager is gone; they check this first.
    std::shared_ptr<NotificationManager*> alive_;
};
