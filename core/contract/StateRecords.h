#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/RecordTable.h"

#include "platform/ipc/Record.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <optional>

// The records that cross the link between the application and the service.
//
// The service's state record, `KXBatteryState`, is declared once, in the table below: the struct's
// fields with their start values, its coding on the link, the application's `ServiceState`
// properties for the fields it shows as they come, and the intake that copies those are written from
// these rows. The table is a list of rows rather than a struct the code reflects on because C++20
// cannot walk a struct's fields, and the application's properties need moc, which sees only
// declarations the preprocessor has written out.
//
// Columns of a row:
//   key      the field's name and its key on the link, exactly: both programs must share it;
//   type     its C++ type (bool, double, qint64, QString, std::uint8_t, or an optional date);
//   start    its value in a new record, which is also what a missing key decodes to;
//   from     where the service takes it: `battery` (the battery reader's reading brings it, under
//            the same name, into the service's `ReadingUpdate`; a rebuild without it keeps the
//            previous record's), `thermal` (the same for the thermal reading), `assembly` (the
//            service's state assembly computes it on every rebuild), `tier` (the tier pass sets
//            it; a rebuild carries it over) or `charge` (the charge control sets it once the
//            battery has answered a write; a rebuild carries it over);
//   rule     how the application takes a decoded value: `asIs`, or `dayHourOr(h)` (an hour outside
//            0...23 becomes h);
//   intake   what the application does with it: `shown` (the application's `ServiceState` has a
//            property of the same name, copied from every record; the row goes on with the property's
//            setter spelling, its type and its value before the first record), `shownOptional` (the
//            same for an optional value; the row goes on with the setter spelling and the type it
//            holds), `byHand` (the model's intake takes it in code of its own: the readings into the
//            live state, the settings the service echoes, the calibration phase, the native limit) or
//            `none` (the application does not read it).
//
// Notes on fields: powerSource is "AC" or "Battery"; timeToFull and timeToEmpty are minutes, -1
// when the reader has no estimate; batteryWatts is without sign; calibrationPhase is a
// CalibrationPhase name; sailingState is "idle" or "paused"; nativeChargeLimit is 0 when none was
// read (and, as a byte, a decoded value outside 0...255 fails the record); calibrationPhaseEndTime is
// seconds since 1970, 0 when no end is set; calibrationRecommendationReasons is joined by "|" (the
// application shows it as a list); the intelligence forecast (healthForecast80pctDate ...
// suggestedCalibrationWindow) is filled in by the service after the record is made;
// smartSystemModeSupported tells whether macOS's own charge limit can be read (the model polls it
// while this holds); powerDrainJSON is a PowerDrainReport as JSON, empty when there is none;
// settingsSaveFailure says why the service's settings are not on its disk yet (a full disk): they
// hold meanwhile, and a restart before they are written goes back to what the disk has. Empty when
// the disk has them. settingsAreDefaults says that the service holds its defaults rather than a
// record it was given (its settings file was damaged or missing): the application then sends its
// own saved settings rather than taking these. limitInForce is the limit the battery holds where it
// is not the one the service asked for (a laptop's driver rounds a threshold to one its firmware
// supports, or refused the write), 0 otherwise; limitRefusal is the machine's words for why the
// last write of the limit (or of charging's pause) was refused, empty when it was taken.
//
// Adding a field: add one row here, in the order of the record on the link, then write the code
// that computes it (an `assembly` field: its line in the service's `assembleFrom`, which a test
// holds to every such row; a `battery`
// field: its field of the same name in the battery reading, `SharedBatteryState`; a `thermal` field:
// the thermal reader that fills it in) and, for a `byHand` field, the code that uses it. The
// struct's field, its coding, a reading's place in `ReadingUpdate`, its copy from the battery
// reading and its carrying over between readings, and for a `shown` field the `ServiceState`
// property with its getter, setter, signal and start value and its copy from every record all
// follow from the row.

// clang-format off
#define BRX_BATTERY_STATE(X)                                                                                                                                                                                       \
    /*key                               type                                  start                            from       rule            intake          Model property                    type         start */  \
    X(percentage,                       double,                               0,                               battery,   asIs,           byHand)                                                                  \
    X(isCharging,                       bool,                                 false,                           battery,   asIs,           byHand)                                                                  \
    X(powerSource,                      QString,                              QStringLiteral("Unknown"),       battery,   asIs,           byHand)                                                                  \
    X(thermalState,                     QString,                              QStringLiteral("Nominal"),       thermal,   asIs,           byHand)                                                                  \
    X(customChargeLimit,                double,                               0,                               assembly,  asIs,           byHand)                                                                  \
    X(customHysteresis,                 double,                               0,                               assembly,  asIs,           byHand)                                                                  \
    X(timeToFull,                       qint64,                               0,                               battery,   asIs,           byHand)                                                                  \
    X(timeToEmpty,                      qint64,                               0,                               battery,   asIs,           byHand)                                                                  \
    X(isStorageModeEnabled,             bool,                                 false,                           assembly,  asIs,           byHand)                                                                  \
    X(isDischargeActive,                bool,                                 false,                           assembly,  asIs,           shown,          IsDischargeActive,                bool,        false)    \
    X(dischargeTarget,                  double,                               0,                               assembly,  asIs,           shown,          DischargeTarget,                  double,      80)       \
    X(acWatts,                          double,                               0,                               battery,   asIs,           byHand)                                                                  \
    X(batteryWatts,                     double,                               0,                               battery,   asIs,           byHand)                                                                  \
    X(calibrationPhase,                 QString,                              QStringLiteral("idle"),          assembly,  asIs,           byHand)                                                                  \
    X(calibrationStartPercentage,       double,                               0,                               assembly,  asIs,           shown,          CalibrationStartPercentage,       double,      0)        \
    X(isSailingModeActive,              bool,                                 false,                           assembly,  asIs,           shown,          IsSailingModeActive,              bool,        false)    \
    X(sailingLimit,                     double,                               0,                               assembly,  asIs,           none)                                                                    \
    X(sailingHysteresis,                double,                               0,                               assembly,  asIs,           none)                                                                    \
    X(sailingState,                     QString,                              QStringLiteral("idle"),          assembly,  asIs,           none)                                                                    \
    X(smartSystemModeSupported,         bool,                                 false,                           assembly,  asIs,           shown,          SmartSystemModeSupported,         bool,        false)    \
    X(isSmartSystemModeActive,          bool,                                 false,                           assembly,  asIs,           shown,          IsSmartSystemModeActive,          bool,        false)    \
    X(isPrecisionHoldActive,            bool,                                 false,                           assembly,  asIs,           shown,          IsPrecisionHoldActive,            bool,        false)    \
    X(nativeChargeLimit,                std::uint8_t,                         0,                               assembly,  asIs,           byHand)                                                                  \
    X(isCalibrationGuardActive,         bool,                                 false,                           assembly,  asIs,           shown,          IsCalibrationGuardActive,         bool,        false)    \
    X(calibrationMinutesRemaining,      qint64,                               0,                               assembly,  asIs,           shown,          CalibrationMinutesRemaining,      qint64,      0)        \
    X(calibrationPhaseEndTime,          double,                               0,                               assembly,  asIs,           shown,          CalibrationPhaseEndTime,          double,      0)        \
    X(calibrationAutoTriggerEnabled,    bool,                                 false,                           assembly,  asIs,           byHand)                                                                  \
    X(calibrationAutoWindowMode,        QString,                              QStringLiteral("systemManaged"), assembly,  asIs,           byHand)                                                                  \
    X(calibrationAutoStartHour,         qint64,                               0,                               assembly,  dayHourOr(22),  byHand)                                                                  \
    X(calibrationAutoEndHour,           qint64,                               0,                               assembly,  dayHourOr(7),   byHand)                                                                  \
    X(nativeLimitConflict,              bool,                                 false,                           assembly,  asIs,           shown,          NativeLimitConflict,              bool,        false)    \
    X(chargeOverrideReason,             QString,                              {},                              tier,      asIs,           shown,          ChargeOverrideReason,             QString,     {})       \
    X(calibrationRecommended,           bool,                                 false,                           assembly,  asIs,           shown,          CalibrationRecommended,           bool,        false)    \
    X(calibrationUrgent,                bool,                                 false,                           assembly,  asIs,           shown,          CalibrationUrgent,                bool,        false)    \
    X(calibrationRecommendationReasons, QString,                              {},                              assembly,  asIs,           shown,          CalibrationRecommendationReasons, QStringList, {})       \
    X(healthForecast80pctDate,          std::optional<contract::dates::Date>, {},                              assembly,  asIs,           shownOptional,  HealthForecast80pctDate,          contract::dates::Date) \
    X(healthForecastConfidence,         double,                               0,                               assembly,  asIs,           shown,          HealthForecastConfidence,         double,      0)        \
    X(cyclesPerWeek,                    double,                               0,                               assembly,  asIs,           shown,          CyclesPerWeek,                    double,      0)        \
    X(thermalStressScore,               double,                               0,                               assembly,  asIs,           shown,          ThermalStressScore,               double,      0)        \
    X(suggestedCalibrationWindow,       std::optional<contract::dates::Date>, {},                              assembly,  asIs,           shownOptional,  SuggestedCalibrationWindow,       contract::dates::Date) \
    X(powerDrainJSON,                   QString,                              {},                              assembly,  asIs,           shown,          PowerDrainJSON,                   QString,     {})       \
    X(travelPrecisionEnabled,           bool,                                 false,                           assembly,  asIs,           none)                                                                    \
    X(travelAirportBufferMinutes,       qint64,                               0,                               assembly,  asIs,           none)                                                                    \
    X(travelAdditionalCushionMinutes,   qint64,                               0,                               assembly,  asIs,           none)                                                                    \
    X(settingsSaveFailure,              QString,                              {},                              assembly,  asIs,           shown,          SettingsSaveFailure,              QString,     {})       \
    X(settingsAreDefaults,              bool,                                 false,                           assembly,  asIs,           byHand)       \
    X(limitInForce,                     qint64,                               0,                               charge,    asIs,           shown,          LimitInForce,                     qint64,      0)        \
    X(limitRefusal,                     QString,                              {},                              charge,    asIs,           shown,          LimitRefusal,                     QString,     {})
// clang-format on

namespace contract::state {

// The rule column.
inline constexpr auto asIs = [](auto value) { return value; };
inline constexpr auto dayHourOr(qint64 fallback) {
    return [fallback](qint64 hour) { return hour >= 0 && hour <= 23 ? hour : fallback; };
}

enum class Intake { shown, shownOptional, byHand, none };

// One row as data, for code that walks the table (the tests).
struct FieldInfo {
    const char* key;
    Intake intake;
};

} // namespace contract::state

#define BRX_STATE_FIELD_INFO(key, type, start, from, rule, intake, ...)                                                \
    ::contract::state::FieldInfo{#key, ::contract::state::Intake::intake},

// The service's complete state, rebuilt on every reading and every change and pushed to the
// application; one field for each row of the table above. A new record holds what decoding an empty
// archive gives.
struct KXBatteryState {
    BRX_BATTERY_STATE(BRX_RECORD_FIELD)

    bool operator==(const KXBatteryState&) const = default;
};

namespace contract::state {
// The rows as data, in the record's order.
inline constexpr FieldInfo kBatteryStateFields[] = {BRX_BATTERY_STATE(BRX_STATE_FIELD_INFO)};
} // namespace contract::state

// One sample of the battery history.
struct KXHistorySnapshot {
    contract::dates::Date timestamp{};
    double percentage = 0;
    double health = 0; // percent of the design capacity
    QString thermalState = QStringLiteral("Nominal");
    bool isCharging = false;
    double temperature = 0; // °C; 0 when none was read

    bool operator==(const KXHistorySnapshot&) const = default;
};

// How the two records are written to and read from the link. Reading follows one rule: a missing
// key gives the field's value in a new record; a value of another type fails the record.
template <> struct platform::ipc::RecordTraits<KXBatteryState> {
    static QString typeName() { return QStringLiteral("KXBatteryState"); }
    static void encode(const KXBatteryState& value, RecordWriter& out);
    // Fails for a native limit outside 0...255 or a date no clock can hold; window hours outside
    // 0...23 become 22 (start) and 7 (end).
    static std::optional<KXBatteryState> decode(RecordReader& in);
};

template <> struct platform::ipc::RecordTraits<KXHistorySnapshot> {
    static QString typeName() { return QStringLiteral("KXHistorySnapshot"); }
    static void encode(const KXHistorySnapshot& value, RecordWriter& out);
    // A missing timestamp reads as the time of decoding.
    static std::optional<KXHistorySnapshot> decode(RecordReader& in);
};

// Registers the records of the link with the IPC layer. Idempotent; every connection of either
// program calls it before it resumes.
void registerBrenmoralixRecordTypes();
