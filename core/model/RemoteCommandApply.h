#pragma once

#include "core/contract/SettingsTable.h"
#include "core/contract/SharedBatteryState.h"

class BatteryModel;

// Carries out a remote command that passed the command gate (`devicesync::RemoteCommandGate`) on this
// Mac's own settings, field by field: a value out of its range, an unknown sailing mode or an empty
// rule text is skipped and the command's other fields still apply. The limit, the two modes and the
// low-battery threshold are written as outside values (no profile stamp, no limit handler); the rest
// as the user's edits, so their pushes to the service follow. Calendar rules go through the
// calendar's import, which keeps the sound rules and refuses the others. Main thread.
namespace remotecommand {

// The limit and the hysteresis as the settings allow them; another device may set the low-battery
// threshold only from 5 to 40, narrower than the user's own choice.
inline constexpr contract::settings::Bounds kChargeLimitRange = *contract::settings::ranges::customChargeLimit;
inline constexpr contract::settings::Bounds kHysteresisRange = *contract::settings::ranges::customHysteresis;
inline constexpr contract::settings::Bounds kLowBatteryLimitRange{5, 40};

// Whether `value` is a finite number within `range`.
bool accepts(contract::settings::Bounds range, double value);

void apply(BatteryModel& model, const SharedBatteryState& command);

} // namespace remotecommand
