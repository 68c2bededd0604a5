#pragma once

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>

// The settings the application sends the service, each declared once, in the table below. The
// record types (`DaemonSettings` and its two nested records), their JSON coding, their defaults,
// their ranges and clamps, and the application model's settings properties with their push rules
// are all written from these rows by the generators that expand the table; the service starts from
// the defaults and clamps every record it takes with `clamped()`. Nothing else names the full list.
//
// Columns of a row:
//   key       the field's name and its JSON key, exactly;
//   type      its C++ type (bool, double, qint64, QString, an enumeration carried by its name, or a
//             nested record);
//   default   what the application starts from, and the service before the first record;
//   presence  `required` (a record without it fails to decode) or `optional` (the field is a
//             std::optional, left out of the JSON when it holds nothing);
//   range     `any`, or `between(lo, hi)`: the service keeps the value within it; nothing here or
//             in the model range-checks;
//   push      what the model does when the user writes it: `debounced` (the whole record 500 ms after
//             the last such write), `atOnce` (the whole record now), `atOnceAndDebounced` (both), or
//             `none` (not one of the model's own settings properties);
//   service   what the service does with it: `hardwareHalf` (kept in its settings in force; it
//             feeds the charge decision and the hardware sync, deferred inside the service's 2 s
//             window), `atNextUse` (kept; its user reads it next time), `atOnce` (kept, and the
//             change applied at once, also inside the window) or `handedOver` (not kept as it comes:
//             ingestion hands it at once, also inside the window, to what keeps it);
//   model property, Model property   the model's property for it (getter and setter spelling),
//             only in rows whose push is not `none`.
//
// Adding a setting: add one row here (in the order the fields are to be declared), then write the
// code that uses the value. Nothing else needs an edit: the record's field, its coding, its default
// (`DaemonSettings::defaults()`, `contract::settings::defaults::<key>`), its range
// (`contract::settings::ranges::<key>`) and clamp (`clamped()`, which the service's settings
// ingestion applies to every record), the model's property with its getter, setter, signal, start
// value and push, and its place in the record the model sends all follow from the row. The code
// that uses it: a page that shows it as a plain switch or field names its model property in its
// PageSettings and the view binds `page.model.settings.<model property>`; a special change handler
// of the model (beyond the push) goes into `ModelSettings::afterWrite`; on the service, a kept
// value is read from `ChargeSettings::<key>` (settings ingestion takes it from each record; an
// `atOnce` row's reaction to a change and a `handedOver` row's hand-over are written there).

// clang-format off
#define BRX_DAEMON_SETTINGS(X)                                                                                                                                                                                         \
    /*key                      type                            default                presence   range              push                 service        model property                  Model property */              \
    X(isAppleRecommendedMode,  bool,                           true,                  required,  any,               debounced,           hardwareHalf,  isAppleRecommendedModeEnabled,  IsAppleRecommendedModeEnabled) \
    X(isTemporaryOverride,     bool,                           false,                 required,  any,               debounced,           hardwareHalf,  isTemporaryOverrideEnabled,     IsTemporaryOverrideEnabled)    \
    X(isStorageModeEnabled,    bool,                           false,                 required,  any,               debounced,           hardwareHalf,  isStorageModeEnabled,           IsStorageModeEnabled)          \
    X(customChargeLimit,       double,                         80,                    required,  between(20, 100),  debounced,           hardwareHalf,  customChargeLimit,              CustomChargeLimit)             \
    X(customHysteresis,        double,                         2,                     required,  between(1, 10),    debounced,           hardwareHalf,  customHysteresis,               CustomHysteresis)              \
    X(notifyOnLimit,           bool,                           true,                  required,  any,               debounced,           atNextUse,     notifyOnLimit,                  NotifyOnLimit)                 \
    X(notifyOnHeat,            bool,                           true,                  required,  any,               debounced,           atNextUse,     notifyOnHeat,                   NotifyOnHeat)                  \
    X(notifyOnCycle,           bool,                           false,                 required,  any,               debounced,           atNextUse,     notifyOnCycle,                  NotifyOnCycle)                 \
    X(notifyOnPowerChange,     bool,                           true,                  required,  any,               debounced,           atNextUse,     notifyOnPowerChange,            NotifyOnPowerChange)           \
    X(notifyOnLowBattery,      bool,                           true,                  optional,  any,               debounced,           atNextUse,     notifyOnLowBattery,             NotifyOnLowBattery)            \
    X(lowBatteryLimit,         double,                         20,                    required,  between(5, 50),    debounced,           atNextUse,     lowBatteryLimit,                LowBatteryLimit)               \
    X(isSmartContextEnabled,   bool,                           false,                 required,  any,               atOnce,              atOnce,        isSmartContextEnabled,          IsSmartContextEnabled)         \
    X(magsafeLEDEnabled,       bool,                           false,                 required,  any,               atOnce,              atNextUse,     magsafeLEDEnabled,              MagsafeLEDEnabled)             \
    X(stopChargingOnSleep,     bool,                           false,                 required,  any,               atOnce,              atNextUse,     stopChargingOnSleep,            StopChargingOnSleep)           \
    X(scheduleRulesJSON,       QString,                        QStringLiteral("[]"),  required,  any,               none,                handedOver)                                                                   \
    X(forceAdvancedControl,    bool,                           true,                  required,  any,               atOnceAndDebounced,  atOnce,        forceAdvancedControl,           ForceAdvancedControl)          \
    X(isAdaptiveModeEnabled,   bool,                           false,                 required,  any,               atOnce,              hardwareHalf,  isAdaptiveModeEnabled,          IsAdaptiveModeEnabled)         \
    X(calibrationAutomation,   CalibrationAutomationSettings,  {},                    required,  any,               none,                handedOver)                                                                   \
    X(travelAutomation,        TravelAutomationSettings,       {},                    required,  any,               none,                handedOver)

// The two nested records, with the same columns (the model maps them by hand: push is `none`).
#define BRX_CALIBRATION_AUTOMATION_SETTINGS(X)                                                                      \
    /*key                    type         default                     presence   range            push   service */ \
    X(isAutoTriggerEnabled,  bool,        false,                      required,  any,             none,  atNextUse) \
    X(windowMode,            WindowMode,  WindowMode::systemManaged,  required,  any,             none,  atNextUse) \
    X(customStartHour,       qint64,      22,                         required,  between(0, 23),  none,  atNextUse) \
    X(customEndHour,         qint64,      7,                          required,  between(0, 23),  none,  atNextUse)

#define BRX_TRAVEL_AUTOMATION_SETTINGS(X)                                                          \
    /*key                        type     default  presence   range              push   service */ \
    X(isPrecisionTravelEnabled,  bool,    false,   required,  any,               none,  atNextUse) \
    X(airportBufferMinutes,      qint64,  120,     required,  between(15, 480),  none,  atNextUse) \
    X(additionalCushionMinutes,  qint64,  15,      required,  between(0, 120),   none,  atNextUse)
// clang-format on

namespace contract::settings {

enum class Push { debounced, atOnce, atOnceAndDebounced, none };
enum class ServiceUse { hardwareHalf, atOnce, atNextUse, handedOver };

inline constexpr bool isDebounced(Push push) {
    return push == Push::debounced || push == Push::atOnceAndDebounced;
}
inline constexpr bool isPushedAtOnce(Push push) {
    return push == Push::atOnce || push == Push::atOnceAndDebounced;
}

// The range column: `any` or `between(lo, hi)`, inclusive.
struct Bounds {
    double lo = 0;
    double hi = 0;
};
inline constexpr std::optional<Bounds> any{};
inline constexpr std::optional<Bounds> between(double lo, double hi) {
    return Bounds{lo, hi};
}

// Whether `value` lies within the range (`any` holds every value).
inline constexpr bool within(const std::optional<Bounds>& range, double value) {
    return !range || (value >= range->lo && value <= range->hi);
}

// A value kept within its row's range; a nested record keeps each of its own fields within theirs.
template <class T> T clamp([[maybe_unused]] const std::optional<Bounds>& range, T value) {
    if constexpr (requires { value.clamped(); }) {
        return value.clamped();
    } else if constexpr (std::is_arithmetic_v<T>) {
        if (range)
            return std::clamp(value, static_cast<T>(range->lo), static_cast<T>(range->hi));
    }
    return value;
}

// One row as data, for code that walks the table (a settings page, the tests).
struct SettingInfo {
    const char* key;
    std::optional<Bounds> range;
    Push push;
    ServiceUse service;
    const char* modelProperty; // nullptr when push is `none`
};

} // namespace contract::settings

// The generators' building blocks. A row's `presence` picks the field's type, its `push` whether the
// model has a property for it.
#define BRX_SETTING_FIELD_TYPE_required(type) type
#define BRX_SETTING_FIELD_TYPE_optional(type) std::optional<type>
#define BRX_SETTING_IF_MODEL_debounced(...) __VA_ARGS__
#define BRX_SETTING_IF_MODEL_atOnce(...) __VA_ARGS__
#define BRX_SETTING_IF_MODEL_atOnceAndDebounced(...) __VA_ARGS__
#define BRX_SETTING_IF_MODEL_none(...)
#define BRX_SETTING_MODEL_NAME_debounced(name, ...) #name
#define BRX_SETTING_MODEL_NAME_atOnce(name, ...) #name
#define BRX_SETTING_MODEL_NAME_atOnceAndDebounced(name, ...) #name
#define BRX_SETTING_MODEL_NAME_none(...) nullptr

// The record's field: its type by presence, and the neutral value a new record holds (no default:
// every field is given when a record is made, except an optional one, which then holds nothing).
#define BRX_SETTING_RECORD_FIELD(key, type, def, presence, ...) BRX_SETTING_FIELD_TYPE_##presence(type) key{};
// The same with the table's default, for records whose new value is their default.
#define BRX_SETTING_DEFAULTED_FIELD(key, type, def, presence, ...) BRX_SETTING_FIELD_TYPE_##presence(type) key = def;
#define BRX_SETTING_SET_DEFAULT(key, ...) record.key = ::contract::settings::defaults::key;
#define BRX_SETTING_WRITE_JSON(key, ...) contract::json::writeField(out, QStringLiteral(#key), key);
#define BRX_SETTING_READ_JSON(key, ...) contract::json::readField(in, u"" #key, record.key);
#define BRX_SETTING_CLAMP(key, type, def, presence, range, ...)                                                        \
    record.key = ::contract::settings::clamp(::contract::settings::range, record.key);
#define BRX_SETTING_INFO(key, type, def, presence, range, push, service, ...)                                          \
    ::contract::settings::SettingInfo{#key, ::contract::settings::range, ::contract::settings::Push::push,             \
                                      ::contract::settings::ServiceUse::service,                                       \
                                      BRX_SETTING_MODEL_NAME_##push(__VA_ARGS__)},

// The definitions of a record type whose fields are the rows of `TABLE`: `clamped()`, and the
// `writeJson` / `readJson` of JsonCoding.h. Placed in the record's source file.
#define BRX_SETTINGS_RECORD_DEFINITIONS(Record, TABLE)                                                                 \
    Record Record::clamped() const {                                                                                   \
        Record record = *this;                                                                                         \
        TABLE(BRX_SETTING_CLAMP)                                                                                       \
        return record;                                                                                                 \
    }                                                                                                                  \
    void Record::writeJson(contract::json::ObjectWriter& out) const {TABLE(BRX_SETTING_WRITE_JSON)} Record             \
    Record::readJson(contract::json::ObjectReader& in) {                                                               \
        Record record;                                                                                                 \
        TABLE(BRX_SETTING_READ_JSON)                                                                                   \
        return record;                                                                                                 \
    }

// Each row's range on its own: contract::settings::ranges::customChargeLimit is 20...100.
#define BRX_SETTING_RANGE_CONSTANT(key, type, def, presence, range, ...)                                               \
    inline constexpr std::optional<Bounds> key = ::contract::settings::range;

namespace contract::settings {

namespace ranges {
BRX_DAEMON_SETTINGS(BRX_SETTING_RANGE_CONSTANT)
} // namespace ranges

// The rows as data, in declaration order.
inline constexpr SettingInfo kDaemonSettings[] = {BRX_DAEMON_SETTINGS(BRX_SETTING_INFO)};
inline constexpr SettingInfo kCalibrationAutomationSettings[] = {BRX_CALIBRATION_AUTOMATION_SETTINGS(BRX_SETTING_INFO)};
inline constexpr SettingInfo kTravelAutomationSettings[] = {BRX_TRAVEL_AUTOMATION_SETTINGS(BRX_SETTING_INFO)};

// Whether a row has `name` as its model property: a setting the model edits, which a page may show by
// that name (PageSettings checks its names with this as the page compiles).
constexpr bool isModelProperty(std::string_view name) {
    for (const SettingInfo& row : kDaemonSettings) {
        if (row.modelProperty && name == row.modelProperty)
            return true;
    }
    return false;
}

} // namespace contract::settings
