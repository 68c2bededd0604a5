#include "BrenmoralixDaemon/control/SettingsIngestion.h"

#include "core/contract/JsonCoding.h"

#include <algorithm>

namespace settings {

namespace {

// The rules of a record the service keeps: hours within 0...23 and different, a limit within
// 20...100. The others are dropped one by one; the list is not refused for them.
bool keepsScheduleRule(const ChargeScheduleRule& rule) {
    const auto isHour = [](qint64 hour) { return hour >= 0 && hour <= 23; };
    return isHour(rule.startHour) && isHour(rule.endHour) && rule.startHour != rule.endHour &&
           rule.chargeLimit >= ChargeScheduleRule::kMinimumLimit &&
           rule.chargeLimit <= ChargeScheduleRule::kMaximumLimit;
}

bool takes(std::initializer_list<contract::settings::ServiceUse> uses, contract::settings::ServiceUse use) {
    return std::find(uses.begin(), uses.end(), use) != uses.end();
}

// The value a kept row takes: an optional one left out of the record is the row's default.
template <class T> T keptValue(const T& value, const T&) {
    return value;
}
template <class T> T keptValue(const std::optional<T>& value, const T& fallback) {
    return value.value_or(fallback);
}

} // namespace

#define BRX_TAKE_KEPT_SETTING(key, type, def, presence, range, push, service, ...)                                     \
    BRX_KEPT_SETTING_IF_##service(if (takes(uses, contract::settings::ServiceUse::service)) next.key =                 \
                                      keptValue(record.key, contract::settings::defaults::key);)

// clang-format off
void takeKeptRows(const DaemonSettings& record, ChargeSettings& next,
                  std::initializer_list<contract::settings::ServiceUse> uses) {
    BRX_DAEMON_SETTINGS(BRX_TAKE_KEPT_SETTING)
}

// clang-format on

std::optional<std::vector<ChargeScheduleRule>> decodeScheduleRules(const QString& json,
                                                                   std::optional<std::size_t>* truncatedFrom) {
    // One element that cannot be read refuses the whole list: the rules in force stay.
    const std::optional<std::vector<ChargeScheduleRule>> decoded =
        contract::json::decodeArray<ChargeScheduleRule>(json.toUtf8());
    if (!decoded)
        return std::nullopt;
    if (truncatedFrom)
        *truncatedFrom =
            decoded->size() > kMaxScheduleRules ? std::optional<std::size_t>(decoded->size()) : std::nullopt;
    std::vector<ChargeScheduleRule> kept;
    const std::size_t considered = std::min(decoded->size(), kMaxScheduleRules);
    for (std::size_t index = 0; index < considered; ++index)
        if (keepsScheduleRule((*decoded)[index]))
            kept.push_back((*decoded)[index]);
    return kept;
}

} // namespace settings

#include "BrenmoralixDaemon/adapters/CalendarContext.h"
#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "BrenmoralixDaemon/control/ChargeControl.h"
#include "BrenmoralixDaemon/control/TravelAutomation.h"

// Settings ingestion as its steps see it: the settings in force it replaces, the rate window it
// owns, and the components it brings into line.
class SettingsIngestion::Host {
public:
    Host(const Links& links, settings::RateWindow& window) : l_(links), window_(window) {}

    const ChargeSettings& settingsInForce() const { return l_.settings.get(); }
    void replaceSettings(ChargeSettings next) { l_.settings.replace(std::move(next)); }
    settings::RateWindow& rateWindow() { return window_; }
    WeakPart<Host> weakSelf() { return WeakPart<Host>(l_.lifetime, this); }
    void saveAutomationSettings(const CalibrationAutomationSettings& settings) {
        l_.calibration.saveAutomationSettings(settings);
    }
    void saveTravelAutomationSettings(const TravelAutomationSettings& settings) { l_.travel.save(settings); }
    const CalibrationStatus& calibrationStatus() const { return l_.calibration.status(); }
    void adoptLimitDuringCalibration(double limit) { l_.calibration.adoptLimitDuringRun(limit); }
    const DischargeSailingState& dischargeSailing() const { return l_.sailing.modes(); }
    const PrecisionHoldState& precisionHold() const { return l_.nativeLimit.hold(); }
    void clearStalePrecisionHold() { l_.nativeLimit.clearStaleHold(); }
    const platform::SystemInfo& systemInfo() const { return l_.systemInfo; }
    NativeChargeLimitProvider& nativeLimitManager() { return l_.provider; }
    platform::Preferences& preferences() { return l_.preferences; }
    bool isCHLSAvailable() const { return l_.smcQueue.firmware().isCHLSAvailable; }
    void pushFirmwareLimit(std::uint8_t value) { l_.charge.pushFirmwareLimit(value); }
    // The SMC queue runs its jobs in order: once an empty one has run, the write queued before it
    // has been made.
    void awaitFirmwareLimit() {
        l_.smcQueue.sync([](SMCManager&) {});
    }
    ServiceNotices& notices() { return l_.notices; }
    CalendarContext& calendarContext() { return l_.calendar; }
    void refreshRecord() { l_.charge.refreshSettingsInRecord(); }
    void applyThresholdLogic() { l_.charge.applyThresholdLogic(); }
    void evaluateAdaptiveMode() { l_.adaptive.evaluate(); }
    bool needsHardwareOverrideDisabled() { return l_.charge.needsHardwareOverrideDisabled(); }
    void disableHardwareOverrides() { l_.nativeLimit.disableHardwareOverrides(); }
    void restoreHardwareOverrides() { l_.nativeLimit.restoreHardwareOverrides(); }
    bool isNativeChargeLimitActive() { return l_.nativeLimit.isNativeChargeLimitActive(); }
    void syncBCLMToHardware() { l_.charge.syncBCLMToHardware(); }
    platform::Scheduler& scheduler() { return l_.scheduler; }
    void logEvent(const QString& line) { l_.log.logEvent(line); }

private:
    const Links& l_;
    settings::RateWindow& window_;
};

SettingsIngestion::SettingsIngestion(Links links)
    : links_(std::move(links)), host_(std::make_unique<Host>(links_, window_)) {
    static_assert(settings::Host<Host>);
}

SettingsIngestion::~SettingsIngestion() {
    window_.pendingSyncWorkItem.cancel();
}

void SettingsIngestion::updateSettingsJSON(const QString& json) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // Everything a record changes in the preferences is saved once, when it has been applied: each
    // save is a flushed file and a flushed folder.
    const platform::Preferences::Batch oneSave(links_.preferences);
    settings::updateSettingsJSON(*host_, json);
}

void SettingsIngestion::restoreKeptRecord() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    settings::restoreKeptRecord(*host_);
}
