#pragma once

#include "core/contract/SharedBatteryState.h"

class BatteryModel;

// Carries out a remote command that passed the command gate (`devicesync::RemoteCommandGate`) on this
// Mac's own settings, field by field: a value out of its range, an unknown sailing mode or an empty
// rule text is skipped and the command's other fields still apply. The limit, the two modes and the
// low-battery threshold are written as outside values (no profile stamp, no limit handler); the rest
// as the user's edits, so their pushes to the service follow. Calendar rules go through the
// calendar's import, which keeps the sound rules and refuses the others. Main thread.
namespace remotecommand {

inline constexpr double kMinimumChargeLimit = 20;
inline constexpr double kMaximumChargeLimit = 100;
inline constexpr double kMinimumLowBatteryLimit = 5;
inline constexpr double kMaximumLowBatteryLimit = 40;
inline constexpr double kMinimumHysteresis = 1;
inline constexpr double kMaximumHysteresis = 10;

void apply(BatteryModel& model, const SharedBatteryState& command);

} // namespace remotecommand
