/*
 * Keeps the user's settings and tells edits made here from values that arrive from outside. After
 * a write, afterWrite stamps local edits and requests the push that the setting calls for. A
 * record from outside passes through the same setters with a flag raised, so views are told but no
 * edit is stamped. The charge profile is not stored: it is worked out from the storage switch and
 * the limit. The constructor reads some preferences directly, while loadStoredValues sends the
 * calibration ones through their setters, which also touch the reminder.
 */
#include "core/model/ModelSettings.h"

#include <QPointer>

#include <utility>

// These keys name values already on disk: under a changed key the old value would no longer be
// found and the setting would fall back to its default.
const QString ModelSettings::kProfileEditedAtKey = QStringLiteral("profileEditedAt");
const QString ModelSettings::kLastCalibrationDateKey = QStringLiteral("com.brenmoralix.lastCalibrationDate");
const QString ModelSettings::kMonthlyCalibrationReminderKey =
    QStringLiteral("com.brenmoralix.monthlyCalibrationReminder");
const QString ModelSettings::kLocalNetworkSyncKey = QStringLiteral("app.brenmoralix.localNetworkSync");
const QString ModelSettings::kBluetoothSyncKey = QStringLiteral("app.brenmoralix.bluetoothSync");

namespace {

// Older than any real edit, so that any stamped profile wins over a profile never edited here. As far
// back as the clock's nanosecond count reaches safely.
const platform::WallTime kDistantPast{std::chrono::seconds(-9'000'000'000LL)};

// Storage mode's own limit: a limit written while storage is on leaves storage unless it is this.
constexpr double kStorageLimit = 50;

} // namespace

// The last three initializers read through preferences_, so it must stay declared before them in
// the class. They set the members directly, without signals or writes. Both sync switches are on
// until the user turns them off.
ModelSettings::ModelSettings(platform::Scheduler& scheduler, std::shared_ptr<platform::Preferences> preferences,
                             std::shared_ptr<CalibrationReminders> reminders, QObject* parent)
    : QObject(parent), scheduler_(scheduler), preferences_(std::move(preferences)), reminders_(std::move(reminders)),
      profileEditedAt_(preferences_->dateValue(kProfileEditedAtKey).value_or(kDistantPast)),
      localNetworkSyncEnabled_(preferences_->boolValue(kLocalNetworkSyncKey).value_or(true)),
      bluetoothSyncEnabled_(preferences_->boolValue(kBluetoothSyncKey).value_or(true)) {
    // The active profile has no setter to announce it, so it borrows the signals of the two values
    // it is derived from.
    connect(this, &ModelSettings::customChargeLimitChanged, this, &ModelSettings::activeChargeProfileChanged);
    connect(this, &ModelSettings::isStorageModeEnabledChanged, this, &ModelSettings::activeChargeProfileChanged);
    for (const auto changed :
         {&ModelSettings::calibrationAutoTriggerEnabledChanged, &ModelSettings::calibrationAutoWindowModeChanged,
          &ModelSettings::calibrationAutoStartHourChanged, &ModelSettings::calibrationAutoEndHourChanged})
        connect(this, changed, this, &ModelSettings::noteCalibrationAutomationEdit);
}

// The date comes first because the reminder's setter schedules from it. In the other order, a
// first load would find no date and cancel the reminder before scheduling it again.
void ModelSettings::loadStoredValues() {
    setLastCalibrationDate(preferences_->dateValue(kLastCalibrationDateKey));
    setMonthlyCalibrationReminder(preferences_->boolValue(kMonthlyCalibrationReminderKey).value_or(false));
}

void ModelSettings::afterWrite(Key key, bool changed, contract::settings::Push push) {
    switch (key) {
    case Key::isAppleRecommendedMode:
    case Key::isStorageModeEnabled:
        // A switch set to the value it already had is no edit, whereas a local write of the limit
        // below is stamped even when equal.
        if (changed)
            markProfileEdited();
        break;
    case Key::customChargeLimit:
        // Leaving here skips only the stamps and the storage check; the push requests after the
        // switch are still considered.
        if (isUpdatingFromOutside_)
            break;
        // The monotonic clock serves here so that setting the system's time cannot distort how
        // long ago the edit was.
        lastLocalLimitEdit_ = scheduler_.monotonicNow();
        markProfileEdited();
        // With storage on, writing 70 ends storage and writing 50 keeps it. While a profile is
        // being applied, selectChargeProfile has already set the switch.
        if (isStorageModeEnabled_ && !isApplyingProfile_ && customChargeLimit_ != kStorageLimit)
            setIsStorageModeEnabled(false);
        break;
    case Key::customHysteresis:
        if (!isUpdatingFromOutside_)
            lastLocalHysteresisEdit_ = scheduler_.monotonicNow();
        break;
    case Key::lowBatteryLimit:
        if (!isUpdatingFromOutside_)
            markProfileEdited();
        break;
    default:
        break;
    }
    if (contract::settings::isDebounced(push))
        emit debouncedPushRequested();
    if (contract::settings::isPushedAtOnce(push))
        emit immediatePushRequested();
}

void ModelSettings::noteCalibrationAutomationEdit() {
    if (!isUpdatingFromOutside_)
        lastLocalCalibrationAutomationEdit_ = scheduler_.monotonicNow();
}

void ModelSettings::markProfileEdited() {
    // Stamping a value received from outside would make this Mac look like the author of a newer
    // profile.
    if (isUpdatingFromOutside_)
        return;
    // Wall time, unlike the stamps kept for single settings, because this one is stored across
    // launches and sent out in the synced status.
    profileEditedAt_ = scheduler_.wallNow();
    preferences_->setDate(kProfileEditedAtKey, profileEditedAt_);
    emit profileEditedAtChanged();
}

void ModelSettings::setSailingBandMode(SailingBandMode value) {
    sailingBandMode_ = value;
    emit sailingBandModeChanged();
    // A preset also writes its band; `custom` has none and leaves the present band alone.
    if (const auto preset = sailingBand::presetHysteresis(value))
        setCustomHysteresis(*preset);
    emit debouncedPushRequested();
}

void ModelSettings::setLastCalibrationDate(OptionalTime value) {
    lastCalibrationDate_ = value;
    emit lastCalibrationDateChanged();
    if (!value) {
        // A reminder already scheduled stays scheduled.
        preferences_->remove(kLastCalibrationDateKey);
        return;
    }
    preferences_->setDate(kLastCalibrationDateKey, *value);
    if (monthlyCalibrationReminder_)
        reminders_->scheduleCalibrationReminder(*value);
}

void ModelSettings::setMonthlyCalibrationReminder(bool value) {
    monthlyCalibrationReminder_ = value;
    emit monthlyCalibrationReminderChanged();
    preferences_->setBool(kMonthlyCalibrationReminderKey, value);
    // Turning the reminder on with no calibration date recorded also ends in the cancel branch.
    if (value && lastCalibrationDate_)
        reminders_->scheduleCalibrationReminder(*lastCalibrationDate_);
    else
        reminders_->cancelCalibrationReminder();
}

void ModelSettings::setLocalNetworkSyncEnabled(bool value) {
    localNetworkSyncEnabled_ = value;
    preferences_->setBool(kLocalNetworkSyncKey, value);
    emit localNetworkSyncEnabledChanged();
}

void ModelSettings::setBluetoothSyncEnabled(bool value) {
    bluetoothSyncEnabled_ = value;
    preferences_->setBool(kBluetoothSyncKey, value);
    emit bluetoothSyncEnabledChanged();
}

void ModelSettings::chooseMonthlyCalibrationReminder(bool value) {
    setMonthlyCalibrationReminder(value);
    // Without a recorded calibration the user's choice counts from now. This must follow the
    // setter, which has just cancelled any reminder for want of a date.
    if (value && !lastCalibrationDate_)
        reminders_->scheduleCalibrationReminder(scheduler_.wallNow());
}

// Storage is asked first, so it wins whatever the limit is. The limits are compared exactly: one
// that is half a point off a profile's reads as custom.
ChargeProfile ModelSettings::activeChargeProfile() const {
    if (isStorageModeEnabled_)
        return ChargeProfile::storage;
    for (const ChargeProfile profile : {ChargeProfile::longevity, ChargeProfile::balanced, ChargeProfile::travel}) {
        if (customChargeLimit_ == chargeProfile::limit(profile))
            return profile;
    }
    return ChargeProfile::custom;
}

// The flag goes up before either write. Choosing `custom` only leaves storage mode, since it has
// no limit to set.
void ModelSettings::selectChargeProfile(ChargeProfile profile) {
    isApplyingProfile_ = true;
    setIsStorageModeEnabled(profile == ChargeProfile::storage);
    if (const auto limit = chargeProfile::limit(profile))
        setCustomChargeLimit(*limit);
    // Held until this turn of the main queue is over, so that the limit's own handler does not
    // switch storage off again while the profile is applied.
    scheduler_.post([self = QPointer(this)] {
        if (self)
            self->isApplyingProfile_ = false;
    });
}

#define BRX_MODEL_SETTING_INTO_RECORD_(key, type, def, push, name, Name) settings.key = name##_;
#define BRX_MODEL_SETTING_INTO_RECORD(...) BRX_MODEL_SETTING(BRX_MODEL_SETTING_INTO_RECORD_, __VA_ARGS__)

namespace {

// A record's value of a row; an optional one left out is the row's default.
template <class T> T recordValue(const T& value, const T&) {
    return value;
}
// Serves a field that is optional in the record but has a plain default; the overload above cannot
// deduce one type from that pair.
template <class T> T recordValue(const std::optional<T>& value, const T& fallback) {
    return value.value_or(fallback);
}

} // namespace

#define BRX_MODEL_SETTING_FROM_RECORD_(key, type, def, push, name, Name)                                               \
    set##Name(recordValue(record.key, ::contract::settings::defaults::key));
#define BRX_MODEL_SETTING_FROM_RECORD(...) BRX_MODEL_SETTING(BRX_MODEL_SETTING_FROM_RECORD_, __VA_ARGS__)

void ModelSettings::takeRecord(const DaemonSettings& record) {
    // The previous flag is kept and put back, so a call made while the flag is already up does not
    // lower it too early.
    const bool wasFromOutside = std::exchange(isUpdatingFromOutside_, true);
    BRX_DAEMON_SETTINGS(BRX_MODEL_SETTING_FROM_RECORD)
    setCalibrationAutoTriggerEnabled(record.calibrationAutomation.isAutoTriggerEnabled);
    setCalibrationAutoWindowMode(rawValue(record.calibrationAutomation.windowMode));
    setCalibrationAutoStartHour(record.calibrationAutomation.customStartHour);
    setCalibrationAutoEndHour(record.calibrationAutomation.customEndHour);
    // Lowered only after the last setter, because the handlers connected to the change signals run
    // inside the setters and check the flag.
    isUpdatingFromOutside_ = wasFromOutside;
}

// Starts from the defaults so that a field without a row in the settings table still holds a valid
// value.
DaemonSettings ModelSettings::record() const {
    DaemonSettings settings = DaemonSettings::defaults();
    BRX_DAEMON_SETTINGS(BRX_MODEL_SETTING_INTO_RECORD)
    settings.calibrationAutomation.isAutoTriggerEnabled = calibrationAutoTriggerEnabled_;
    // Any text but the exact names reads as the service choosing the hours.
    settings.calibrationAutomation.windowMode =
        CalibrationAutomationSettings::windowModeFromRawValue(calibrationAutoWindowMode_)
            .value_or(CalibrationAutomationSettings::WindowMode::systemManaged);
    settings.calibrationAutomation.customStartHour = calibrationAutoStartHour_;
    settings.calibrationAutomation.customEndHour = calibrationAutoEndHour_;
    settings.travelAutomation = TravelAutomationSettings{};
    return settings;
}
