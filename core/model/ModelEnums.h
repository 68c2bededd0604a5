#pragma once

#include <QObject>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The small value types of the application model, registered with the meta-object system so that
// views bind to them by name.
namespace ModelEnums {
Q_NAMESPACE

// What the battery is shown doing.
enum class ChargingState { charging, idle };
Q_ENUM_NS(ChargingState)

// How far below the charge limit the charge may fall before charging resumes.
enum class SailingBandMode { tight, balanced, wide, custom };
Q_ENUM_NS(SailingBandMode)

// The named sets of settings the user picks from; `custom` is whatever matches none of them.
enum class ChargeProfile { longevity, balanced, travel, storage, custom };
Q_ENUM_NS(ChargeProfile)

} // namespace ModelEnums

using ModelEnums::ChargeProfile;
using ModelEnums::ChargingState;
using ModelEnums::SailingBandMode;

inline constexpr std::array<ChargingState, 2> kAllChargingStates{ChargingState::charging, ChargingState::idle};
inline constexpr std::array<SailingBandMode, 4> kAllSailingBandModes{SailingBandMode::tight, SailingBandMode::balanced,
                                                                     SailingBandMode::wide, SailingBandMode::custom};
inline constexpr std::array<ChargeProfile, 5> kAllChargeProfiles{ChargeProfile::longevity, ChargeProfile::balanced,
                                                                 ChargeProfile::travel, ChargeProfile::storage,
                                                                 ChargeProfile::custom};

// The raw names ("Charging", "tight", "longevity", ...) and their exact, case-sensitive reverse. The
// names live beside the enumerations, where argument lookup finds them from any template.
namespace ModelEnums {
QString rawValue(ChargingState state);
QString rawValue(SailingBandMode mode);
QString rawValue(ChargeProfile profile);
} // namespace ModelEnums
std::optional<ChargingState> chargingStateFromRawValue(QStringView name);
std::optional<SailingBandMode> sailingBandModeFromRawValue(QStringView name);
std::optional<ChargeProfile> chargeProfileFromRawValue(QStringView name);

namespace sailingBand {
QString label(SailingBandMode mode);
QString description(SailingBandMode mode);
// The band of a preset in percentage points; nothing for `custom`.
std::optional<double> presetHysteresis(SailingBandMode mode);
} // namespace sailingBand

namespace chargeProfile {
// The charge limit of the profile in percent; nothing for `custom`.
std::optional<double> limit(ChargeProfile profile);
QString title(ChargeProfile profile);
QString subtitle(ChargeProfile profile);
// A name from the system's symbol set.
QString systemImage(ChargeProfile profile);
} // namespace chargeProfile

// A number of minutes as the pages show a battery time: "—" below 1, "45m", "2h", "1h5m".
QString formattedAsBatteryTime(qint64 minutes);
