#pragma once

#include "BrenmoralixDaemon/smc/SMCManager.h"

#include <QByteArray>

#include <csignal>
#include <optional>

// The service's entry: builds and starts the service, runs the main loop until SIGTERM (or
// SIGINT), hands the battery back to factory charging and returns the exit status; on
// `kRestartSignal` it ends the same way but leaves the limit in the SMC for the next start.
// With the one argument `kResetChargingArgument` it only puts the SMC back to factory charging and
// ends: the service manager runs it so after every end of the service.
int daemonMain(int argc, char** argv);

inline constexpr const char* kResetChargingArgument = "--reset-charging";
// How the service ended, as the service manager tells that step: "success" for an end it asked for,
// else why it ended ("signal", "exit-code", "core-dump", ...).
inline constexpr const char* kServiceResultVariable = "SERVICE_RESULT";
// The main process's exit status (or the signal that ended it), as the manager tells that step.
inline constexpr const char* kExitStatusVariable = "EXIT_STATUS";

// The signal the service manager stops the service with when it starts it again at once (the
// unit's `RestartKillSignal`, the simulated Mac's kickstart -k), and the status the service then
// ends with: the user's limit stays in the SMC through the restart, rather than factory charging
// until the new start.
inline constexpr int kRestartSignal = SIGUSR2;
inline constexpr int kRestartExitStatus = 75;

// What that step gives back after an end described by `serviceResult` and `exitStatus`: nothing
// after an orderly stop, which gave back factory charging itself; only the forcing keys after a
// stop for a restart or a crash, whose limit holds until the service is back; factory charging when
// the stop did not finish in time or nothing says how the service ended (run by hand).
std::optional<ChargingReset> chargingResetAfter(const QByteArray& serviceResult, const QByteArray& exitStatus);

// How many times as fast as the machine's the service's clock runs, when set (a number above 1):
// for the program tests, which run the service as they run the simulated Mac, at a speed.
inline constexpr const char* kTimeScaleVariable = "BRX_SERVICE_TIME_SCALE";
