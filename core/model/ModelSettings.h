#pragma once

#include "core/contract/DaemonSettings.h"
#include "core/model/ModelCollaborators.h"
#include "core/model/ModelEnums.h"
#include "core/model/ModelProperties.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

// The generators of the settings properties: for every row of BRX_DAEMON_SETTINGS that the model
// edits (its push is not `none`), GEN(key, type, default, push, model property, Model property).
#define BRX_SETTING_MODEL_debounced(GEN, ...) GEN(__VA_ARGS__)
#define BRX_SETTING_MODEL_atOnce(GEN, ...) GEN(__VA_ARGS__)
#define BRX_SETTING_MODEL_atOnceAndDebounced(GEN, ...) GEN(__VA_ARGS__)
#define BRX_SETTING_MODEL_none(...)
#define BRX_MODEL_SETTING(GEN, key, type, def, presence, range, push, service, ...)                                    \
    BRX_SETTING_MODEL_##push(GEN, key, type, def, push, __VA_ARGS__)

#define BRX_MODEL_SETTING_PROPERTY_(key, type, def, push, name, Name)                                                  \
    Q_PROPERTY(type name READ name WRITE set##Name NOTIFY name##Changed)
#define BRX_MODEL_SETTING_PROPERTY(...) BRX_MODEL_SETTING(BRX_MODEL_SETTING_PROPERTY_, __VA_ARGS__)

#define BRX_MODEL_SETTING_ACCESSORS_(key, type, def, push, name, Name)                                                 \
    type name() const {                                                                                                \
        return name##_;                                                                                                \
    }                                                                                                                  \
    void set##Name(type value) {                                                                                       \
        const bool changed = !(value == name##_);                                                                      \
        name##_ = std::move(value);                                                                                    \
        emit name##Changed();                                                                                          \
        afterWrite(Key::key, changed, ::contract::settings::Push::push);                                               \
    }
#define BRX_MODEL_SETTING_ACCESSORS(...) BRX_MODEL_SETTING(BRX_MODEL_SETTING_ACCESSORS_, __VA_ARGS__)

#define BRX_MODEL_SETTING_SIGNAL_(key, type, def, push, name, Name) void name##Changed();
#define BRX_MODEL_SETTING_SIGNAL(...) BRX_MODEL_SETTING(BRX_MODEL_SETTING_SIGNAL_, __VA_ARGS__)

#define BRX_MODEL_SETTING_MEMBER_(key, type, def, push, name, Name) type name##_ = ::contract::settings::defaults::key;
#define BRX_MODEL_SETTING_MEMBER(...) BRX_MODEL_SETTING(BRX_MODEL_SETTING_MEMBER_, __VA_ARGS__)

#define BRX_SETTING_KEY(key, ...) key,

// The user's settings as the application model keeps them: one property for each row of the
// settings table that the model edits, plus the sailing band, the calibration automation, the
// stored calibration date and reminder switch, and the profile stamp. Writing a setting announces
// the change (also of an equal value), runs its change handler and asks for the push its row
// declares. Main thread only.
class ModelSettings final : public QObject {
    Q_OBJECT
    BRX_DAEMON_SETTINGS(BRX_MODEL_SETTING_PROPERTY)
    Q_PROPERTY(ModelEnums::SailingBandMode sailingBandMode READ sailingBandMode WRITE setSailingBandMode NOTIFY
                   sailingBandModeChanged)
    Q_PROPERTY(QVariant lastCalibrationDate READ lastCalibrationDateValue NOTIFY lastCalibrationDateChanged)
    Q_PROPERTY(bool monthlyCalibrationReminder READ monthlyCalibrationReminder WRITE setMonthlyCalibrationReminder
                   NOTIFY monthlyCalibrationReminderChanged)
    Q_PROPERTY(QDateTime profileEditedAt READ profileEditedAtValue NOTIFY profileEditedAtChanged)
    Q_PROPERTY(bool localNetworkSyncEnabled READ localNetworkSyncEnabled WRITE setLocalNetworkSyncEnabled NOTIFY
                   localNetworkSyncEnabledChanged)
    Q_PROPERTY(bool bluetoothSyncEnabled READ bluetoothSyncEnabled WRITE setBluetoothSyncEnabled NOTIFY
                   bluetoothSyncEnabledChanged)
    Q_PROPERTY(ModelEnums::ChargeProfile activeChargeProfile READ activeChargeProfile NOTIFY activeChargeProfileChanged)

public:
    using WallTime = platform::WallTime;
    using OptionalTime = std::optional<WallTime>;
    enum class Key { BRX_DAEMON_SETTINGS(BRX_SETTING_KEY) };

    // The stored keys of the application's preference domain.
    static const QString kProfileEditedAtKey;
    static const QString kLastCalibrationDateKey;
    static const QString kMonthlyCalibrationReminderKey;
    static const QString kLocalNetworkSyncKey;
    static const QString kBluetoothSyncKey;

    // Every setting at its table default; the profile stamp and the two nearby switches are read
    // from `preferences`.
    ModelSettings(platform::Scheduler& scheduler, std::shared_ptr<platform::Preferences> preferences,
                  std::shared_ptr<CalibrationReminders> reminders, QObject* parent = nullptr);

    // At start-up: the stored calibration date, then the stored reminder switch, each through its
    // change handler.
    void loadStoredValues();

    BRX_DAEMON_SETTINGS(BRX_MODEL_SETTING_ACCESSORS)

    SailingBandMode sailingBandMode() const { return sailingBandMode_; }
    const OptionalTime& lastCalibrationDate() const { return lastCalibrationDate_; }
    bool monthlyCalibrationReminder() const { return monthlyCalibrationReminder_; }
    WallTime profileEditedAt() const { return profileEditedAt_; }
    // The user's switches of the nearby channels, kept here and never sent to the service: whether
    // this Mac listens on the local network for its other Macs, and whether it is a Bluetooth LE
    // peripheral for the phones near it. Both on until the user turns them off; a change is stored
    // at once.
    bool localNetworkSyncEnabled() const { return localNetworkSyncEnabled_; }
    bool bluetoothSyncEnabled() const { return bluetoothSyncEnabled_; }
    void setLocalNetworkSyncEnabled(bool value);
    void setBluetoothSyncEnabled(bool value);

    void setSailingBandMode(SailingBandMode value);
    void setLastCalibrationDate(OptionalTime value);
    void setMonthlyCalibrationReminder(bool value);
    // The user's switch of the reminder: as the setter, and turned on before any calibration it
    // reminds two months from now, so that the switch is never on with nothing scheduled.
    void chooseMonthlyCalibrationReminder(bool value);

    // The profile the current settings correspond to.
    ChargeProfile activeChargeProfile() const;
    Q_INVOKABLE void selectChargeProfile(ModelEnums::ChargeProfile profile);

    // The record the model sends: every setting the model edits, the calibration automation, and
    // travel automation always off (the application never plans travel charges itself). The schedule
    // rules are the caller's to fill in; they hold "[]" here.
    DaemonSettings record() const;
    // Takes every setting of `record` that the model keeps (the user's saved record, given back to a
    // service that lost its own), as values from outside: no edit of the user's.
    void takeRecord(const DaemonSettings& record);

    // Whether outside values are being applied (the service's state, another device's state or
    // command): while on, writes are no local edit, so nothing stamps the profile and the limit's
    // handler does nothing.
    bool isUpdatingFromOutside() const { return isUpdatingFromOutside_; }
    void setUpdatingFromOutside(bool updating) { isUpdatingFromOutside_ = updating; }
    // When the user last wrote the limit here; nothing since launch.
    const std::optional<platform::MonotonicTime>& lastLocalLimitEdit() const { return lastLocalLimitEdit_; }
    // When the user last changed a calibration-automation value here (not taken from outside).
    const std::optional<platform::MonotonicTime>& lastLocalHysteresisEdit() const { return lastLocalHysteresisEdit_; }
    const std::optional<platform::MonotonicTime>& lastLocalCalibrationAutomationEdit() const {
        return lastLocalCalibrationAutomationEdit_;
    }

signals:
    BRX_DAEMON_SETTINGS(BRX_MODEL_SETTING_SIGNAL)
    void sailingBandModeChanged();
    void lastCalibrationDateChanged();
    void monthlyCalibrationReminderChanged();
    void profileEditedAtChanged();
    void localNetworkSyncEnabledChanged();
    void bluetoothSyncEnabledChanged();
    void activeChargeProfileChanged();
    // A setting whose row asks for the debounced push was written.
    void debouncedPushRequested();
    // A setting whose row asks for a push at once was written.
    void immediatePushRequested();

private:
    // The change handlers, then the push the row declares.
    void afterWrite(Key key, bool changed, contract::settings::Push push);
    void noteCalibrationAutomationEdit();
    void markProfileEdited();
    QVariant lastCalibrationDateValue() const { return model::viewValue(lastCalibrationDate_); }
    QDateTime profileEditedAtValue() const { return model::viewTime(profileEditedAt_); }

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> preferences_;
    std::shared_ptr<CalibrationReminders> reminders_;

    BRX_DAEMON_SETTINGS(BRX_MODEL_SETTING_MEMBER)
    SailingBandMode sailingBandMode_ = SailingBandMode::tight;
    OptionalTime lastCalibrationDate_;
    bool monthlyCalibrationReminder_ = false;
    WallTime profileEditedAt_;
    bool localNetworkSyncEnabled_ = true;
    bool bluetoothSyncEnabled_ = true;

    bool isUpdatingFromOutside_ = false;
    bool isApplyingProfile_ = false;
    std::optional<platform::MonotonicTime> lastLocalLimitEdit_;
    std::optional<platform::MonotonicTime> lastLocalHysteresisEdit_;
    std::optional<platform::MonotonicTime> lastLocalCalibrationAutomationEdit_;

    // The calibration automation, as the service keeps it and the user may change it; reaches the
    // service in the record (no push of its own).
    BRX_OBSERVABLE(bool, calibrationAutoTriggerEnabled, CalibrationAutoTriggerEnabled,
                   CalibrationAutomationSettings{}.isAutoTriggerEnabled)
    // "systemManaged" or "custom"; any other text reads as "systemManaged" in the record.
    BRX_OBSERVABLE(QString, calibrationAutoWindowMode, CalibrationAutoWindowMode,
                   rawValue(CalibrationAutomationSettings{}.windowMode))
    BRX_OBSERVABLE(qint64, calibrationAutoStartHour, CalibrationAutoStartHour,
                   CalibrationAutomationSettings{}.customStartHour)
    BRX_OBSERVABLE(qint64, calibrationAutoEndHour, CalibrationAutoEndHour,
                   CalibrationAutomationSettings{}.customEndHour)
};
