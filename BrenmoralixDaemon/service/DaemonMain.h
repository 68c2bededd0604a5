#pragma once

#include "BrenmoralixDaemon/smc/SMCManager.h"

#include <QByteArray>

// The service's entry: builds and starts the service, runs the main loop until SIGTERM (or
// SIGINT), hands the battery back to factory charging and returns the exit status.
// With the one argument `kResetChargingArgument` it only puts the SMC back to factory charging and
// ends: the service manager runs it so after every end of the service.
int daemonMain(int argc, char** argv);

inline constexpr const char* kResetChargingArgument = "--reset-charging";
// How the service ended, as the service manager tells that step: "success" for an end it asked for,
// else why it ended ("signal", "exit-code", "core-dump", ...).
inline constexpr const char* kServiceResultVariable = "SERVICE_RESULT";

// What that step gives back after an end described by `serviceResult`: factory charging after an
// orderly stop (or when nothing says how it ended), only the forcing keys after a crash.
ChargingReset chargingResetAfter(const QByteArray& serviceResult);

// How many times as fast as the machine's the service's clock runs, when set (a number above 1):
// for the program tests, which run the service as they run the simulated Mac, at a speed.
inline constexpr const char* kTimeScaleVariable = "BRX_SERVICE_TIME_SCALE";
