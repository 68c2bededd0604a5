#pragma once

#include "core/contract/ChargeScheduleRule.h"
#include "core/contract/DaemonSettings.h"
#include "platform/prefs/Preferences.h"

#include <QString>

#include <functional>
#include <vector>

// Which rows of the settings table the service keeps in its settings in force, by their `service`
// column: `hardwareHalf`, `atNextUse` and `atOnce` rows under their own key and type (an optional one
// as its plain value), starting from the row's default; a `handedOver` row is not kept as it comes.
#define BRX_KEPT_SETTING_IF_hardwareHalf(...) __VA_ARGS__
#define BRX_KEPT_SETTING_IF_atNextUse(...) __VA_ARGS__
#define BRX_KEPT_SETTING_IF_atOnce(...) __VA_ARGS__
#define BRX_KEPT_SETTING_IF_handedOver(...)
#define BRX_KEPT_SETTING_FIELD(key, type, def, presence, range, push, service, ...)                                    \
    BRX_KEPT_SETTING_IF_##service(type key = ::contract::settings::defaults::key;)

// The user's settings in force, as the last settings record left them (each value already kept
// within its range). Settings ingestion replaces the value as a whole; the few later writers (the
// tier pass ending a top-up, adaptive mode, the calibration restoring the limit) amend a copy and
// replace it the same way. Every other component only reads it.
struct ChargeSettings {
    // Before the first record, the application's defaults.
    BRX_DAEMON_SETTINGS(BRX_KEPT_SETTING_FIELD)
    // The record's rule list, decoded: kept for the record; the service reads nothing else of them.
    std::vector<ChargeScheduleRule> scheduleRules;

    bool operator==(const ChargeSettings&) const = default;
};

namespace settings {

// The user's limit as the service stores it, read back at start; ingestion writes it, and so does a
// calibration when it gives the user's limit back.
inline const QString kChargeLimitKey = QStringLiteral("app.brenmoralix.chargeLimit");
// The last settings record accepted, as its text. None: the service runs on the defaults (its file
// was damaged or missing, or no record ever came), and its state says so.
inline const QString kAcceptedRecordKey = QStringLiteral("app.brenmoralix.settingsRecord");
inline bool runsOnDefaults(const platform::Preferences& preferences) {
    return !preferences.value(kAcceptedRecordKey).has_value();
}

} // namespace settings

// The one holder of the settings in force, on the main queue. Components are given it at
// construction: readers as `const SettingsInForce&`, the writers named above as non-const.
class SettingsInForce {
public:
    // Told the settings each time they come into force, the initial ones included, on the main
    // queue: for what outside the service must follow them (a laptop firmware's recharge band).
    using Follower = std::function<void(const ChargeSettings&)>;

    SettingsInForce() = default;
    explicit SettingsInForce(ChargeSettings initial, Follower follower = {})
        : current_(std::move(initial)), follower_(std::move(follower)) {
        if (follower_)
            follower_(current_);
    }
    SettingsInForce(const SettingsInForce&) = delete;
    SettingsInForce& operator=(const SettingsInForce&) = delete;

    const ChargeSettings& get() const { return current_; }
    const ChargeSettings* operator->() const { return &current_; }

    void replace(ChargeSettings next) {
        current_ = std::move(next);
        if (follower_)
            follower_(current_);
    }
    // Replaces the settings with a copy that `edit` changed.
    template <class Edit> void amend(Edit edit) {
        ChargeSettings next = current_;
        edit(next);
        replace(std::move(next));
    }

private:
    ChargeSettings current_;
    Follower follower_;
};
